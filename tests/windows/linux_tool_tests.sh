#!/usr/bin/env bash
# Runs one of the Linux build's tool test programs; DEFORMHOST_TEST_TOOL (set by the
# caller) makes it run the Windows tool in place of its own.
set -euo pipefail
linux_build=$1
program=$linux_build/host/tests/$2
if [ ! -x "$program" ]; then
  echo "missing $program: build the Linux preset (gcc) before testing this one"
  exit 1
fi
exec "$program"
