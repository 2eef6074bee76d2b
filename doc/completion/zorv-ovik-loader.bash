# bash completion for zorv-ovik-loader                       -*- shell-script -*-

# The tool's options. A unit test compares these lists with the tool's
# option table: a long option added to the tool goes into one of the two
# long lists here (and into the manual page).
_zorv_ovik_loader_short_flags="-h -c -r -l"
_zorv_ovik_loader_short_values="-p -b -f -m -t -a -v"
_zorv_ovik_loader_long_flags="--help --version --scan --list-ports --trace-all --force --info --read-back --skip-same --confirm-boot --jump --erase --yes --dry-run --json --watch"
_zorv_ovik_loader_long_values="--wait --boards --jobs --log-dir --trace --report --image-check --read --read-raw --compare --erase-len --reset --reset-ms --after-reset --block-size --ledger --ledger-check --count"

_zorv_ovik_loader()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    local -a found=()
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # A value joined to a long option with "=": bash splits the word there,
    # so the option stands one word further back.
    if [[ $cur == "=" && $prev == --* ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()

    case $prev in
        -m)
            mapfile -t found < <(compgen -W "udp audio uart" -- "$cur")
            ;;
        -t)
            mapfile -t found < <(compgen -W "sai i2s" -- "$cur")
            ;;
        -b)
            mapfile -t found < <(compgen -W "9600 19200 38400 57600 115200 230400 460800 921600 1000000 2000000" -- "$cur")
            ;;
        -p)
            # The ports the tool itself lists (names and stable by-id names,
            # without the empty UART slots), or "udp" for a broadcast.
            local -a ports=()
            local dev
            mapfile -t ports < <("${COMP_WORDS[0]}" --list-ports 2>/dev/null |
                                  cut -f1,7 | tr '\t' '\n' | grep -v '^-$')
            # And each USB port by what it is: its serial number, its socket.
            mapfile -t -O "${#ports[@]}" ports < <("${COMP_WORDS[0]}" --list-ports 2>/dev/null |
                                  awk -F'\t' '$6 != "-" { print "usb:" $6 } $8 != "-" { print "usb-port:" $8 }')
            if [[ ${#ports[@]} -eq 0 ]]; then
                for dev in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
                    [[ -e $dev ]] && ports+=("$dev")
                done
            fi
            mapfile -t found < <(compgen -W "udp ${ports[*]}" -- "$cur")
            ;;
        -a | -v | --image-check | --read-raw | --erase-len)
            ;;
        --reset | --after-reset)
            mapfile -t found < <(compgen -W 'dtr rts dtr-rts !dtr !rts !dtr-rts' -- "$cur")
            ;;
        --reset-ms)
            mapfile -t found < <(compgen -W "50 100 250" -- "$cur")
            ;;
        --wait)
            mapfile -t found < <(compgen -W "300 1000 3000" -- "$cur")
            ;;
        --jobs)
            mapfile -t found < <(compgen -W "1 2 4 8 16" -- "$cur")
            ;;
        --count)
            mapfile -t found < <(compgen -W "1 10 100" -- "$cur")
            ;;
        --log-dir)
            compopt -o filenames 2>/dev/null
            mapfile -t found < <(compgen -d -- "$cur")
            ;;
        --boards)
            # The list's last item: "scan" or a serial adapter present now;
            # the items before it stay as typed.
            local head="" item=$cur dev
            local -a words=(scan)
            if [[ $cur == *,* ]]; then
                head=${cur%,*},
                item=${cur##*,}
            fi
            for dev in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*; do
                [[ -e $dev ]] && words+=("$dev")
            done
            compopt -o nospace 2>/dev/null
            mapfile -t found < <(compgen -W "${words[*]}" -P "$head" -- "$item")
            ;;
        *)
            if [[ -n $prev && " $_zorv_ovik_loader_short_values $_zorv_ovik_loader_long_values " == *" $prev "* ]]; then
                # -f and any other option with a value: a file name.
                compopt -o filenames 2>/dev/null
                mapfile -t found < <(compgen -f -- "$cur")
            elif [[ -z $cur || $cur == -* ]]; then
                # Words that are not options are ignored: offer the options.
                mapfile -t found < <(compgen -W "$_zorv_ovik_loader_long_flags $_zorv_ovik_loader_long_values \
                                                 $_zorv_ovik_loader_short_flags $_zorv_ovik_loader_short_values" -- "$cur")
            else
                compopt -o filenames 2>/dev/null
                mapfile -t found < <(compgen -f -- "$cur")
            fi
            ;;
    esac
    COMPREPLY=("${found[@]}")
}

complete -F _zorv_ovik_loader zorv-ovik-loader
