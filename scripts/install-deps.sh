#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, only those missing; runs apt-get
# through sudo when not root. For the tests, also the Khronos glTF validator and
# puppeteer-core from npm (host/tests/gltf_validator, host/tests/view, their versions
# pinned by the lock files).
#   scripts/install-deps.sh demo    the module and deformhost, nothing else (scripts/demo.sh)
#   scripts/install-deps.sh bench   the benchmarks and deformhost (scripts/bench.sh)
#   scripts/install-deps.sh test    everything scripts/test.sh builds and runs (the default)
set -euo pipefail

purpose="${1:-test}"

# g++ (with OpenMP), CMake and Ninja: the module.
build=(build-essential cmake ninja-build pkg-config)
# deformhost: argument parsing, glTF's JSON (the mesh formats and the pictures' drawing
# are its own code), the pictures' text and PNG writing (single-file headers), the
# font that the build embeds into the tool, and the view's HTTP server and three.js
# (embedded too).
tool=(libcli11-dev nlohmann-json3-dev libstb-dev fonts-dejavu-core libcpp-httplib-dev libjs-three)
# Google Benchmark, which the normal builds compile so that it keeps compiling, and
# GoogleTest, because the presets scripts/bench.sh builds configure the tests too.
bench=(libbenchmark-dev googletest libgtest-dev)
# Independent readers of the tool's OBJ, STL, glTF and PNG output, for the tool's tests
# (which the presets configure whenever they build), and zlib for the PNG textures the
# conversion tests' fixtures name.
readers=(libtinyobjloader-dev libassimp-dev libtinygltf-dev libpng-dev zlib1g-dev)
# clang with LLVM's OpenMP and the sanitizer and libFuzzer runtimes, valgrind, binutils
# for the symbol checks, script(1) for the terminal test, clang-format for the tree's
# formatting, Chromium for the view's test in a real browser.
checks=(clang libomp-14-dev libclang-rt-14-dev valgrind binutils bsdutils clang-format chromium)
# The Windows DLL and tool: cross compilers and Wine to run their tests; curl, xz and
# patch for the tool's HTTP server's source (below).
windows=(mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine curl xz-utils patch)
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

# The view's HTTP server in the Windows tool: Debian packages cpp-httplib compiled for
# Linux only, so the Windows build compiles the same release's header-only form, taken
# from Debian's source package into .deps/cpp-httplib: its two archives checked against
# the SHA-256 sums its signed .dsc lists, Debian's patches applied as the package's own
# build applies them.
httplib_version=0.11.4+ds-1+deb12u1
httplib_files=(
  "cpp-httplib_0.11.4+ds.orig.tar.xz 8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb"
  "cpp-httplib_0.11.4+ds-1+deb12u1.debian.tar.xz a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484"
)
httplib_dir="$(cd "$(dirname "$0")/.." && pwd)/.deps/cpp-httplib"
if [ "$purpose" = test ] && [ "$(cat "$httplib_dir/VERSION" 2>/dev/null)" != "$httplib_version" ]; then
  echo "installing ($purpose): cpp-httplib $httplib_version's header from Debian's source package"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for entry in "${httplib_files[@]}"; do
    read -r name sum <<<"$entry"
    curl -fsSL --retry 3 -o "$scratch/$name" "http://deb.debian.org/debian/pool/main/c/cpp-httplib/$name"
    echo "$sum  $scratch/$name" | sha256sum -c --quiet
    tar -xf "$scratch/$name" -C "$scratch"
  done
  source_dir=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d ! -name debian)
  while read -r p; do
    [ -z "$p" ] || [ "${p#\#}" != "$p" ] || patch -s -p1 -d "$source_dir" <"$scratch/debian/patches/$p"
  done <"$scratch/debian/patches/series"
  rm -rf "$httplib_dir"
  mkdir -p "$httplib_dir"
  cp "$source_dir/httplib.h" "$source_dir/LICENSE" "$httplib_dir/"
  echo "$httplib_version" >"$httplib_dir/VERSION"
fi

# The validator and the view test's browser driver (puppeteer-core), each into its own
# folder, again whenever its lock file is newer than the install.
if [ "$purpose" = test ]; then
  for dir in gltf_validator view; do
    folder="$(cd "$(dirname "$0")/.." && pwd)/host/tests/$dir"
    if ! [ "$folder/node_modules/.package-lock.json" -nt "$folder/package-lock.json" ]; then
      echo "installing ($purpose): npm ci in host/tests/$dir"
      (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
fi
