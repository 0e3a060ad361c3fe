#!/usr/bin/env bash
# The main job: installs what the module and deformhost need (nothing for tests),
# builds those two alone in build/demo, deforms the built-in sample bar with a
# showcase parameter set and writes the deformed mesh and the pictures to one folder
# (default out/demo).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-out/demo}"
scripts/install-deps.sh demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBTT_BUILD_TESTS=OFF -DBTT_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo --target deformhost

tool="build/demo/RenderSystem3d/CPUShaders/deformhost"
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
echo
echo "on a file of your own: $tool apply my.obj -o bent.obj --set s_Left_Twist=90 --preview bent.png"
