#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, only those missing; runs apt-get
# through sudo when not root. For the tests, also the Khronos glTF validator from npm
# (host/tests/gltf_validator, its version pinned by the lock file).
#   scripts/install-deps.sh demo    the module and deformhost, nothing else (scripts/demo.sh)
#   scripts/install-deps.sh bench   the benchmarks and deformhost (scripts/bench.sh)
#   scripts/install-deps.sh test    everything scripts/test.sh builds and runs (the default)
set -euo pipefail

purpose="${1:-test}"

# g++ (with OpenMP), CMake and Ninja: the module.
build=(build-essential cmake ninja-build pkg-config)
# deformhost: argument parsing, glTF's JSON (the mesh formats and the pictures' drawing
# are its own code), the pictures' text and PNG writing (single-file headers), and the
# font that the build embeds into the tool.
tool=(libcli11-dev nlohmann-json3-dev libstb-dev fonts-dejavu-core)
# Google Benchmark, which the normal builds compile so that it keeps compiling, and
# GoogleTest, because the presets scripts/bench.sh builds configure the tests too.
bench=(libbenchmark-dev googletest libgtest-dev)
# Independent readers of the tool's OBJ, STL, glTF and PNG output, for the tool's tests
# (which the presets configure whenever they build), and zlib for the PNG textures the
# conversion tests' fixtures name.
readers=(libtinyobjloader-dev libassimp-dev libtinygltf-dev libpng-dev zlib1g-dev)
# clang with LLVM's OpenMP and the sanitizer and libFuzzer runtimes, valgrind, binutils
# for the symbol checks, script(1) for the terminal test, clang-format for the tree's
# formatting.
checks=(clang libomp-14-dev libclang-rt-14-dev valgrind binutils bsdutils clang-format)
# The Windows DLL: cross compilers and Wine to run its tests.
windows=(mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine)
# The Blender add-on's tests: Blender, the NumPy its Python lacks on Debian (Blender's own
# builds carry one), and a virtual display with Mesa's software OpenGL for the tests
# that need a window.
blender=(blender python3-numpy xvfb xauth libgl1-mesa-dri)
# Node.js and npm for the glTF validator: Debian's, unless the machine has its own.
node=()
command -v node >/dev/null && command -v npm >/dev/null || node=(nodejs npm)

case "$purpose" in
  demo) packages=("${build[@]}" "${tool[@]}") ;;
  bench) packages=("${build[@]}" "${tool[@]}" "${bench[@]}" "${readers[@]}") ;;
  test)
    packages=("${build[@]}" "${tool[@]}" "${bench[@]}" "${readers[@]}" "${checks[@]}" "${windows[@]}" "${blender[@]}" "${node[@]}")
    ;;
  *)
    echo "usage: $0 [demo|bench|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ($purpose): ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The validator into its own folder, again whenever the lock file is newer than the install.
if [ "$purpose" = test ]; then
  validator="$(cd "$(dirname "$0")/.." && pwd)/host/tests/gltf_validator"
  if ! [ "$validator/node_modules/.package-lock.json" -nt "$validator/package-lock.json" ]; then
    echo "installing ($purpose): the glTF validator (npm ci in host/tests/gltf_validator)"
    (cd "$validator" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
