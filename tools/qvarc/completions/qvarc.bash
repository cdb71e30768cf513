# SPDX-License-Identifier: MIT
# bash completion for qvarc. Every reply is one name a line, so that names with blanks stay
# whole; complete -o filenames quotes them as they are inserted.

# The word as the shell will pass it: backslash escapes and quotes taken off, nothing run.
_qvarc_dequote() {
    local word=$1 out= quote= c i
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ -n $quote ]]; then
            if [[ $c == "$quote" ]]; then quote=; else out+=$c; fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == '\' ]]; then
            ((i++))
            out+=${word:i:1}
        else
            out+=$c
        fi
    done
    printf '%s' "$out"
}

# COMPREPLY from the lines on standard input, one reply a line.
_qvarc_reply() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done
}

_qvarc() {
    local cur prev cmd want
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    want=$(_qvarc_dequote "$cur")
    if [[ $COMP_CWORD -eq 1 ]]; then
        _qvarc_reply < <(compgen -W "list l test t info i scan extract x pack refront mount --help --version" -- "$cur")
        return
    fi
    cmd=${COMP_WORDS[1]}
    case $cmd in
        l) cmd=list ;;
        t) cmd=test ;;
        i) cmd=info ;;
        x) cmd=extract ;;
    esac
    case $prev in
        -d|--directory|-C) _qvarc_reply < <(compgen -d -- "$want"); return ;;
        -o|--output|--installer|--launcher|-T|--files-from|--manifest|--front|--trailing)
            _qvarc_reply < <(compgen -f -- "$want"); return ;;
        --codepage)
            # pack stores the names in a page of its user's choosing: no auto there.
            local auto=auto
            [[ $cmd == pack ]] && auto=
            _qvarc_reply < <(compgen -W "$auto 437 737 775 850 852 855 857 860 861 862 863 864 865 866 869 874 932 936 949 950 1250 1251 1252 1253 1254 1255 1256 1257 1258 cp866 IBM866 SHIFT_JIS GBK BIG5 KOI8-R" -- "$cur"); return ;;
        --collisions) _qvarc_reply < <(compgen -W "overwrite keep rename ask" -- "$cur"); return ;;
        --progress) _qvarc_reply < <(compgen -W "auto always never" -- "$cur"); return ;;
        --hash) _qvarc_reply < <(compgen -W "sha256 sha1 md5 crc32" -- "$cur"); return ;;
        --offset) _qvarc_reply < <(compgen -W "auto 0 8480" -- "$cur"); return ;;
        --level|--jobs|-x|--exclude|--strip-components|--date) COMPREPLY=(); return ;;
        -j) [[ $cmd != extract ]] && { COMPREPLY=(); return; } ;;  # extract's -j: --junk-paths
    esac
    local opts="--help --offset --codepage"
    case $cmd in
        list) opts="$opts -h --human-readable --hash --json --json-lines -1 --names-only -j --jobs" ;;
        test) opts="$opts -v --verbose -q --quiet --progress -j --jobs --hash --manifest --json --json-lines" ;;
        info) opts="$opts --json --json-lines" ;;
        scan) opts="$opts -j --jobs --deep --json --json-lines" ;;
        extract) opts="$opts -d --directory -q --quiet -x --exclude --launcher-rules -L --lowercase -j --junk-paths --strip-components --into-folders --collisions -n --no-overwrite -f --force --progress -p --pipe --keep-broken --front --trailing --jobs" ;;
        pack) opts="--help --codepage -o --output --installer --windows --launcher --stored --level -j --jobs -C --directory --exclude -T --files-from --keep-going --date --follow-links -q --quiet --progress" ;;
        refront) opts="--help -o --output --launcher --win16 --offset" ;;
        mount) opts="$opts -f" ;;
    esac
    if [[ $cur == -* ]]; then
        _qvarc_reply < <(compgen -W "$opts" -- "$cur")
        return
    fi
    # For extract, after its first archive: the members of that archive (as patterns, "/"
    # between folders), and files for more archives.
    if [[ $cmd == extract ]]; then
        local k archive= word
        for ((k = 2; k < COMP_CWORD; k++)); do
            word=${COMP_WORDS[k]}
            case $word in
                -d|--directory|-x|--exclude|--offset|--codepage|--collisions|--progress|--strip-components|--front|--trailing|--jobs)
                    ((k++)); continue ;;
                -*) continue ;;
            esac
            archive=$(_qvarc_dequote "$word")
            break
        done
        if [[ -n $archive && -f $archive ]]; then
            local member reply
            local -A offered=()
            _qvarc_reply < <(compgen -f -- "$want")
            for reply in "${COMPREPLY[@]}"; do offered[$reply]=1; done
            while IFS= read -r member; do
                member=${member//\\//}
                if [[ $member == "$want"* && -z ${offered[$member]-} ]]; then
                    offered[$member]=1
                    COMPREPLY+=("$member")
                fi
            done < <(command qvarc list -1 -- "$archive" 2>/dev/null)
            return
        fi
    fi
    _qvarc_reply < <(compgen -f -- "$want")
}
complete -o filenames -F _qvarc qvarc
