#include "cli/scripts.h"

#include <string_view>

namespace cli {

namespace {

// Fills @NAME@ (the program), @VAR@ (the program as an identifier), @REQ@ (the request
// command) and the directive bits into a script template.
std::string fill(std::string_view tmpl, const std::string& name, const std::string& requestCmd) {
  std::string var = name;
  for (char& c : var) {
    if (c == '-' || c == ':' || c == '.') c = '_';
  }
  struct Sub {
    std::string_view key;
    std::string value;
  };
  const Sub subs[] = {{"@NAME@", name},     {"@VAR@", var},       {"@REQ@", requestCmd},
                      {"@ERROR@", "1"},     {"@NOSPACE@", "2"},   {"@NOFILE@", "4"},
                      {"@FILEEXT@", "8"},   {"@DIRS@", "16"},     {"@KEEPORDER@", "32"}};
  std::string out;
  out.reserve(tmpl.size() + 1024);
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '@') {
      for (const Sub& s : subs) {
        if (tmpl.substr(i, s.key.size()) == s.key) {
          out += s.value;
          i += s.key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

constexpr std::string_view kBash = R"SCRIPT(# bash completion V2 for @NAME@                                 -*- shell-script -*-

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
)SCRIPT";

constexpr std::string_view kZsh = R"SCRIPT(#compdef @NAME@
compdef _@NAME@ @NAME@

# zsh completion for @NAME@                                -*- shell-script -*-

__@NAME@_debug()
{
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n ${file} ]]; then
        echo "$*" >> "${file}"
    fi
}

_@NAME@()
{
    local shellCompDirectiveError=@ERROR@
    local shellCompDirectiveNoSpace=@NOSPACE@
    local shellCompDirectiveNoFileComp=@NOFILE@
    local shellCompDirectiveFilterFileExt=@FILEEXT@
    local shellCompDirectiveFilterDirs=@DIRS@
    local shellCompDirectiveKeepOrder=@KEEPORDER@

    local lastParam lastChar flagPrefix out directive comp lastComp noSpace keepOrder
    local -a completions requestComp

    __@NAME@_debug "\n========= starting completion logic =========="
    __@NAME@_debug "CURRENT: ${CURRENT}, words[*]: ${words[*]}"

    # The user could have moved the cursor backwards on the command-line.
    # We need to trigger completion from the $CURRENT location, so we need
    # to truncate the command-line ($words) up to the $CURRENT location.
    words=("${(@)words[1,CURRENT]}")
    __@NAME@_debug "Truncated words[*]: ${words[*]},"

    lastParam=${words[-1]}
    lastChar=${lastParam[-1]}
    __@NAME@_debug "lastParam: ${lastParam}, lastChar: ${lastChar}"

    # For zsh, when completing a flag with an = (e.g., @NAME@ -n=<TAB>)
    # completions must be prefixed with the flag
    setopt local_options BASH_REMATCH
    if [[ "${lastParam}" =~ '-.*=' ]]; then
        # We are dealing with a flag with an =
        flagPrefix="-P ${BASH_REMATCH}"
    fi

    # The words go to the program with one level of quoting removed, and are never
    # evaluated.
    requestComp=("${(Q)words[1]}" @REQ@ "${(@Q)words[2,-1]}")

    # An access token typed on the line must not show in the request's process
    # listing; its value never matters for completion.
    local i
    for (( i = 3; i <= ${#requestComp}; i++ )); do
        case ${requestComp[i]} in
        --token=*) requestComp[i]="--token=x" ;;
        --token) if (( i < ${#requestComp} )); then requestComp[i+1]="x"; fi ;;
        esac
    done
    __@NAME@_debug "About to call: ${requestComp[*]}"
    out=$("${(@)requestComp}" 2>/dev/null)
    __@NAME@_debug "completion output: ${out}"

    # Extract the directive integer following a : from the last line
    local lastLine
    while IFS='\n' read -r line; do
        lastLine=${line}
    done < <(printf "%s\n" "${out[@]}")
    __@NAME@_debug "last line: ${lastLine}"

    if [ "${lastLine[1]}" = : ]; then
        directive=${lastLine[2,-1]}
        # Remove the directive including the : and the newline
        local suffix
        (( suffix=${#lastLine}+2))
        out=${out[1,-$suffix]}
    else
        # There is no directive specified.  Leave $out as is.
        __@NAME@_debug "No directive found.  Setting do default"
        directive=0
    fi

    __@NAME@_debug "directive: ${directive}"
    __@NAME@_debug "completions: ${out}"
    __@NAME@_debug "flagPrefix: ${flagPrefix}"

    if [ $((directive & shellCompDirectiveError)) -ne 0 ]; then
        __@NAME@_debug "Completion received error. Ignoring completions."
        return
    fi

    while IFS='\n' read -r comp; do
        if [ -n "$comp" ]; then
            # If requested, completions are returned with a description.
            # The description is preceded by a TAB character.
            # For zsh's _describe, we need to use a : instead of a TAB.
            # We first need to escape any : as part of the completion itself.
            comp=${comp//:/\\:}

            local tab="$(printf '\t')"
            comp=${comp//$tab/:}

            __@NAME@_debug "Adding completion: ${comp}"
            completions+=${comp}
            lastComp=$comp
        fi
    done < <(printf "%s\n" "${out[@]}")

    if [ $((directive & shellCompDirectiveNoSpace)) -ne 0 ]; then
        __@NAME@_debug "Activating nospace."
        noSpace="-S ''"
    fi

    if [ $((directive & shellCompDirectiveKeepOrder)) -ne 0 ]; then
        __@NAME@_debug "Activating keep order."
        keepOrder="-V"
    fi

    if [ $((directive & shellCompDirectiveFilterFileExt)) -ne 0 ]; then
        # File extension filtering
        local filteringCmd
        filteringCmd='_files'
        for filter in ${completions[@]}; do
            if [ ${filter[1]} != '*' ]; then
                # zsh requires a glob pattern to do file filtering
                filter="\*.$filter"
            fi
            filteringCmd+=" -g $filter"
        done
        filteringCmd+=" ${flagPrefix}"

        __@NAME@_debug "File filtering command: $filteringCmd"
        _arguments '*:filename:'"$filteringCmd"
    elif [ $((directive & shellCompDirectiveFilterDirs)) -ne 0 ]; then
        # File completion for directories only
        local subdir
        subdir="${completions[1]}"
        if [ -n "$subdir" ]; then
            __@NAME@_debug "Listing directories in $subdir"
            pushd "${subdir}" >/dev/null 2>&1
        else
            __@NAME@_debug "Listing directories in ."
        fi

        local result
        _arguments '*:dirname:_files -/'" ${flagPrefix}"
        result=$?
        if [ -n "$subdir" ]; then
            popd >/dev/null 2>&1
        fi
        return $result
    else
        __@NAME@_debug "Calling _describe"
        if eval _describe $keepOrder "completions" completions $flagPrefix $noSpace; then
            __@NAME@_debug "_describe found some completions"

            # Return the success of having called _describe
            return 0
        else
            __@NAME@_debug "_describe did not find completions."
            __@NAME@_debug "Checking if we should do file completion."
            if [ $((directive & shellCompDirectiveNoFileComp)) -ne 0 ]; then
                __@NAME@_debug "deactivating file completion"

                # We must return an error code here to let zsh know that there were no
                # completions found by _describe; this is what will trigger other
                # matching algorithms to attempt to find completions.
                # For example zsh can match letters in the middle of words.
                return 1
            else
                # Perform file completion
                __@NAME@_debug "Activating file completion"

                # We must return the result of this command, so it must be the
                # last command, or else we must store its result to return it.
                _arguments '*:filename:_files'" ${flagPrefix}"
            fi
        fi
    fi
}

# don't run the completion function when being source-ed or eval-ed
if [ "$funcstack[1]" = "_@NAME@" ]; then
    _@NAME@
fi
)SCRIPT";

constexpr std::string_view kFish = R"SCRIPT(# fish completion for @NAME@                               -*- shell-script -*-

function __@NAME@_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >> $file
    end
end

function __@NAME@_perform_completion
    __@NAME@_debug "Starting __@NAME@_perform_completion"

    # Extract all args except the last one
    set -l args (commandline -opc)
    # Extract the last arg
    set -l lastArg (commandline -ct)

    __@NAME@_debug "args: $args"
    __@NAME@_debug "last arg: $lastArg"

    # The words go to the program as they are; nothing typed is evaluated. An access
    # token typed on the line must not show in the request's process listing.
    set -l request $args[2..-1] "$lastArg"
    for i in (seq (count $request))
        switch $request[$i]
            case '--token=*'
                set request[$i] '--token=x'
            case '--token'
                if test $i -lt (count $request)
                    set request[(math $i + 1)] x
                end
        end
    end
    set -l results ($args[1] @REQ@ $request 2> /dev/null)

    # Some programs may output extra empty lines after the directive.
    # Let's ignore them or else it will break completion.
    for line in $results[-1..1]
        if test (string trim -- $line) = ""
            # Found an empty line, remove it
            set results $results[1..-2]
        else
            # Found non-empty line, we have our proper output
            break
        end
    end

    set -l comps $results[1..-2]
    set -l directiveLine $results[-1]

    # For Fish, when completing a flag with an = (e.g., <program> -n=<TAB>)
    # completions must be prefixed with the flag
    set -l flagPrefix (string match -r -- '-.*=' "$lastArg")

    __@NAME@_debug "Comps: $comps"
    __@NAME@_debug "DirectiveLine: $directiveLine"
    __@NAME@_debug "flagPrefix: $flagPrefix"

    for comp in $comps
        printf "%s%s\n" "$flagPrefix" "$comp"
    end

    printf "%s\n" "$directiveLine"
end

# This function does two things:
# - Obtain the completions and store them in the global __@VAR@_comp_results
# - Return false if file completion should be performed
function __@NAME@_prepare_completions
    __@NAME@_debug ""
    __@NAME@_debug "========= starting completion logic =========="

    # Start fresh
    set --erase __@VAR@_comp_results

    set -l results (__@NAME@_perform_completion)
    __@NAME@_debug "Completion results: $results"

    if test -z "$results"
        __@NAME@_debug "No completion, probably due to a failure"
        # Might as well do file completion, in case it helps
        return 1
    end

    set -l directive (string sub --start 2 $results[-1])
    set --global __@VAR@_comp_results $results[1..-2]

    __@NAME@_debug "Completions are: $__@VAR@_comp_results"
    __@NAME@_debug "Directive is: $directive"

    set -l shellCompDirectiveError @ERROR@
    set -l shellCompDirectiveNoSpace @NOSPACE@
    set -l shellCompDirectiveNoFileComp @NOFILE@
    set -l shellCompDirectiveFilterFileExt @FILEEXT@
    set -l shellCompDirectiveFilterDirs @DIRS@

    if test -z "$directive"
        set directive 0
    end

    set -l compErr (math (math --scale 0 $directive / $shellCompDirectiveError) % 2)
    if test $compErr -eq 1
        __@NAME@_debug "Received error directive: aborting."
        # Might as well do file completion, in case it helps
        return 1
    end

    set -l filefilter (math (math --scale 0 $directive / $shellCompDirectiveFilterFileExt) % 2)
    set -l dirfilter (math (math --scale 0 $directive / $shellCompDirectiveFilterDirs) % 2)
    if test $filefilter -eq 1; or test $dirfilter -eq 1
        __@NAME@_debug "File extension filtering or directory filtering not supported"
        # Do full file completion instead
        return 1
    end

    set -l nospace (math (math --scale 0 $directive / $shellCompDirectiveNoSpace) % 2)
    set -l nofiles (math (math --scale 0 $directive / $shellCompDirectiveNoFileComp) % 2)

    __@NAME@_debug "nospace: $nospace, nofiles: $nofiles"

    # If we want to prevent a space, or if file completion is NOT disabled,
    # we need to count the number of valid completions.
    # To do so, we will filter on prefix as the completions we have received
    # may not already be filtered so as to allow fish to match on different
    # criteria than the prefix.
    if test $nospace -ne 0; or test $nofiles -eq 0
        set -l prefix (commandline -t | string escape --style=regex)
        __@NAME@_debug "prefix: $prefix"

        set -l completions (string match -r -- "^$prefix.*" $__@VAR@_comp_results)
        set --global __@VAR@_comp_results $completions
        __@NAME@_debug "Filtered completions are: $__@VAR@_comp_results"

        # Important not to quote the variable for count to work
        set -l numComps (count $__@VAR@_comp_results)
        __@NAME@_debug "numComps: $numComps"

        if test $numComps -eq 1; and test $nospace -ne 0
            # We must first split on \t to get rid of the descriptions to be
            # able to check what the actual completion will be.
            # We don't need descriptions anyway since there is only a single
            # real completion which the shell will expand immediately.
            set -l split (string split --max 1 \t $__@VAR@_comp_results[1])

            # Fish won't add a space if the completion ends with any
            # of the following characters: @=/:.,
            set -l lastChar (string sub -s -1 -- $split)
            if not string match -r -q "[@=/:.,]" -- "$lastChar"
                # In other cases, to support the "nospace" directive we trick the shell
                # by outputting an extra, longer completion.
                __@NAME@_debug "Adding second completion to perform nospace directive"
                set --global __@VAR@_comp_results $split[1] $split[1].
                __@NAME@_debug "Completions are now: $__@VAR@_comp_results"
            end
        end

        if test $numComps -eq 0; and test $nofiles -eq 0
            # To be consistent with bash and zsh, we only trigger file
            # completion when there are no other completions
            __@NAME@_debug "Requesting file completion"
            return 1
        end
    end

    return 0
end

# Since Fish completions are only loaded once the user triggers them, we trigger them ourselves
# so we can properly delete any completions provided by another script.
# Only do this if the program can be found, or else fish may print some errors; besides,
# the existing completions will only be loaded if the program can be found.
if type -q "@NAME@"
    # The space after the program name is essential to trigger completion for the program
    # and not completion of the program name itself.
    # Also, we use '> /dev/null 2>&1' since '&>' is not supported in older versions of fish.
    complete --do-complete "@NAME@ " > /dev/null 2>&1
end

# Remove any pre-existing completions for the program since we will be handling all of them.
complete -c @NAME@ -e

# The call to __@NAME@_prepare_completions will setup __@VAR@_comp_results
# which provides the program's completion choices.
complete -c @NAME@ -n '__@NAME@_prepare_completions' -f -a '$__@VAR@_comp_results'
)SCRIPT";

constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for @NAME@                         -*- shell-script -*-

function __@NAME@_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

filter __@NAME@_escapeStringWithSpecialChars {
    $_ -replace '\s|#|@|\$|;|,|''|\{|\}|\(|\)|"|`|\||<|>|&','`$&'
}

[scriptblock]${__@VAR@CompleterBlock} = {
    param(
            $WordToComplete,
            $CommandAst,
            $CursorPosition
        )

    __@NAME@_debug ""
    __@NAME@_debug "========= starting completion logic =========="
    __@NAME@_debug "WordToComplete: $WordToComplete CursorPosition: $CursorPosition"

    $ShellCompDirectiveError=@ERROR@
    $ShellCompDirectiveNoSpace=@NOSPACE@
    $ShellCompDirectiveNoFileComp=@NOFILE@
    $ShellCompDirectiveFilterFileExt=@FILEEXT@
    $ShellCompDirectiveFilterDirs=@DIRS@
    $ShellCompDirectiveKeepOrder=@KEEPORDER@

    # The words before the cursor, as typed. They go to the program as arguments and
    # are never evaluated.
    $Elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition })
    $Program = $Elements[0].Extent.Text
    $Arguments = @($Elements | Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })

    # we cannot use $WordToComplete because it
    # has the wrong values if the cursor was moved
    # so use the last argument
    if ($WordToComplete -ne "" -and $Arguments.Count -gt 0) {
        $WordToComplete = $Arguments[-1]
    } else {
        # The last word is complete (a blank follows it): ask about a new, empty one.
        $Arguments += ''
    }
    __@NAME@_debug "New WordToComplete: $WordToComplete"

    # Check for flag with equal sign
    $IsEqualFlag = ($WordToComplete -Like "--*=*" )
    if ( $IsEqualFlag ) {
        __@NAME@_debug "Completing equal sign flag"
        # Remove the flag part
        $Flag,$WordToComplete = $WordToComplete.Split("=",2)
    }

    # PowerShell before 7.3 drops empty arguments to native programs unless quoted.
    if ($PSVersionTable.PsVersion -lt [version]'7.3.0') {
        $Arguments = @($Arguments | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }

    # An access token typed on the line must not show in the request's process
    # listing; its value never matters for completion.
    for ($i = 0; $i -lt $Arguments.Count; $i++) {
        if ($Arguments[$i] -like '--token=*') {
            $Arguments[$i] = '--token=x'
        } elseif ($Arguments[$i] -eq '--token' -and $i + 1 -lt $Arguments.Count) {
            $Arguments[$i + 1] = 'x'
        }
    }

    __@NAME@_debug "Calling $Program @REQ@ $Arguments"
    $Out = @(& $Program @REQ@ @Arguments 2>$null)

    # get directive from last line
    [int]$Directive = $Out[-1].TrimStart(':')
    if ($Directive -eq "") {
        # There is no directive specified
        $Directive = 0
    }
    __@NAME@_debug "The completion directive is: $Directive"

    # remove directive (last element) from out
    $Out = $Out | Where-Object { $_ -ne $Out[-1] }
    __@NAME@_debug "The completions are: $Out"

    if (($Directive -band $ShellCompDirectiveError) -ne 0 ) {
        # Error code.  No completion.
        __@NAME@_debug "Received error from custom completion go code"
        return
    }

    $Longest = 0
    [Array]$Values = $Out | ForEach-Object {
        #Split the output in name and description
        $Name, $Description = $_.Split("`t",2)
        __@NAME@_debug "Name: $Name Description: $Description"

        # Look for the longest completion so that we can format things nicely
        if ($Longest -lt $Name.Length) {
            $Longest = $Name.Length
        }

        # Set the description to a one space string if there is none set.
        # This is needed because the CompletionResult does not accept an empty string as argument
        if (-Not $Description) {
            $Description = " "
        }
        @{Name="$Name";Description="$Description"}
    }


    $Space = " "
    if (($Directive -band $ShellCompDirectiveNoSpace) -ne 0 ) {
        # remove the space here
        __@NAME@_debug "ShellCompDirectiveNoSpace is called"
        $Space = ""
    }

    if ((($Directive -band $ShellCompDirectiveFilterFileExt) -ne 0 ) -or
       (($Directive -band $ShellCompDirectiveFilterDirs) -ne 0 ))  {
        __@NAME@_debug "ShellCompDirectiveFilterFileExt ShellCompDirectiveFilterDirs are not supported"

        # return here to prevent the completion of the extensions
        return
    }

    $Values = $Values | Where-Object {
        # filter the result
        $_.Name -like "$WordToComplete*"

        # Join the flag back if we have an equal sign flag
        if ( $IsEqualFlag ) {
            __@NAME@_debug "Join the equal sign flag back to the completion value"
            $_.Name = $Flag + "=" + $_.Name
        }
    }

    # we sort the values in ascending order by name if keep order isn't passed
    if (($Directive -band $ShellCompDirectiveKeepOrder) -eq 0 ) {
        $Values = $Values | Sort-Object -Property Name
    }

    if (($Directive -band $ShellCompDirectiveNoFileComp) -ne 0 ) {
        __@NAME@_debug "ShellCompDirectiveNoFileComp is called"

        if ($Values.Length -eq 0) {
            # Just print an empty string here so the
            # shell does not start to complete paths.
            # We cannot use CompletionResult here because
            # it does not accept an empty string as argument.
            ""
            return
        }
    }

    # Get the current mode
    $Mode = (Get-PSReadLineKeyHandler | Where-Object {$_.Key -eq "Tab" }).Function
    __@NAME@_debug "Mode: $Mode"

    $Values | ForEach-Object {

        # store temporary because switch will overwrite $_
        $comp = $_

        # PowerShell supports three different completion modes
        # - TabCompleteNext (default windows style - on each key press the next option is displayed)
        # - Complete (works like bash)
        # - MenuComplete (works like zsh)
        # You set the mode with Set-PSReadLineKeyHandler -Key Tab -Function <mode>

        # CompletionResult Arguments:
        # 1) CompletionText text to be used as the auto completion result
        # 2) ListItemText   text to be displayed in the suggestion list
        # 3) ResultType     type of completion result
        # 4) ToolTip        text for the tooltip with details about the object

        switch ($Mode) {

            # bash like
            "Complete" {

                if ($Values.Length -eq 1) {
                    __@NAME@_debug "Only one completion left"

                    # insert space after value
                    [System.Management.Automation.CompletionResult]::new($($comp.Name | __@NAME@_escapeStringWithSpecialChars) + $Space, "$($comp.Name)", 'ParameterValue', "$($comp.Description)")

                } else {
                    # Add the proper number of spaces to align the descriptions
                    while($comp.Name.Length -lt $Longest) {
                        $comp.Name = $comp.Name + " "
                    }

                    # Check for empty description and only add parentheses if needed
                    if ($($comp.Description) -eq " " ) {
                        $Description = ""
                    } else {
                        $Description = "  ($($comp.Description))"
                    }

                    [System.Management.Automation.CompletionResult]::new("$($comp.Name)$Description", "$($comp.Name)$Description", 'ParameterValue', "$($comp.Description)")
                }
             }

            # zsh like
            "MenuComplete" {
                # insert space after value
                # MenuComplete will automatically show the ToolTip of
                # the highlighted value at the bottom of the suggestions.
                [System.Management.Automation.CompletionResult]::new($($comp.Name | __@NAME@_escapeStringWithSpecialChars) + $Space, "$($comp.Name)", 'ParameterValue', "$($comp.Description)")
            }

            # TabCompleteNext and in case we get something unknown
            Default {
                # Like MenuComplete but we don't want to add a space here because
                # the user need to press space anyway to get the completion.
                # Description will not be shown because that's not possible with TabCompleteNext
                [System.Management.Automation.CompletionResult]::new($($comp.Name | __@NAME@_escapeStringWithSpecialChars), "$($comp.Name)", 'ParameterValue', "$($comp.Description)")
            }
        }

    }
}

Register-ArgumentCompleter -CommandName '@NAME@' -ScriptBlock ${__@VAR@CompleterBlock}
)SCRIPT";

}  // namespace

std::string BashScript(const std::string& name, const std::string& requestCmd) { return fill(kBash, name, requestCmd); }
std::string ZshScript(const std::string& name, const std::string& requestCmd) { return fill(kZsh, name, requestCmd); }
std::string FishScript(const std::string& name, const std::string& requestCmd) { return fill(kFish, name, requestCmd); }
std::string PowerShellScript(const std::string& name, const std::string& requestCmd) {
  return fill(kPowerShell, name, requestCmd);
}

}  // namespace cli
