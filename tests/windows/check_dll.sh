#!/usr/bin/env bash
# The DLL's export table must hold exactly the nine entries, undecorated, and its
# import table name only system DLLs: no MinGW runtime DLL a host would lack.
set -euo pipefail
objdump=$1
dll=$2
expected="Description GPUShader GetProperties InstanceSetdown InstanceSetup Process SetBound SetParameter1f SetParameter3f"
allowed="KERNEL32.dll msvcrt.dll"

tables=$("$objdump" -p "$dll")
# Rows of the name pointer table read "[   n] Name" (older binutils: "+base[   n] hint Name").
exports=$(printf '%s\n' "$tables" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*$/ {on = 0} on && /\]/ {print $NF}' |
  sort | tr '\n' ' ' | sed 's/ $//')
imports=$(printf '%s\n' "$tables" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ' | sed 's/ $//')

status=0
if [ "$exports" != "$expected" ]; then
  echo "exported: $exports"
  echo "expected: $expected"
  status=1
fi
for dep in $imports; do
  case " $allowed " in
    *" $dep "*) ;;
    *) echo "imports $dep, which is not a system DLL (allowed: $allowed)"; status=1 ;;
  esac
done
[ -n "$imports" ] || { echo "no import table found"; status=1; }
[ $status -eq 0 ] && echo "exports: the nine entries; imports: $imports"
exit $status
