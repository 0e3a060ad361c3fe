#!/usr/bin/env bash
# The main job: builds everything (installing missing packages first), deforms the
# built-in sample bar with a showcase parameter set and writes the deformed mesh and
# preview pictures to one folder (default out/demo).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-out/demo}"
scripts/install-deps.sh
cmake --preset gcc >/dev/null
cmake --build --preset gcc

tool="build/gcc/RenderSystem3d/CPUShaders/deformhost"
showcase=(
  --set s_Effect_Order=Taper-Twist-Bend
  --set s_Bend_Strength=12
  --set s_Bend_Mode=Curve
  --set s_Left_Taper=1.4
  --set s_Right_Taper=-1.8
  --set s_Left_Twist=-220
  --set s_Right_Twist=220
)
mkdir -p "$out"
"$tool" info | tee "$out/module-info.txt"
"$tool" apply -o "$out/bar_deformed.obj" --preview "$out/preview.png" "${showcase[@]}"
"$tool" apply host/samples/bar.glb -o "$out/bar_deformed.glb" "${showcase[@]}"
"$tool" sheet -o "$out/sheet.png" "${showcase[@]}"
echo
echo "demo output in $(cd "$out" && pwd):"
ls -1 "$out"
