#!/bin/sh
# Usage: exported_symbols.sh LIBRARY HEADER
# Fails when the library exports a function that the public header does not declare.
set -eu
lib=$1
header=$2
allowed=$(sed -n 's/^L350_API [A-Za-z_]* \([A-Za-z_]*\)(.*/\1/p' "$header" | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}' |
    grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u || true)
bad=0
for symbol in $exported; do
    if ! printf '%s\n' "$allowed" | grep -qx "$symbol"; then
        echo "unexpected export: $symbol"
        bad=1
    fi
done
exit $bad
