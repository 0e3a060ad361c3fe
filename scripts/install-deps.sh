#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, only those missing; runs apt-get
# through sudo when not root.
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
# (which the presets configure whenever they build).
readers=(libtinyobjloader-dev libassimp-dev libtinygltf-dev libpng-dev)
# clang with LLVM's OpenMP and the sanitizer and libFuzzer runtimes, valgrind, binutils
# for the symbol checks, script(1) for the terminal test, clang-format for the tree's
# formatting.
checks=(clang libomp-14-dev libclang-rt-14-dev valgrind binutils bsdutils clang-format)
# The Windows DLL: cross compilers and Wine to run its tests.
windows=(mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine)

case "$purpose" in
  demo) packages=("${build[@]}" "${tool[@]}") ;;
  bench) packages=("${build[@]}" "${tool[@]}" "${bench[@]}" "${readers[@]}") ;;
  test) packages=("${build[@]}" "${tool[@]}" "${bench[@]}" "${readers[@]}" "${checks[@]}" "${windows[@]}") ;;
  *)
    echo "usage: $0 [demo|bench|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing ($purpose): ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
