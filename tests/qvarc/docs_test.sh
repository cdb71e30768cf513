#!/bin/bash
# SPDX-License-Identifier: MIT
# Every option that a command's --help names is in the manual and in both completions, so that
# none of the three falls behind the program.
# Usage: docs_test.sh QVARC MANUAL COMPLETIONS_DIR
set -u
qvarc=$1 manual=$2 completions=$3
failures=0
for command in list test info scan extract pack refront mount; do
    # The options of the help's option lines: "  -j, --jobs N  ..." gives -j and --jobs.
    options=$("$qvarc" "$command" --help | grep -oE '^  +-[^ ]+(, -[^ ]+)*' |
        sed -E 's/^ +//; s/, /\n/g' | grep -E '^--?[[:alnum:]][[:alnum:]-]*$' | sort -u)
    [[ -n $options ]] || { echo "FAIL: $command --help names no option"; failures=$((failures + 1)); }
    for option in $options; do
        [[ $option == --help ]] && continue
        roff=${option//-/\\-}
        if ! grep -qF -- "$roff" "$manual"; then
            echo "FAIL: $command $option: not in the manual"
            failures=$((failures + 1))
        fi
        for file in qvarc.bash _qvarc; do
            if ! grep -qE -- "(^|[ \"'({|*,])$option([][ \"'=)|},]|$)" "$completions/$file"; then
                echo "FAIL: $command $option: not in $file"
                failures=$((failures + 1))
            fi
        done
    done
done
if ((failures != 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "every option of every command's --help is in the manual and the completions"
