#!/usr/bin/env bash
# Runs the add-on's tests in Blender with a clean user folder: the background-mode tests,
# then those that need a window (undo, the redo panel) under a virtual display.
#   blender/tests/run.sh BUILD_DIR    (a Linux build with the add-on's zip and deformhost)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
zip="$build/blender/bend_taper_twist_blender.zip"
tool="$build/RenderSystem3d/CPUShaders/deformhost"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
run() {
  local name="$1"
  shift
  local home="$work/$name"
  mkdir -p "$home/config" "$home/scripts" "$home/files"
  echo "-- blender: $name"
  PYTHONDONTWRITEBYTECODE=1 HOME="$home" BLENDER_USER_CONFIG="$home/config" BLENDER_USER_SCRIPTS="$home/scripts" \
    timeout 240 "$@" --factory-startup --python-exit-code 1 --python "$here/$name.py" -- \
    --zip "$zip" --deformhost "$tool" --work "$home/files"
}
run test_addon blender -b
run test_window xvfb-run -a -s "-screen 0 1280x800x24" blender
