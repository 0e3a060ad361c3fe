#!/usr/bin/env bash
# Benchmarks, release build (g++ unless BTT_BENCH_PRESET says otherwise).
#   scripts/bench.sh [ARGS]        the module's suite (Google Benchmark); the table of ratios
#                                  comes last; ARGS go to it: vertex and thread counts
#                                  (--vertices=1e5,1e6 --threads=8,1 --call-vertices=100; --help
#                                  lists them) and Google Benchmark's flags (--benchmark_filter=...)
#   scripts/bench.sh files [ARGS]  deformhost apply on big files of each format against cp of the
#                                  same file, and its peak memory against the file's size; ARGS go
#                                  to btt_file_bench (--vertices N, --dir DIR, --repeat R, --keep)
#   scripts/bench.sh view [ARGS]   deformhost view in headless Chromium: input event to frame drawn
#                                  on the sample and a 1-million-vertex mesh, and a 5 s drag on 3
#                                  million vertices (needs scripts/install-deps.sh test: Chromium and
#                                  puppeteer-core); ARGS go to host/tests/view/view_bench.mjs
#                                  (--changes N, --no-drag, --drag-only)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh bench
preset="${BTT_BENCH_PRESET:-gcc}"
target=btt_bench
if [ "${1:-}" = files ]; then
  shift
  target=btt_file_bench
fi
if [ "${1:-}" = view ]; then
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target deformhost
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')   nproc: $(nproc)   $(lscpu | grep 'Model name' | tr -s ' ')"
  tool=$(find "build/$preset" -name deformhost -type f -perm -u+x | head -n 1)
  exec node host/tests/view/view_bench.mjs "$tool" "build/$preset/view_bench" "$@"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target "$target"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')   nproc: $(nproc)   $(lscpu | grep 'Model name' | tr -s ' ')"
exec "build/$preset/bench/$target" "$@"
