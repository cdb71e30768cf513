# SPDX-License-Identifier: MIT
# bash completion for qvarc
_qvarc() {
    local cur prev cmd
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "list test info scan extract pack refront --help --version" -- "$cur"))
        return
    fi
    cmd=${COMP_WORDS[1]}
    case $prev in
        -d|--directory) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        -o|--output|--installer|--launcher) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --codepage) COMPREPLY=($(compgen -W "auto 437 737 775 850 852 855 857 860 861 862 863 864 865 866 869 874 932 936 949 950 1250 1251 1252 1253 1254 1255 1256 1257 1258 cp866 IBM866 SHIFT_JIS GBK BIG5 KOI8-R" -- "$cur")); return ;;
        --hash) COMPREPLY=($(compgen -W "sha256 sha1 md5 crc32" -- "$cur")); return ;;
        --manifest|--front|--trailing) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --offset) COMPREPLY=($(compgen -W "auto 0 8480" -- "$cur")); return ;;
        --level|-j|--jobs|-x|--exclude) return ;;
    esac
    local opts="--help --offset --codepage"
    case $cmd in
        list) opts="$opts -h --human-readable --hash --json --json-lines" ;;
        test) opts="$opts -v --verbose -q --quiet --hash --manifest --json --json-lines" ;;
        info) opts="$opts --json --json-lines" ;;
        scan) opts="$opts -j --jobs --deep --json --json-lines" ;;
        extract) opts="$opts -d --directory -q --quiet -x --exclude --launcher-rules -L --lowercase -j --junk-paths -n --no-overwrite -f --force -p --pipe --keep-broken --front --trailing" ;;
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
