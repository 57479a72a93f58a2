# bash completion for tarnwick                                           -*- shell-script -*-

_tarnwick()
{
    local cur prev words cword
    _init_completion || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            convert | list | help)
                command=${words[i]}
                break
                ;;
        esac
    done

    case $command in
        "")
            COMPREPLY=($(compgen -W 'convert list help --help --version' -- "$cur"))
            ;;
        help)
            ((cword == i + 1)) && COMPREPLY=($(compgen -W 'convert list' -- "$cur"))
            ;;
        convert)
            case $prev in
                -o | --output | --search | --log)
                    _filedir -d
                    return
                    ;;
                --period)
                    # The names hold spaces: one word per line, and bash quotes them as it
                    # quotes file names.
                    local IFS=$'\n' typed=$cur
                    [[ $typed == [\"\']* ]] && typed=${typed:1}
                    COMPREPLY=($(compgen -W $'All Time\nLast 1 week Items\nLast 2 week Items
Last 3 week Items\nLast 1 month Items\nLast 3 month Items\nLast 6 month Items
Last 9 month Items\nLast 1 Year Items\nLast 2 Year Items\nLast 3 Year Items' -- "$typed"))
                    compopt -o filenames 2>/dev/null
                    return
                    ;;
                --range | --threads | --codepage | --connections)
                    return
                    ;;
                --password-file | --oauth-token-file | --cafile)
                    _filedir
                    return
                    ;;
                --format)
                    COMPREPLY=($(compgen -W 'eml mbox maildir maildir-utf8' -- "$cur"))
                    return
                    ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '-o --output --search --period --range --log --threads
                    --codepage --recover --format --skip-duplicates --resume --json --password-file
                    --oauth-token-file --cafile --connections --allow-plaintext-loopback --help' -- "$cur"))
            else
                _filedir '@([Pp][Ss][Tt]|[Oo][Ss][Tt])'
            fi
            ;;
        list)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--items --json --help' -- "$cur"))
            else
                _filedir '@([Pp][Ss][Tt]|[Oo][Ss][Tt])'
            fi
            ;;
    esac
} &&
    complete -F _tarnwick tarnwick

# ex: filetype=sh
