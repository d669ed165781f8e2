#include <istream>
#include <ostream>
#include <string>

#include "autocorrect/autocorrect.h"
#include "autocorrect/internal.h"
#include "base/strings.h"
#include "sanitize/sanitize.h"

namespace autocorrect {

namespace {

// No answer needs more; a longer line (a file piped in by mistake) is read to its end but
// not kept, so memory stays bounded whatever comes in.
constexpr size_t kMaxAnswerBytes = 4096;

// The longest name a file system takes.
constexpr size_t kNameMax = 255;

struct Line {
  std::string text;
  bool failed;   // end of input or a read error before a line feed
  bool tooLong;  // more than kMaxAnswerBytes before the line feed; text holds none of it
};

// One line from the stream the prompter keeps for the whole run, without its line feed.
Line readLine(std::istream& in) {
  Line line{"", false, false};
  for (;;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) {
      line.failed = true;
      break;
    }
    if (c == '\n') break;
    if (line.text.size() < kMaxAnswerBytes) {
      line.text.push_back(static_cast<char>(c));
    } else {
      line.tooLong = true;
    }
  }
  if (line.tooLong) line.text.clear();
  return line;
}

}  // namespace

TerminalPrompter::TerminalPrompter(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

Answer TerminalPrompter::Ask(const Rename& proposal) {
  out_ << "\n  " << (proposal.IsDir ? "folder" : "file") << "  " << proposal.RelFrom << "\n      -> " << proposal.RelTo
       << "\n      (" << proposal.Reason << ")\n";
  for (;;) {
    out_ << "  [y] rename  [e] edit  [s] skip  [a] rename all  [q] quit : " << std::flush;
    Line line = readLine(in_);
    std::string_view trimmed = base::TrimSpace(line.text);
    if (line.failed && trimmed.empty()) return Answer{"", false, true};
    if (line.tooLong) {
      out_ << "  please answer y, e, s, a or q\n";
      continue;
    }
    std::string answer = base::ToLowerASCII(trimmed);

    if (answer.empty() || answer == "y" || answer == "yes") return Answer{"", true, false};
    if (answer == "a" || answer == "all") return Answer{"", true, false, true};
    if (answer == "s" || answer == "skip" || answer == "n" || answer == "no") return Answer{"", false, false};
    if (answer == "q" || answer == "quit") return Answer{"", false, true};
    if (answer != "e" && answer != "edit") {
      out_ << "  please answer y, e, s, a or q\n";
      continue;
    }

    out_ << "  new name: " << std::flush;
    // A failed read leaves whatever was typed; an empty name sends us back to the choices.
    Line typed = readLine(in_);
    std::string name(base::TrimSpace(typed.text));
    if (typed.tooLong || name.size() > kNameMax) {
      out_ << "  that name is longer than 255 bytes\n";
    } else if (name.empty()) {
      out_ << "  name cannot be empty\n";
    } else if (proposal.IsDir && !sanitize::ValidSegment(name)) {
      out_ << "  that folder name is still not accepted by kelvane; try letters, digits, - and _\n";
    } else if (!proposal.IsDir && !sanitize::ValidFileName(name)) {
      out_ << "  that file name is still not accepted by kelvane (needs name.ext, letters/digits/-/_ only)\n";
    } else {
      return Answer{name, true, false};
    }
  }
}

}  // namespace autocorrect
