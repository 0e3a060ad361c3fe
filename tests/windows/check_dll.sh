#!/usr/bin/env bash
# The DLL's export table must hold exactly the nine entries, undecorated, and its
# import table name only system DLLs: no MinGW runtime DLL a host would lack.
# --imports-only: an executable, whose imports alone are checked; it may use Winsock and
# bcrypt too (the tool's view: its server and its token).
set -euo pipefail
imports_only=false
if [ "$1" = --imports-only ]; then
  imports_only=true
  shift
fi
objdump=$1
dll=$2
expected="Description GPUShader GetProperties InstanceSetdown InstanceSetup Process SetBound SetParameter1f SetParameter3f"
allowed="KERNEL32.dll msvcrt.dll"
$imports_only && allowed="$allowed WS2_32.dll bcrypt.dll"

tables=$("$objdump" -p "$dll")
# Rows of the name pointer table read "[   n] Name" (older binutils: "+base[   n] hint Name").
exports=$(printf '%s\n' "$tables" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*$/ {on = 0} on && /\]/ {print $NF}' |
  sort | tr '\n' ' ' | sed 's/ $//')
imports=$(printf '%s\n' "$tables" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ' | sed 's/ $//')

status=0
if ! $imports_only && [ "$exports" != "$expected" ]; then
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
[ $status -eq 0 ] && echo "exports: $($imports_only && echo "not checked" || echo "the nine entries"); imports: $imports"
exit $status
