#!/usr/bin/env bash
# Fails when a source of deformhost includes a folder its own folder may not use
# (host/src/README.md states the rule, one line per folder).
set -euo pipefail
cd "$(dirname "$0")/../host/src"

# The folders each folder may include besides itself.
allowed() {
  case "$1" in
    util) echo "" ;;
    platform) echo "util" ;;
    mesh) echo "util platform" ;;
    module) echo "mesh util platform interface deform" ;;
    render) echo "util platform" ;;
    view) echo "util platform" ;;
    formats) echo "mesh util platform formats" ;;
    cli) echo "cli module mesh formats render platform util interface view" ;;
    *) echo "?" ;;
  esac
}

status=0
while IFS= read -r file; do
  folder=${file%%/*}
  if [ "$folder" = "$file" ]; then
    echo "layout: $file lies outside the folders by job"
    status=1
    continue
  fi
  ok=" $(allowed "$folder") $folder "
  if [ "$ok" = " ? $folder " ]; then
    echo "layout: $file is in a folder the rule does not name"
    status=1
    continue
  fi
  sub=${file#*/}
  while IFS= read -r target; do
    top=${target%%/*}
    [ "$top" = "$target" ] && continue  # a system or third-party header
    if [[ "$ok" != *" $top "* ]]; then
      echo "layout: $file includes $target, which $folder/ may not use"
      status=1
    fi
    # A format's own folder includes no other format's.
    if [ "$folder" = formats ] && [ "$top" = formats ] && [[ "$sub" == */* ]]; then
      mine=${sub%%/*}
      rest=${target#formats/}
      if [[ "$rest" == */* ]] && [ "${rest%%/*}" != "$mine" ]; then
        echo "layout: $file includes $target, another format's"
        status=1
      fi
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
[ "$status" = 0 ] && echo "layout: every include of host/src keeps to host/src/README.md"
exit "$status"
