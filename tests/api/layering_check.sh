#!/bin/sh
# Usage: layering_check.sh DRIVER_DIR
# The layers below the export layer use only the shared layouts of driver/api
# (the records shared between processes and their atomic field access), never
# the export layer itself.
set -eu
driver=$1
allowed='api/global_information.h|api/shared_flags.h'
bad=0
for layer in platform image timing nvram asic engine core; do
    [ -d "$driver/$layer" ] || continue
    hits=$(grep -rnE '#include[[:space:]]+"api/' "$driver/$layer" | grep -vE "\"($allowed)\"" || true)
    if [ -n "$hits" ]; then
        printf '%s\n' "$hits"
        bad=1
    fi
done
# The shared layouts themselves carry no export-layer code.
for header in global_information.h shared_flags.h; do
    [ -f "$driver/api/$header" ] || continue
    hits=$(grep -nE '#include[[:space:]]+"api/' "$driver/api/$header" | grep -vE "\"($allowed)\"" || true)
    if [ -n "$hits" ]; then
        echo "$header: $hits"
        bad=1
    fi
done
exit $bad
