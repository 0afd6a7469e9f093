"""A host for the probe in a few lines of Python: asks once a second and
prints who records and which windows are open. A probe that ends is
started again; a `{}` line reads as "nothing known this time".

    python3 examples/python/probe_host.py [path/to/probe]
"""
import json
import subprocess
import sys
import time


def start(command, env=None):
    return subprocess.Popen([command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, encoding="utf-8", env=env)


def ask(probe):
    """One report as a dict, or None when nothing is known this time."""
    try:
        probe.stdin.write("\n")
        probe.stdin.flush()
    except OSError:  # the probe has ended
        return None
    line = probe.stdout.readline()
    try:
        report = json.loads(line)
    except ValueError:  # no line: the probe ended
        return None
    return report if isinstance(report, dict) and report else None


def stop(probe):
    try:
        probe.stdin.close()
    except OSError:
        pass
    probe.wait()
    probe.stdout.close()


def run(command, env=None, rounds=None, interval=1.0, out=sys.stdout, probe=None):
    probe = probe or start(command, env)
    try:
        while rounds is None or rounds > 0:
            report = ask(probe)
            if report is None and probe.poll() is not None:
                stop(probe)
                probe = start(command, env)
            elif report is not None:
                recorders = report.get("etkin", [])
                windows = list(zip(report.get("titles", []), report.get("sahipler", [])))
                print(json.dumps({"recorders": recorders, "windows": windows}), file=out, flush=True)
            if rounds is not None:
                rounds -= 1
            time.sleep(interval)
    finally:
        stop(probe)


if __name__ == "__main__":
    try:
        run(sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/probe")
    except KeyboardInterrupt:
        pass
