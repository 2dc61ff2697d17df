# bash completion for vardel-agent                         -*- shell-script -*-
# The agent takes flags only: complete their names, and nothing for their
# values (a URL, a token, a name) or for positional arguments.

_vardel_agent() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "--" ends the flags: what follows would be positional.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && return 0
    done

    # bash splits "--server=value" into "--server", "=" and "value".
    [[ $cur == = || $prev == = ]] && return 0
    case $prev in
        --server | --token | --app-name) return 0 ;;
    esac

    if [[ -z $cur || $cur == -* ]]; then
        local flag
        for flag in --app-name --help --server --token --version -h -v; do
            [[ $flag == "$cur"* ]] && COMPREPLY+=("$flag")
        done
    fi
    return 0
}
complete -F _vardel_agent vardel-agent
