#!/usr/bin/env python3
"""The folder and file tables of the docs name what the tree holds.

README's folder table names every top-level folder and every service under
platform/; each page's table of a service's files names every source file
of that folder (a pair x.h and x.cpp as `x.*` or `x.{h,cpp}`), and every
file a table names is there.
"""
import pathlib
import re
import subprocess
import sys

top = pathlib.Path(sys.argv[1])
problems = []

# The page, and the service folders its file tables describe.
FILE_TABLES = {
    "docs/linux-windows.md": ["platform/x11", "platform/wayland"],
    "docs/linux-audio.md": ["platform/pulse"],
    "docs/gnome.md": ["platform/gnome_shell"],
}


def first_cells(page):
    """The backticked words of each table row's first cell."""
    for line in (top / page).read_text(encoding="utf-8").splitlines():
        if not line.startswith("| `"):
            continue
        cell = line.split("|")[1]
        yield from re.findall(r"`([^`]+)`", cell)


def tracked(folder):
    listing = subprocess.run(["git", "-C", str(top), "ls-files", folder], capture_output=True, text=True, check=True)
    return [pathlib.PurePosixPath(p) for p in listing.stdout.split()]


def stem(word):
    name = word.rsplit("/", 1)[-1]
    return re.sub(r"\.(\*|h|cpp|\{h,cpp\})$", "", name)


def is_file_word(word):
    # Source files are named in snake case; `Suite.*` is a set of tests.
    return re.search(r"(^|/)[a-z0-9_]+\.(\*|h|cpp|\{h,cpp\})$", word) is not None


for page, folders in FILE_TABLES.items():
    words = [w for w in first_cells(page) if is_file_word(w)]
    named = {stem(w) for w in words}
    present = {}
    for folder in folders:
        for path in tracked(folder):
            if path.suffix in (".h", ".cpp"):
                present.setdefault(path.stem, []).append(path)
                # The folder's own sources must be named; its include/ holds
                # the doorway headers, named with their sources or not at all.
                if path.parent == pathlib.PurePosixPath(folder) and path.stem not in named:
                    problems.append(f"{page}: no row for {path}")
    for word in words:
        if stem(word) not in present:
            problems.append(f"{page}: names {word}, which is not in {', '.join(folders)}")

readme_words = set()
for word in first_cells("README.md"):
    readme_words.add(word.rstrip("/"))
listing = subprocess.run(["git", "-C", str(top), "ls-files"], capture_output=True, text=True, check=True).stdout.split()
folders = {p.split("/")[0] for p in listing if "/" in p}
services = {"/".join(p.split("/")[:2]) for p in listing if p.startswith("platform/") and p.count("/") >= 2}
for folder in sorted(folders | services):
    if folder != "platform" and not any(w == folder or w.startswith(folder + "/") for w in readme_words):
        problems.append(f"README.md: the folder table has no row for {folder}/")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
