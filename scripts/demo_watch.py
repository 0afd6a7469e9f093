#!/usr/bin/env python3
"""The demo's host: asks the probe once a second, as a host application
would, and prints each report as one line per window and per recorder, with
what changed since the last report marked. Every few seconds it changes the
desktop itself (raises another window, starts or stops the recorder) so the
changes show. One process for the whole demo; Ctrl-C ends it quietly.

    demo_watch.py PROBE RECORDER-COMMAND...
"""
import json
import signal
import subprocess
import sys
import time


def quiet_exit(*_):
    raise KeyboardInterrupt


def report_lines(report):
    windows = list(zip(report.get("titles", []), report.get("sahipler", [])))
    lines = [f"window    {title}  —  {owner or '(no owner)'}" for title, owner in windows]
    lines += [f"recorder  {who}" for who in report.get("etkin", [])]
    return lines


def main():
    signal.signal(signal.SIGINT, quiet_exit)
    signal.signal(signal.SIGTERM, quiet_exit)
    probe = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             encoding="utf-8", errors="replace")
    recorder_command = sys.argv[2:]
    recorder = subprocess.Popen(recorder_command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    before = None
    tick = 0
    print("demo: one line per window, front first, with its owner; one per recorder."
          " + new since the last report, ~ moved, - gone", file=sys.stderr)
    try:
        while True:
            asked = time.monotonic()
            probe.stdin.write("\n")
            probe.stdin.flush()
            line = probe.stdout.readline()
            took_ms = (time.monotonic() - asked) * 1000
            if not line:
                print("demo: the probe ended", file=sys.stderr)
                return 1
            try:
                report = json.loads(line)
            except ValueError:
                report = {}
            lines = report_lines(report)
            stamp = time.strftime("%H:%M:%S")
            if before is not None and lines == before:
                print(f"── {stamp}  answered in {took_ms:.1f} ms, nothing changed")
            else:
                print(f"── {stamp}  answered in {took_ms:.1f} ms")
                for position, text in enumerate(lines):
                    mark = " "
                    if before is not None:
                        mark = "+" if text not in before else ("~" if before.index(text) != position else " ")
                    print(f" {mark} {text}")
                for text in before or []:
                    if text not in lines:
                        print(f" - {text}")
            before = lines
            sys.stdout.flush()
            tick += 1
            # The desktop changes on its own, so that the marks have something to show.
            if tick % 4 == 0:
                windows = report.get("titles", [])
                if len(windows) > 1:
                    subprocess.run(["wmctrl", "-a", windows[-1]], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, check=False)
            if tick % 6 == 0:
                if recorder.poll() is None:
                    recorder.terminate()
                    recorder.wait()
                else:
                    recorder = subprocess.Popen(recorder_command, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
            time.sleep(1)
    except (KeyboardInterrupt, BrokenPipeError):
        return 0
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if recorder.poll() is None:
            recorder.terminate()
        try:
            probe.stdin.close()
        except BrokenPipeError:
            pass
        probe.wait()


if __name__ == "__main__":
    sys.exit(main())
