#!/usr/bin/env bash
# The module's defined dynamic symbols must be exactly the nine entries.
set -euo pipefail
module=$1
expected="Description GPUShader GetProperties InstanceSetdown InstanceSetup Process SetBound SetParameter1f SetParameter3f"
actual=$(nm -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports: the nine entries and nothing else"
