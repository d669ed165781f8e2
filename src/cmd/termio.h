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
/// the line end. The terminal's own line editing is off too, so a line of any length is
/// read whole; the erase, kill (Ctrl-U) and end-of-input (Ctrl-D) keys of the terminal
/// still work. The terminal's settings are put back on every way out; while the read
/// runs, SIGINT, SIGQUIT, SIGTERM and SIGHUP put them back before the signal ends the
/// process as it would have, and Ctrl-Z puts them back before the process stops, while
/// fg hides the input again. An end of input before any byte gives ErrEOF().
/// At most `maxBytes` + 1 bytes are kept (the rest of a longer line is read and dropped),
/// so a result longer than `maxBytes` tells of a line that was too long.
base::Result<std::string> ReadLineNoEcho(int fd, size_t maxBytes);

/// Reads from `in` up to and including the first line end, or to the end of input.
/// Gives the text read (without the line end) and, when the read stopped on the end of
/// input or a read error, that error as well; the text may be non-empty then. A line
/// longer than `maxBytes` stops the read after `maxBytes` + 1 bytes: nothing more is read.
struct LineRead {
  std::string text;
  std::optional<base::Error> error;
};
LineRead ReadLine(std::istream& in, size_t maxBytes);

}  // namespace cmd
