#!/usr/bin/env bash
# Program code may include its own headers ("app/…", "audio/…", "windows/…",
# "common/…"), the framework headers that platform/include provides by their
# macOS names, and the C and C++ standard and POSIX headers; nothing else.
# An allow-list, so that a new platform header cannot slip through unnamed.
set -euo pipefail
top=$1
status=0
allowed_own='^"(app|audio|windows|common)/[A-Za-z0-9_]+\.h"$'
allowed_framework='^<(CoreAudio/AudioHardware\.h|CoreFoundation/CoreFoundation\.h|CoreGraphics/CGWindow\.h|libproc\.h)>$'
# Standard C++ headers have no extension; C and POSIX ones are named here.
allowed_system='^<([a-z_]+|(unistd|fcntl|sys/types|sys/stat|errno|signal|poll)\.h)>$'
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  rest=${rest#*:}
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*//; s/[[:space:]]*(\/\/.*)?$//' <<<"$rest")
  if [[ $header =~ $allowed_own || $header =~ $allowed_framework || $header =~ $allowed_system ]]; then
    continue
  fi
  echo "program code includes what it may not: $file: $header"
  status=1
done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' -r "$top/app" "$top/audio" "$top/windows" "$top/common")
exit $status
