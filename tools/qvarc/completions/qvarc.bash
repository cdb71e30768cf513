# SPDX-License-Identifier: MIT
# bash completion for qvarc
_qvarc() {
    local cur prev cmd
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "list test info extract pack refront --help --version" -- "$cur"))
        return
    fi
    cmd=${COMP_WORDS[1]}
    case $prev in
        -d|--directory) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -o|--output|--installer|--launcher) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --codepage) COMPREPLY=($(compgen -W "437 850 852 866 932 1250 1251 1252" -- "$cur")); return ;;
        --offset|--level|-j|--jobs|-x|--exclude) return ;;
    esac
    local opts="--help --offset --codepage"
    case $cmd in
        list) opts="$opts -h --human-readable --json" ;;
        test) opts="$opts -v --verbose -q --quiet" ;;
        info) opts="$opts --json" ;;
        extract) opts="$opts -d --directory -q --quiet -x --exclude --launcher-rules -L --lowercase -j --junk-paths -n --no-overwrite -f --force -p --pipe" ;;
        pack) opts="--help --codepage -o --output --installer --windows --launcher --stored --level -j --jobs --follow-links -q --quiet" ;;
        refront) opts="--help -o --output --launcher --win16" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _qvarc qvarc
