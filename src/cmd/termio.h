#pragma once
#include <istream>
#include <optional>
#include <string>

#include "base/error.h"

namespace cmd {

/// The end-of-input error of the token readers; its text is "EOF".
const base::Error& ErrEOF();

/// True when file descriptor `fd` is a terminal.
bool IsTerminal(int fd);

/// Reads one line from the terminal `fd` with its echo turned off and returns it without
/// the line end. The terminal's settings are put back on every way out; while the read
/// runs, SIGINT, SIGQUIT, SIGTERM and SIGHUP put them back too before the signal ends the process
/// as it would have. An end of input before any byte gives ErrEOF().
base::Result<std::string> ReadLineNoEcho(int fd);

/// Reads from `in` up to and including the first line end, or to the end of input.
/// Gives the text read (without the line end) and, when the read stopped on the end of
/// input or a read error, that error as well; the text may be non-empty then.
struct LineRead {
  std::string text;
  std::optional<base::Error> error;
};
LineRead ReadLine(std::istream& in);

}  // namespace cmd
