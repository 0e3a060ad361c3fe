#!/usr/bin/env bash
# Compares the Linux build's outputs with those the Windows DLL wrote, same inputs.
set -euo pipefail
linux_build=$1
windows_outputs=$2
driver=$linux_build/tests/btt_crosscheck_driver
module=$linux_build/RenderSystem3d/CPUShaders/bend_taper_twist.so
for f in "$driver" "$module"; do
  if [ ! -f "$f" ]; then
    echo "missing $f: build the Linux preset (gcc) before testing this one"
    exit 1
  fi
done
exec "$driver" "$module" compare "$windows_outputs"
