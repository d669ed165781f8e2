# fish completion for @NAME@                               -*- shell-script -*-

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
