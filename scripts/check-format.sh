#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from the repository's clang-format style
# (.clang-format); `scripts/check-format.sh --fix` formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort | uniq -c | sed 's/^ */unformatted: /'
  echo "run scripts/check-format.sh --fix"
  exit 1
fi
echo "formatting: ${#files[@]} files match .clang-format"
