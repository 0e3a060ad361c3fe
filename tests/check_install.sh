#!/usr/bin/env bash
# `cmake --install` of a build gives the tool and the module where its layout says (on
# Windows one folder, deformhost.exe and the DLL; elsewhere bin/deformhost and the module
# in BTT_PLUGIN_DIR), and the tool run from there finds the module the install put there;
# the component "module" alone gives the module alone, as a host application installs it.
# Usage: check_install.sh CMAKE BUILD TOOL MODULE [RUNNER...], TOOL and MODULE the files'
# places below the prefix; RUNNER (Wine) runs the tool where it is no native program.
set -euo pipefail
cmake=$1 build=$2 tool=$3 module=$4
shift 4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
files=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
expected=$(printf './%s\n./%s\n' "$tool" "$module" | sort | tr '\n' ' ')
if [ "$files" != "$expected" ]; then
  echo "installed: $files; expected: $expected"
  exit 1
fi
only=$(mktemp -d)
trap 'rm -rf "$prefix" "$only"' EXIT
"$cmake" --install "$build" --prefix "$only" --component module >/dev/null
files_only=$(cd "$only" && find . -type f | sort | tr '\n' ' ')
if [ "$files_only" != "./$module " ]; then
  echo "installed with --component module: $files_only; expected: ./$module"
  exit 1
fi
version=$("$@" "$prefix/$tool" --version)
case "$version" in
  *"${module##*/})"*) ;;
  *) echo "the installed tool did not load the installed module: $version"; exit 1 ;;
esac
"$@" "$prefix/$tool" info >/dev/null
"$@" "$prefix/$tool" apply -o "$prefix/bar.obj" --set s_Left_Twist=30 -q
[ -s "$prefix/bar.obj" ] || { echo "the installed tool wrote nothing"; exit 1; }
echo "installed: $files; $version"
