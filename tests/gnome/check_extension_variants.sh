#!/bin/sh
# Both generated variants of the GNOME Shell extension parse (as a script
# for GNOME 43-44, as an ES module for 45 and later) and carry metadata
# naming their uuid and the shells they are for (every major the suite
# verifies, and the installed shell's own when it is newer). The shell itself loads
# only the variant of its version; this catches a broken one before a user
# of the other does.
#   check_extension_variants.sh LEGACY_DIR MODULES_DIR
set -eu
legacy=$1 modules=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node --check "$legacy/extension.js"
cp "$modules/extension.js" "$work/extension.mjs"
node --check "$work/extension.mjs"
grep -q "^export default class" "$modules/extension.js"
grep -q "^function enable()" "$legacy/extension.js"
installed=$(gnome-shell --version 2>/dev/null | sed -nE 's/[^0-9]*([0-9]+)\..*/\1/p')
for pair in "$legacy:43 44" "$modules:45 46 47 48 49 50 51"; do
  dir=${pair%%:*}
  python3 - "$dir/metadata.json" "${pair#*:}" "$installed" <<'PY'
import json, sys
metadata = json.load(open(sys.argv[1]))
assert metadata["uuid"] == "window-list@probe.github.io", metadata["uuid"]
declared, expected, installed = metadata["shell-version"], sys.argv[2].split(), sys.argv[3]
extra = declared[len(expected):]
assert declared[:len(expected)] == expected and extra in ([], [installed]), declared
PY
done
echo "both variants parse"
