#!/usr/bin/env bash
# Checks the tree's formatting and the tool's include layout, builds the module with g++ and clang++, and the Windows DLL with mingw-w64 (tested
# under Wine, and compared with the g++ build), and runs every test of each build (and
# the Blender add-on's tests after the g++ build's); then
# the sanitizer builds (ASan+UBSan, g++ UBSan, TSan), the fuzz targets' replays, and a
# bounded fuzzing run of each target (BTT_FUZZ_SECONDS per target, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
scripts/check-format.sh
scripts/check-layout.sh

for preset in gcc clang mingw64 asan ubsan-gcc tsan fuzz; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  if [ "$preset" = gcc ]; then
    # The Blender add-on, from the gcc build's zip, checked against its deformhost.
    echo "== blender"
    blender/tests/run.sh build/gcc
  fi
done

scripts/fuzz.sh
