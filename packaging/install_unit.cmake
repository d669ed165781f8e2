# Installs the systemd user unit kelvane-cli-watch@.service; included by the install step
# with _unit_in (the template), _unit_out (where the filled-in copy is written) and _bindir
# (CMAKE_INSTALL_BINDIR). CMAKE_INSTALL_PREFIX is the prefix of this install: the package is
# staged with DESTDIR under the prefix /usr, so it is the program's real path there too.
if(IS_ABSOLUTE "${_bindir}")
  set(_cli "${_bindir}/kelvane-cli")
else()
  set(_cli "${CMAKE_INSTALL_PREFIX}/${_bindir}/kelvane-cli")
endif()
# systemd reads % in a command line as a specifier (a $ in the program's own path is taken
# as it is); a path with blanks, quotes or backslashes is written quoted, with the last two
# escaped.
string(REPLACE "%" "%%" _cli "${_cli}")
if(_cli MATCHES "[ \t\"'\\\\]")
  string(REPLACE "\\" "\\\\" _cli "${_cli}")
  string(REPLACE "\"" "\\\"" _cli "${_cli}")
  set(_cli "\"${_cli}\"")
endif()
file(READ "${_unit_in}" _unit)
string(REPLACE "@KELVANE_CLI@" "${_cli}" _unit "${_unit}")
file(WRITE "${_unit_out}" "${_unit}")
# lib/systemd/user, not the platform's library folder: it is where the user manager looks
# under /usr and /usr/local.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_unit_out}")
