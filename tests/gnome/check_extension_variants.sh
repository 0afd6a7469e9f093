#!/bin/sh
# Both generated variants of the GNOME Shell extension parse (as a script
# for GNOME 43-44, as an ES module for 45 and later) and carry metadata
# naming their uuid and the shells they are for. The shell itself loads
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
for pair in "$legacy:43 44" "$modules:45 46 47 48"; do
  dir=${pair%%:*}
  python3 - "$dir/metadata.json" "${pair#*:}" <<'PY'
import json, sys
metadata = json.load(open(sys.argv[1]))
assert metadata["uuid"] == "window-list@probe.github.io", metadata["uuid"]
assert metadata["shell-version"] == sys.argv[2].split(), metadata["shell-version"]
PY
done
echo "both variants parse"
