#!/usr/bin/env python3
"""Checks of the macOS release pieces that need no Mac.

Usage: packaging_test.py entitlements|sign|docs|workflow SOURCE_DIR
       packaging_test.py install SOURCE_DIR CMAKE BUILD_DIR
"""
import json
import os
import plistlib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import check_report

SKIP = 77
ENTITLEMENTS = {
    "com.apple.security.cs.allow-jit",
    "com.apple.security.cs.allow-unsigned-executable-memory",
    "com.apple.security.device.audio-input",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def entitlements(root):
    path = root / "packaging/probe.entitlements"
    # plistlib's XML parser, like the one codesign hands entitlements to,
    # rejects malformed XML such as a double hyphen inside a comment.
    held = plistlib.loads(path.read_bytes())
    check(set(held) == ENTITLEMENTS, f"keys are {sorted(held)}")
    for key, value in held.items():
        check(value is True, f"{key} is {value!r}, not true")
    text = path.read_text(encoding="utf-8")
    for words in ("Developer ID", "hardened runtime", "ad hoc", "unsigned", "no microphone"):
        check(words in text, f"the comment does not mention {words!r}")


# Stands in for codesign: logs its arguments and answers the display
# queries as the FAKE_* variables say.
FAKE_CODESIGN = r'''#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps(args) + "\n")
if "--display" in args and "--entitlements" in args:
    sys.stdout.buffer.write(open(os.environ["FAKE_ENTITLEMENTS"], "rb").read())
elif "--display" in args:
    sys.stderr.write("Executable=%s\nIdentifier=probe\nFormat=Mach-O thin (x86_64)\n"
                     "CodeDirectory v=20500 size=1000 flags=%s hashes=20+7 location=embedded\n"
                     "Authority=Developer ID Application: Example (TEAMID)\n%s"
                     % (args[-1], os.environ["FAKE_FLAGS"], os.environ["FAKE_TIME"]))
'''


def sign(root):
    script = root / "packaging/sign"
    # The build's sign target runs it directly.
    check(os.access(script, os.X_OK), "packaging/sign is not executable")
    entitlement_file = str(root / "packaging/probe.entitlements")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        fake = tmp / "bin/codesign"
        fake.parent.mkdir()
        fake.write_text(FAKE_CODESIGN)
        fake.chmod(0o755)
        binary = tmp / "probe"
        binary.write_bytes(b"\0")
        full = tmp / "full.plist"
        full.write_bytes(plistlib.dumps({key: True for key in ENTITLEMENTS}))
        partial = tmp / "partial.plist"
        partial.write_bytes(plistlib.dumps({key: True for key in ENTITLEMENTS if "audio" not in key}))
        good = {"FAKE_FLAGS": "0x10000(runtime)", "FAKE_TIME": "Timestamp=16 Dec 2026 at 12:00:00\n",
                "FAKE_ENTITLEMENTS": str(full)}
        identity = {"PROBE_SIGN_IDENTITY": "Developer ID Application: Example (TEAMID)"}

        # (name, environment, binary, succeeds, words expected on stderr)
        cases = [
            ("no identity", good, binary, False, "PROBE_SIGN_IDENTITY"),
            ("empty identity", {**good, "PROBE_SIGN_IDENTITY": ""}, binary, False, "PROBE_SIGN_IDENTITY"),
            ("ad hoc identity", {**good, "PROBE_SIGN_IDENTITY": "-"}, binary, False, "ad hoc"),
            ("missing binary", {**good, **identity}, tmp / "absent", False, "no built probe"),
            ("signed and verified", {**good, **identity}, binary, True, ""),
            ("no hardened runtime", {**good, **identity, "FAKE_FLAGS": "0x0(none)"}, binary, False,
             "hardened runtime"),
            ("no secure timestamp", {**good, **identity, "FAKE_TIME": "Signed Time=16 Dec 2026\n"}, binary, False,
             "timestamp"),
            ("an entitlement not signed", {**good, **identity, "FAKE_ENTITLEMENTS": str(partial)}, binary, False,
             "com.apple.security.device.audio-input"),
        ]
        base = {k: v for k, v in os.environ.items() if k != "PROBE_SIGN_IDENTITY"}
        base["PATH"] = f"{fake.parent}{os.pathsep}{base.get('PATH', '/usr/bin:/bin')}"
        for name, settings, target, succeeds, words in cases:
            log = tmp / f"{name}.log"
            log.touch()
            run = subprocess.run(["bash", str(script), str(target)], env={**base, **settings, "FAKE_LOG": str(log)},
                                 capture_output=True, text=True, timeout=60)
            calls = [json.loads(line) for line in log.read_text().splitlines()]
            if succeeds:
                check(run.returncode == 0, f"{name}: exit {run.returncode}, stderr {run.stderr!r}")
                signing = calls[0] if calls else []
                for flag in (["--sign", identity["PROBE_SIGN_IDENTITY"]], ["--options", "runtime"],
                             ["--entitlements", entitlement_file], ["--timestamp"]):
                    check(contains(signing, flag), f"{name}: signing call {signing} lacks {flag}")
                check(signing[-1:] == [str(target)], f"{name}: signing call {signing} does not end in the binary")
                check(any(contains(c, ["--verify"]) and contains(c, ["--strict"]) for c in calls),
                      f"{name}: no strict verification in {calls}")
            else:
                check(run.returncode != 0, f"{name}: exit 0")
                check(words in run.stderr, f"{name}: stderr {run.stderr!r} does not say {words!r}")
                if "identity" in name or "binary" in name:
                    check(calls == [], f"{name}: codesign was called: {calls}")


def contains(args, run):
    return any(args[i:i + len(run)] == run for i in range(len(args)))


def docs(root):
    page = (root / "docs/macos.md").read_text(encoding="utf-8")
    workflow = (root / ".github/workflows/macos.yml").read_text(encoding="utf-8")
    cmake = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    sign_script = (root / "packaging/sign").read_text(encoding="utf-8")

    section = page
    declared = set(re.findall(r"^option\((PROBE_\w+)", cmake, re.M))
    used = set(re.findall(r"-D(PROBE_\w+)=", workflow))
    check("PROBE_UNIVERSAL" in used, "the workflow does not build the universal binary")
    for option in used:
        check(option in declared, f"the workflow sets {option}, which CMakeLists.txt does not declare")
        check(option in section, f"the workflow sets {option}, which the macOS page does not mention")
    for option in set(re.findall(r"-D(PROBE_\w+)=", section)):
        check(option in declared, f"the macOS page sets {option}, which CMakeLists.txt does not declare")
    setting = re.search(r"\$\{(PROBE_\w+):-\}", sign_script)
    check(setting is not None, "packaging/sign reads no identity setting")
    if setting:
        check(setting.group(1) in section, f"the macOS page does not name {setting.group(1)}")
    for words in ("packaging/sign", "codesign --verify --strict", "notarytool", "14.2", "Screen Recording"):
        check(words in section, f"the macOS page does not mention {words!r}")
    for words in ("lipo -archs", "printf '\\n' | build/probe", "ctest"):
        check(words in workflow, f"the workflow does not run {words!r}")
    for label in re.findall(r"runs-on:\s*(\S+)", workflow):
        version = re.fullmatch(r"macos-(\d+)(-\w+)?", label)
        check(version is not None and int(version.group(1)) >= 14, f"runner {label} is not macOS 14 or later")


def workflow(root):
    try:
        import yaml
    except ImportError:
        print("skipped: PyYAML is not installed")
        sys.exit(SKIP)
    parsed = yaml.safe_load((root / ".github/workflows/macos.yml").read_text(encoding="utf-8"))
    jobs = parsed.get("jobs") or {}
    check(len(jobs) > 0, "the workflow has no jobs")
    for name, job in jobs.items():
        check(str(job.get("runs-on", "")).startswith("macos-"), f"job {name} does not run on macOS")
        steps = job.get("steps") or []
        check(len(steps) > 0, f"job {name} has no steps")
        for step in steps:
            check(("run" in step) != ("uses" in step), f"job {name}: step {step.get('name')} needs run or uses")
            # Homebrew has no Intel bottles any more, so nothing may need it.
            check(not re.search(r"\bbrew\b", step.get("run", "")), f"job {name}: step {step.get('name')} runs brew")
            action = re.fullmatch(r"actions/([\w-]+)@v(\d+)", step.get("uses", "")) if "uses" in step else None
            check("uses" not in step or action is not None, f"job {name}: {step.get('uses')} is not an actions/NAME@vN")
            # The first majors that run on Node 24; older ones run on Node 20,
            # which hosted runners have dropped.
            if action:
                oldest = {"checkout": 5, "upload-artifact": 6, "download-artifact": 7}.get(action.group(1))
                check(oldest is not None, f"job {name}: {step['uses']} has no known Node 24 major")
                check(oldest is None or int(action.group(2)) >= oldest, f"job {name}: {step['uses']} runs on Node 20")

    runs = {name: "\n".join(step.get("run", "") for step in job.get("steps") or []) for name, job in jobs.items()}
    every_run = "\n".join(runs.values())
    for words in ("arch -x86_64", "-thin x86_64", "-DPROBE_UNIVERSAL=ON", "smoke_textedit.sh"):
        check(words in every_run, f"the workflow never runs {words!r}")
    for name, text in runs.items():
        if "ctest" in text:
            check("smoke_textedit.sh" in text, f"job {name} tests but runs no smoke test")
    # The release: only for tags, signed and notarised only when the secrets
    # are there, otherwise a notice and on.
    release = [name for name, job in jobs.items() if "refs/tags/" in str(job.get("if", ""))]
    check(len(release) == 1, f"jobs for tags: {release}")
    if len(release) == 1:
        text = runs[release[0]]
        for words in ("security create-keychain", "packaging/sign", "notarytool submit", "notarytool log",
                      "ditto -c -k", "::notice title=Not signed::", "::notice title=Not notarised::",
                      "security delete-keychain"):
            check(words in text, f"the release job does not run {words!r}")
        check("cmake --build" not in text, "the release job builds again instead of shipping the tested binary")
        steps = jobs[release[0]]["steps"]
        uploads = [s for s in steps if str(s.get("uses", "")).startswith("actions/upload-artifact@")]
        check(len(uploads) == 1, "the release job uploads no zip")
        # The binary it ships is the one the tests ran: uploaded by a job
        # that runs ctest, before any step of that job thins it.
        downloads = [s for s in steps if str(s.get("uses", "")).startswith("actions/download-artifact@")]
        check(len(downloads) == 1, "the release job does not take the tested binary")
        if downloads:
            wanted = (downloads[0].get("with") or {}).get("name")
            found = False
            for name, job in jobs.items():
                job_steps = job.get("steps") or []
                for index, step in enumerate(job_steps):
                    if (str(step.get("uses", "")).startswith("actions/upload-artifact@")
                            and (step.get("with") or {}).get("name") == wanted):
                        before = "\n".join(s.get("run", "") for s in job_steps[:index])
                        after = "\n".join(s.get("run", "") for s in job_steps[index:])
                        found = "-thin" not in before and "ctest" in after
            check(found, f"no tested job uploads {wanted!r} before thinning it")


def install(root, cmake, build):
    """cmake --install into a fresh prefix gives bin/probe, which answers."""
    with tempfile.TemporaryDirectory() as tmp:
        prefix = Path(tmp) / "prefix"
        run = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], capture_output=True, text=True,
                             timeout=120)
        check(run.returncode == 0, f"cmake --install exit {run.returncode}: {run.stdout}{run.stderr}")
        probe = prefix / "bin/probe"
        check(probe.is_file() and os.access(probe, os.X_OK), f"no executable {probe}")
        if failures:
            return
        # Cut off from every service a desktop session would offer.
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "XDG_RUNTIME_DIR": tmp}
        answer = subprocess.run([str(probe)], input=b"\n", capture_output=True, env=environment, timeout=30)
        check(answer.returncode == 0, f"exit {answer.returncode}")
        for problem in check_report.problems(answer.stdout, 1, answer.stderr):
            check(False, problem)


def main():
    checks = {"entitlements": entitlements, "sign": sign, "docs": docs, "workflow": workflow}
    if len(sys.argv) == 5 and sys.argv[1] == "install":
        install(Path(sys.argv[2]).resolve(), sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] in checks:
        checks[sys.argv[1]](Path(sys.argv[2]).resolve())
    else:
        sys.exit(__doc__)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
