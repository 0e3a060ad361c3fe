#!/usr/bin/env bash
# The AVX2 object may define only its entry with outside linkage. An inline function
# it emitted out of line would be merged with the baseline copy at link time, and the
# linker could keep the AVX2 one for every caller, processors without AVX2 included.
set -euo pipefail
object=""
for o in "$@"; do
  case "$o" in *deform_pass_avx2*) object=$o ;; esac
done
[ -n "$object" ] || { echo "no AVX2 object among the arguments"; exit 1; }
# Upper-case types are global, weak or unique symbols; DW.ref.* are data references
# for exception handling, not code.
outside=$(nm -C --defined-only "$object" | awk '$2 ~ /^[A-Z]$/ || $2 == "u"' | grep -v ' DW\.ref\.' |
  grep -v 'btt::DeformBatchesAvx2(' || true)
if [ -n "$outside" ]; then
  echo "$object defines with outside linkage:"
  echo "$outside"
  exit 1
fi
echo "AVX2 object: only btt::DeformBatchesAvx2 is visible outside it"
