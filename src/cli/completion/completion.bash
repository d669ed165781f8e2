# bash completion V2 for @NAME@                                 -*- shell-script -*-

__@NAME@_debug()
{
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        echo "$*" >> "${BASH_COMP_DEBUG_FILE}"
    fi
}

# Without the bash-completion package there is no _get_comp_words_by_ref: this minimal
# version rebuilds the words from COMP_WORDS, putting back together what bash split at
# "=" and ":" (so that --flag=value stays one word), and sets cur, prev, words, cword.
__@NAME@_init_completion()
{
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref "$@" cur prev words cword
        return
    fi
    local line=${COMP_LINE-} i j=0 w blank glue=0 isbreak
    if [[ -n ${COMP_POINT-} ]]; then
        line=${line:0:COMP_POINT}
    fi
    words=()
    cword=0
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        blank=0
        if [[ $line == [[:blank:]]* ]]; then
            blank=1
            line=${line#"${line%%[![:blank:]]*}"}
        fi
        line=${line#"$w"}
        isbreak=0
        if [[ -n $w && -z ${w//[=:]/} ]]; then
            isbreak=1
        fi
        if ((i > 0 && j > 0 && blank == 0 && (isbreak == 1 || glue == 1))); then
            words[j]+=$w
        else
            if ((i > 0)); then
                j=$((j + 1))
            fi
            words[j]=$w
        fi
        glue=$isbreak
        if ((i == COMP_CWORD)); then
            cword=$j
        fi
    done
    cur=${words[cword]-}
    prev=""
    if ((cword > 0)); then
        prev=${words[cword-1]}
    fi
    return 0
}

# Asks the program for the completion choices and the directive: fills 'out' and
# 'directive'. The words go to the program as they are; nothing typed is evaluated.
__@NAME@_get_completion_results() {
    local requestComp

    requestComp=("${words[0]}" @REQ@ "${words[@]:1}")

    # An access token typed on the line must not show in the request's process
    # listing; its value never matters for completion.
    local i
    for ((i = 2; i < ${#requestComp[@]}; i++)); do
        case ${requestComp[i]} in
        --token=*) requestComp[i]="--token=x" ;;
        --token)
            if ((i + 1 < ${#requestComp[@]})); then
                requestComp[i+1]="x"
            fi
            ;;
        esac
    done
    __@NAME@_debug "Calling ${requestComp[*]}"

    # When completing a flag with an = (e.g., @NAME@ -n=<TAB>)
    # bash focuses on the part after the =, so we need to remove
    # the flag part from $cur
    if [[ ${cur} == -*=* ]]; then
        cur="${cur#*=}"
    fi

    out=$("${requestComp[@]}" 2>/dev/null)

    # Extract the directive integer at the very end of the output following a colon (:)
    directive=${out##*:}
    # Remove the directive
    out=${out%:*}
    if [[ ${directive} == "${out}" ]]; then
        # There is not directive specified
        directive=0
    fi
    __@NAME@_debug "The completion directive is: ${directive}"
    __@NAME@_debug "The completions are: ${out}"
}

__@NAME@_process_completion_results() {
    local shellCompDirectiveError=@ERROR@
    local shellCompDirectiveNoSpace=@NOSPACE@
    local shellCompDirectiveNoFileComp=@NOFILE@
    local shellCompDirectiveFilterFileExt=@FILEEXT@
    local shellCompDirectiveFilterDirs=@DIRS@
    local shellCompDirectiveKeepOrder=@KEEPORDER@

    if (((directive & shellCompDirectiveError) != 0)); then
        # Error code.  No completion.
        __@NAME@_debug "Received error from custom completion go code"
        return
    else
        if (((directive & shellCompDirectiveNoSpace) != 0)); then
            if [[ $(type -t compopt) == builtin ]]; then
                __@NAME@_debug "Activating no space"
                compopt -o nospace 2>/dev/null
            else
                __@NAME@_debug "No space directive not supported in this version of bash"
            fi
        fi
        if (((directive & shellCompDirectiveKeepOrder) != 0)); then
            if [[ $(type -t compopt) == builtin ]]; then
                # no sort isn't supported for bash less than < 4.4
                if [[ ${BASH_VERSINFO[0]} -lt 4 || ( ${BASH_VERSINFO[0]} -eq 4 && ${BASH_VERSINFO[1]} -lt 4 ) ]]; then
                    __@NAME@_debug "No sort directive not supported in this version of bash"
                else
                    __@NAME@_debug "Activating keep order"
                    compopt -o nosort 2>/dev/null
                fi
            else
                __@NAME@_debug "No sort directive not supported in this version of bash"
            fi
        fi
        if (((directive & shellCompDirectiveNoFileComp) != 0)); then
            if [[ $(type -t compopt) == builtin ]]; then
                __@NAME@_debug "Activating no file completion"
                compopt +o default 2>/dev/null
            else
                __@NAME@_debug "No file completion directive not supported in this version of bash"
            fi
        fi
    fi

    local completions=()
    local comp
    while IFS='' read -r comp; do
        completions+=("$comp")
    done <<<"${out}"

    if (((directive & shellCompDirectiveFilterFileExt) != 0)); then
        # File extension filtering
        local fullFilter="" filter
        for filter in ${completions[*]}; do
            fullFilter+="$filter|"
        done
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir "$fullFilter"
        else
            local name
            while IFS='' read -r name; do
                COMPREPLY+=("$name")
            done < <(compgen -f -- "$cur")
        fi
    elif (((directive & shellCompDirectiveFilterDirs) != 0)); then
        # File completion for directories only
        local subdir
        subdir=${completions[0]}
        if [[ -n $subdir ]]; then
            __@NAME@_debug "Listing directories in $subdir"
            pushd "$subdir" >/dev/null 2>&1 || return
        fi
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir -d
        else
            local name
            while IFS='' read -r name; do
                COMPREPLY+=("$name")
            done < <(compgen -d -- "$cur")
        fi
        if [[ -n $subdir ]]; then
            popd >/dev/null 2>&1 || return
        fi
    else
        __@NAME@_handle_completion_types
    fi

    __@NAME@_handle_special_char "$cur" :
    __@NAME@_handle_special_char "$cur" =
}

__@NAME@_handle_completion_types() {
    __@NAME@_debug "__@NAME@_handle_completion_types: COMP_TYPE is ${COMP_TYPE-}"

    case ${COMP_TYPE-} in
    37|42)
        # Type: menu-complete/menu-complete-backward and insert-completions
        # If the user requested inserting one completion at a time, or all
        # completions at once on the command-line we must remove the descriptions.
        local tab=$'\t' comp
        while IFS='' read -r comp; do
            [[ -z $comp ]] && continue
            # Strip any description
            comp=${comp%%$tab*}
            # Only consider the completions that match
            if [[ $comp == "$cur"* ]]; then
                COMPREPLY+=("$comp")
            fi
        done < <(printf "%s\n" "${completions[@]}")
        ;;

    *)
        # Type: complete (normal completion)
        __@NAME@_handle_standard_completion_case
        ;;
    esac
}

__@NAME@_handle_standard_completion_case() {
    local tab=$'\t' comp

    # Short circuit to optimize if we don't have descriptions
    if [[ "${completions[*]}" != *$tab* ]]; then
        local c
        for c in "${completions[@]}"; do
            [[ -n $c && $c == "$cur"* ]] && COMPREPLY+=("$c")
        done
        return 0
    fi

    local longest=0
    local compline
    # Look for the longest completion so that we can format things nicely
    while IFS='' read -r compline; do
        [[ -z $compline ]] && continue
        # Strip any description before checking the length
        comp=${compline%%$tab*}
        # Only consider the completions that match
        [[ $comp == "$cur"* ]] || continue
        COMPREPLY+=("$compline")
        if ((${#comp}>longest)); then
            longest=${#comp}
        fi
    done < <(printf "%s\n" "${completions[@]}")

    # If there is a single completion left, remove the description text
    if ((${#COMPREPLY[*]} == 1)); then
        __@NAME@_debug "COMPREPLY[0]: ${COMPREPLY[0]}"
        comp="${COMPREPLY[0]%%$tab*}"
        __@NAME@_debug "Removed description from single completion, which is now: ${comp}"
        COMPREPLY[0]=$comp
    else # Format the descriptions
        __@NAME@_format_comp_descriptions $longest
    fi
}

__@NAME@_handle_special_char()
{
    local comp="$1"
    local char=$2
    if [[ "$comp" == *${char}* && "$COMP_WORDBREAKS" == *${char}* ]]; then
        local word=${comp%"${comp##*${char}}"}
        local idx=${#COMPREPLY[*]}
        while ((--idx >= 0)); do
            COMPREPLY[idx]=${COMPREPLY[idx]#"$word"}
        done
    fi
}

__@NAME@_format_comp_descriptions()
{
    local tab=$'\t'
    local comp desc maxdesclength
    local longest=$1
    local columns=${COLUMNS:-80}

    local i ci
    for ci in ${!COMPREPLY[*]}; do
        comp=${COMPREPLY[ci]}
        # Properly format the description string which follows a tab character if there is one
        if [[ "$comp" == *$tab* ]]; then
            __@NAME@_debug "Original comp: $comp"
            desc=${comp#*$tab}
            comp=${comp%%$tab*}

            # $COLUMNS stores the current shell width.
            # Remove an extra 4 because we add 2 spaces and 2 parentheses.
            maxdesclength=$(( columns - longest - 4 ))

            # Make sure we can fit a description of at least 8 characters
            # if we are to align the descriptions.
            if ((maxdesclength > 8)); then
                # Add the proper number of spaces to align the descriptions
                for ((i = ${#comp} ; i < longest ; i++)); do
                    comp+=" "
                done
            else
                # Don't pad the descriptions so we can fit more text after the completion
                maxdesclength=$(( columns - ${#comp} - 4 ))
            fi

            # If there is enough space for any description text,
            # truncate the descriptions that are too long for the shell width
            if ((maxdesclength > 0)); then
                if ((${#desc} > maxdesclength)); then
                    desc=${desc:0:$(( maxdesclength - 1 ))}
                    desc+="…"
                fi
                comp+="  ($desc)"
            fi
            COMPREPLY[ci]=$comp
            __@NAME@_debug "Final comp: $comp"
        fi
    done
}

__start_@NAME@()
{
    local cur prev words cword split

    COMPREPLY=()

    # Call _init_completion from the bash-completion package
    # to prepare the arguments properly
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n =: || return
    else
        __@NAME@_init_completion -n =: || return
    fi

    __@NAME@_debug
    __@NAME@_debug "========= starting completion logic =========="
    __@NAME@_debug "cur is ${cur}, words[*] is ${words[*]}, #words[@] is ${#words[@]}, cword is $cword"

    # The user could have moved the cursor backwards on the command-line.
    # We need to trigger completion from the $cword location, so we need
    # to truncate the command-line ($words) up to the $cword location.
    words=("${words[@]:0:$cword+1}")
    __@NAME@_debug "Truncated words[*]: ${words[*]},"

    local out directive
    __@NAME@_get_completion_results
    __@NAME@_process_completion_results
}

if [[ $(type -t compopt) = "builtin" ]]; then
    complete -o default -F __start_@NAME@ @NAME@
else
    complete -o default -o nospace -F __start_@NAME@ @NAME@
fi

# ex: ts=4 sw=4 et filetype=sh
