#!/usr/bin/env bash
# Builds the benchmark executable (release, g++ unless BTT_BENCH_PRESET says otherwise)
# and runs the whole suite; the table of ratios comes last. Extra arguments go to the
# benchmark executable: the vertex and thread counts (--vertices=1e5,1e6 --threads=8,1
# --call-vertices=100; --help lists them) and Google Benchmark's own flags (for instance
# --benchmark_filter=frame_spaced).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
preset="${BTT_BENCH_PRESET:-gcc}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target btt_bench
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')   nproc: $(nproc)   $(lscpu | grep 'Model name' | tr -s ' ')"
exec "build/$preset/bench/btt_bench" "$@"
