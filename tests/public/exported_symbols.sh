#!/bin/sh
# Usage: exported_symbols.sh LIBRARY HEADER DEF
# The library exports exactly the functions the public header declares, and
# the ordinals list names each of them once.
set -eu
lib=$1
header=$2
def=$3
allowed=$(sed -n 's/^L350_API [A-Za-z_]* \([A-Za-z_]*\)(.*/\1/p' "$header" | sort -u)
listed=$(sed -n 's/^[[:space:]]\{1,\}\([A-Za-z_]\{1,\}\)[[:space:]]\{1,\}@[0-9]\{1,\}.*/\1/p' "$def" | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}' |
    grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u || true)
bad=0
for symbol in $exported; do
    if ! printf '%s\n' "$allowed" | grep -qx "$symbol"; then
        echo "unexpected export: $symbol"
        bad=1
    fi
done
for symbol in $allowed; do
    if ! printf '%s\n' "$exported" | grep -qx "$symbol"; then
        echo "missing export: $symbol"
        bad=1
    fi
done
if [ "$(printf '%s\n' "$listed")" != "$(printf '%s\n' "$allowed")" ]; then
    echo "the ordinals list and the header differ"
    bad=1
fi
ordinals=$(sed -n 's/.*@\([0-9]\{1,\}\).*/\1/p' "$def" | sort -n | tr '\n' ' ')
expected=$(seq 1 52 | tr '\n' ' ')
if [ "$ordinals" != "$expected" ]; then
    echo "ordinals are not 1 to 52 once each: $ordinals"
    bad=1
fi
exit $bad
