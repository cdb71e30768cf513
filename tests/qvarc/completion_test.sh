#!/bin/bash
# SPDX-License-Identifier: MIT
# The bash completion of qvarc, driven as bash drives it (COMP_WORDS, COMP_CWORD): names with
# blanks come back whole, extract completes member names after an archive, options and their
# values; qvlaunch's options, installers and their arguments.
# Usage: completion_test.sh COMPLETIONS_DIR QVARC_DIR WORK
set -u
completions=$1 bindir=$2 work=$3
rm -rf "$work" && mkdir -p "$work/My Product/sub dir" && cd "$work" || exit 1
export PATH="$bindir:$PATH"
: >"My Product/read me.txt"
: >"My Product/SETUP.EXE"
: >"My Product/sub dir/x.dat"
qvarc pack -q -o setup.qva "My Product" || exit 1
# shellcheck source=/dev/null
source "$completions/qvarc.bash"
# shellcheck source=/dev/null
source "$completions/qvlaunch.bash"
failures=0

# expect "WORD..." -- REPLY...: completing the last word gives exactly these replies, in any order.
expect() {
    local function=_qvarc
    [[ $1 == qvlaunch ]] && function=_qvlaunch
    local words=() want=() got
    while [[ $1 != -- ]]; do words+=("$1"); shift; done
    shift
    want=("$@")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    $function
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    local expected
    expected=$(printf '%s\n' "${want[@]}" | sort)
    if [[ $got != "$expected" ]]; then
        echo "FAIL: ${words[*]}: got [$got], want [$expected]"
        failures=$((failures + 1))
    else
        echo "ok: ${words[*]}"
    fi
}

expect qvarc extract -d My -- "My Product"
expect qvarc pack -C 'My\ Product/s' -- "My Product/sub dir"
expect qvarc pack -o out.qva "My Product/" -- "My Product/read me.txt" "My Product/SETUP.EXE" \
    "My Product/sub dir"
expect qvarc extract setup.qva "My" -- "My Product" "My Product/read me.txt" "My Product/SETUP.EXE" \
    "My Product/sub dir/x.dat"
expect qvarc x -q setup.qva "My Product/r" -- "My Product/read me.txt"
expect qvarc extract setup.qva '"My Product/s' -- "My Product/sub dir" "My Product/sub dir/x.dat"
# Options that take a value before the archive do not hide it; extract's -j is a flag.
mkdir -p only && : >only/inside.txt && qvarc pack -q -o only.qva only >/dev/null && rm -r only
expect qvarc extract --jobs 2 only.qva "only/i" -- "only/inside.txt"
expect qvarc x -j setup.qva "My Product/r" -- "My Product/read me.txt"
expect qvarc extract -j "My\ Product/S" -- "My Product/SETUP.EXE"
expect qvarc extract --coll -- --collisions
expect qvarc pack --codepage au --
expect qvarc list --codepage au -- auto
expect qvarc refront --of -- --offset
expect qvarc extract --collisions "" -- overwrite keep rename ask
expect qvarc pack --ke -- --keep-going
expect qvarc test --progress a -- always auto
expect qvarc l -- l list
expect qvlaunch --h -- --help
expect qvlaunch --wait --d -- --dry-run
expect qvlaunch 'My\ Product/' -- "My Product/SETUP.EXE" "My Product/sub dir"
expect qvlaunch "My Product/SETUP.EXE" "My Product/r" -- "My Product/read me.txt"

if ((failures != 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
