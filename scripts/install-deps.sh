#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing.
# Runs apt-get through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang libomp-14-dev libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  binutils valgrind
  # deformhost: argument parsing, mesh files (OBJ, STL; PLY through CGAL's
  # header-only Surface_mesh), off-screen OpenGL, PNG output and picture labels
  pkg-config libcli11-dev libtinyobjloader-dev libassimp-dev libcgal-dev libboost-dev
  libosmesa6-dev libpng-dev libfreetype-dev fonts-dejavu-core
  # the Windows DLL: cross compilers and Wine to run its tests
  mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
