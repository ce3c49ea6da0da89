#!/bin/bash
# Runs share K of N of a test program: every Nth of its cases (a test
# function, or one data row of it), starting with the Kth, as Qt Test
# lists them. A slow program split so runs as N tests side by side, and a
# case added later falls into one of the shares by itself.
#   run_share.sh PROGRAM K N
set -euo pipefail
program=$1
k=$2
n=$3
cases=()
i=0
# "tst_x function" or "tst_x function data tag" -> "function" or "function:data tag"
while IFS= read -r line; do
    rest=${line#* }
    function=${rest%% *}
    [ "$function" = "$rest" ] && case_name=$function || case_name="$function:${rest#* }"
    if [ $((i % n)) -eq $((k - 1)) ]; then
        cases+=("$case_name")
    fi
    i=$((i + 1))
done < <("$program" -datatags 2>/dev/null | grep -E '^[A-Za-z_0-9]+ [A-Za-z_0-9]+')
if [ "$i" -eq 0 ]; then
    echo "run_share.sh: $program listed no cases" >&2
    exit 1
fi
[ "${#cases[@]}" -eq 0 ] && exit 0
exec "$program" "${cases[@]}"
