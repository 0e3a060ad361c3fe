#!/usr/bin/env bash
# `cmake --install` of the Windows build gives one folder, deformhost.exe and the DLL,
# and the tool run from there finds the DLL beside itself.
set -euo pipefail
cmake=$1 build=$2 wine_run=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
folder=$prefix/bend_taper_twist
files=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
if [ "$files" != "./bend_taper_twist/bend_taper_twist.dll ./bend_taper_twist/deformhost.exe " ]; then
  echo "installed: $files"
  exit 1
fi
version=$("$wine_run" "$folder/deformhost.exe" --version)
case "$version" in
  *"bend_taper_twist.dll)"*) ;;
  *) echo "the installed tool did not load the DLL beside it: $version"; exit 1 ;;
esac
"$wine_run" "$folder/deformhost.exe" apply -o "$prefix/bar.obj" --set s_Left_Twist=30 -q
[ -s "$prefix/bar.obj" ] || { echo "the installed tool wrote nothing"; exit 1; }
echo "installed: $files; $version"
