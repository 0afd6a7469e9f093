"""The Python host against the real probe: PROBE names the built binary.

    PROBE=build/probe python3 -m unittest discover -s examples/python
"""
import io
import json
import os
import shutil
import signal
import tempfile
import unittest

import probe_host

PROBE = os.environ.get("PROBE", "")


class AgainstTheProbe(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(PROBE), "PROBE must name the built probe")
        # No audio server, no display: reports are empty but whole.
        self.runtime = tempfile.mkdtemp(prefix="probe-python-")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime}

    def tearDown(self):
        shutil.rmtree(self.runtime, ignore_errors=True)

    def test_each_request_gets_a_report_and_the_probe_exits_0(self):
        probe = probe_host.start(PROBE, self.env)
        for _ in range(3):
            self.assertEqual(probe_host.ask(probe), {"etkin": [], "titles": [], "sahipler": []})
        probe.stdin.close()
        self.assertEqual(probe.wait(timeout=5), 0)
        probe.stdout.close()

    def test_an_ended_probe_is_nothing_known_and_the_loop_starts_another(self):
        probe = probe_host.start(PROBE, self.env)
        probe.send_signal(signal.SIGKILL)
        probe.wait(timeout=5)
        self.assertIsNone(probe_host.ask(probe))
        # The loop given the dead probe: one round lost, then reports again.
        out = io.StringIO()
        probe_host.run(PROBE, self.env, rounds=3, interval=0, out=out, probe=probe)
        lines = [json.loads(line) for line in out.getvalue().splitlines()]
        self.assertEqual(lines, [{"recorders": [], "windows": []}] * 2)

    def test_an_empty_object_is_nothing_known(self):
        class Canned:
            def __init__(self, line):
                self.stdin = io.StringIO()
                self.stdout = io.StringIO(line)

        for line in ["{}\n", "not json\n", "[]\n", ""]:
            self.assertIsNone(probe_host.ask(Canned(line)), line)
        self.assertEqual(probe_host.ask(Canned('{"etkin":["pacat bash"],"titles":[],"sahipler":[]}\n')),
                         {"etkin": ["pacat bash"], "titles": [], "sahipler": []})


if __name__ == "__main__":
    unittest.main()
