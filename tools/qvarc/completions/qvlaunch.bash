# SPDX-License-Identifier: MIT
# bash completion for qvlaunch: its options first, then the installer to run and its arguments.
# Replies are one name a line, so that names with blanks stay whole.
_qvlaunch() {
    local cur line k
    cur=${COMP_WORDS[COMP_CWORD]}
    # The word as the shell will pass it (nothing run): a leading quote and backslashes off.
    [[ $cur == [\"\']* ]] && cur=${cur:1}
    cur=$(sed 's/\\\(.\)/\1/g' <<<"$cur")
    COMPREPLY=()
    # Once a PROGRAM (or "--") is given, what follows are its arguments: files.
    for ((k = 1; k < COMP_CWORD; k++)); do
        if [[ ${COMP_WORDS[k]} != -* || ${COMP_WORDS[k]} == -- ]]; then
            while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -- "$cur")
            return
        fi
    done
    if [[ $cur == -* ]]; then
        while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -W "--wait --status --dry-run --help --version --" -- "$cur")
        return
    fi
    # The installer: folders to walk into and programs of Windows and DOS.
    while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -d -- "$cur")
    while IFS= read -r line; do
        [[ ${line,,} == *.exe ]] && COMPREPLY+=("$line")
    done < <(compgen -f -- "$cur")
}
complete -o filenames -F _qvlaunch qvlaunch
