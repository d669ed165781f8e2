# Writes what the package installs beside the program, each made by the built program
# itself so it always matches it: the manual page (the generated command reference and
# the hand-written sections after it), the three completion scripts and the changelog.
# Arguments: CLI, OUT, SECTIONS, VERSION, MAINTAINER.
set(_home ${OUT}/home)
file(REMOVE_RECURSE ${_home})
file(MAKE_DIRECTORY ${_home})
# A private, empty home: the user's own configuration is never read.
set(_env ${CMAKE_COMMAND} -E env HOME=${_home} --unset=XDG_CONFIG_HOME)

function(run_cli out_var)
  execute_process(COMMAND ${_env} ${CLI} ${ARGN} OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "kelvane-cli ${ARGN} failed (${_rc}): ${_err}")
  endif()
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

function(gzip_file path)
  # -n: no name or time stamp inside, so the same input gives the same bytes.
  execute_process(COMMAND gzip -9nf ${path} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${path} failed")
  endif()
endfunction()

run_cli(_page __manpage)
file(READ ${SECTIONS} _sections)
file(WRITE ${OUT}/kelvane-cli.1 "${_page}${_sections}")
gzip_file(${OUT}/kelvane-cli.1)

run_cli(_bash completion bash)
file(WRITE ${OUT}/kelvane-cli.bash "${_bash}")
run_cli(_zsh completion zsh)
file(WRITE ${OUT}/_kelvane-cli "${_zsh}")
run_cli(_fish completion fish)
file(WRITE ${OUT}/kelvane-cli.fish "${_fish}")

# A native package's changelog: one entry for this version, dated by SOURCE_DATE_EPOCH
# when set (reproducible builds), else now.
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${OUT}/changelog
  "kelvane-cli (${VERSION}) stable; urgency=medium\n\n  * Release ${VERSION}.\n\n -- ${MAINTAINER}  ${_date}\n")
gzip_file(${OUT}/changelog)
file(REMOVE_RECURSE ${_home})
