#!/usr/bin/env bash
# Fuzzes every libFuzzer target for a bounded time, starting from its committed seeds.
#   BTT_FUZZ_SECONDS  seconds per target at most (default 60; 0 skips fuzzing)
#   BTT_FUZZ_SEED     the mutation seed (default 1); with an empty work corpus and the same
#                     build, runs take nearly the same path (thread timing still varies it)
#   BTT_FUZZ_RUNS     inputs per target at most (default 40000; about a minute each here)
# New inputs collect in build/fuzz/corpus/<target> (kept between runs, not committed);
# a crashing input lands in build/fuzz/artifacts/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BTT_FUZZ_SECONDS:-60}
seed=${BTT_FUZZ_SEED:-1}
runs=${BTT_FUZZ_RUNS:-40000}
if [ "$seconds" -le 0 ]; then
  echo "fuzzing skipped (BTT_FUZZ_SECONDS=$seconds)"
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The same runtime options as the fuzz test preset.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="use_tls=0:suppressions=$PWD/tests/sanitize/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

mkdir -p build/fuzz/artifacts
status=0
for fuzzer in build/fuzz/fuzz/btt_*_fuzzer; do
  name=$(basename "$fuzzer")
  name=${name#btt_}
  name=${name%_fuzzer}
  work=build/fuzz/corpus/$name
  log=build/fuzz/$name.log
  mkdir -p "$work"
  echo "== fuzz $name: seed $seed, at most $runs inputs or ${seconds}s"
  if "$fuzzer" -seed="$seed" -runs="$runs" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" | tr '\n' ' '
    echo "corpus $(ls "$work" | wc -l) inputs"
  else
    echo "fuzz $name FAILED; log $log:"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
