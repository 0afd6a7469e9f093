#!/usr/bin/env python3
"""Fails when a registered test has no TIMEOUT property of its own.

Without one, a test that blocks (say, on a FIFO where a settings file should
be) holds the run until CI's own limit, and says nothing about where.
"""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                         check=True)
missing = []
for test in json.loads(listing.stdout).get("tests", []):
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    if float(properties.get("TIMEOUT", 0)) <= 0:
        missing.append(test["name"])
for name in missing:
    print(f"no TIMEOUT: {name}")
sys.exit(1 if missing else 0)
