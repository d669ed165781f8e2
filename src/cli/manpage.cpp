/*
 * Renders a command tree as roff source, appending to one string from top to bottom. ManPage
 * writes the heading sections, then commands walks the tree depth first, using paragraphs for help
 * texts and options for flag lists. Help texts pass through escape on the way, so only the markup
 * written here acts as requests. AddManPageCommand attaches a hidden child that renders the page
 * when run, by which time the rest of the tree can be in place.
 */
#include "cli/manpage.h"

#include <ostream>

#include "base/strings.h"
#include "cli/internal.h"

namespace cli {

namespace {

// Text as roff reads it literally: backslashes and hyphens escaped (an option's "-" must
// stay a minus sign when the page is typeset), and no line that starts like a request.
std::string escape(std::string_view text) {
  std::string out;
  // Starts true because callers may put the result at the start of a line. "\&" is a zero-width
  // mark, so ".config" becomes "\&.config" and prints unchanged, where a bare leading dot would be
  // read as a request.
  bool lineStart = true;
  for (char ch : text) {
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
    lineStart = ch == '\n';
  }
  return out;
}

// A plain double quote would end the macro argument early, so it becomes the named glyph. Escaping
// must come first: done afterwards, it would break the backslash of "\(dq".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : escape(text)) {
    if (ch == '"') {
      out += "\\(dq";
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    // Treating the end of the text as a line end pushes the last piece and moves start past the
    // size, which ends the loop. "a\n" gives "a" and an empty line; empty text gives one empty
    // line.
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A help text as paragraphs: blank lines separate them, lines indented by a tab are shown
// as typed (commands to copy), "#### Title:" lines become bold headings.
std::string paragraphs(const std::string& text) {
  std::string out;
  bool inParagraph = false;
  bool inExample = false;
  for (const std::string& raw : splitLines(text)) {
    std::string line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    const bool example = !line.empty() && line[0] == '\t';
    // The open example is closed before the line is looked at further, so a blank line between two
    // examples makes them two separate blocks.
    if (inExample && !example) {
      out += ".fi\n.RE\n";
      inExample = false;
    }
    if (line.empty()) {
      inParagraph = false;
      continue;
    }
    if (example) {
      if (!inExample) out += ".PP\n.RS 4\n.nf\n";
      inExample = true;
      inParagraph = false;
      out += escape(line.substr(line.find_first_not_of('\t'))) + "\n";
      continue;
    }
    // Only the first line of a run gets the request; the lines after it join the same paragraph
    // and are refilled by the formatter.
    if (!inParagraph) out += ".PP\n";
    inParagraph = true;
    if (base::HasPrefix(line, "#### ")) {
      out += "\\fB" + escape(line.substr(5)) + "\\fR\n";
      inParagraph = false;
      continue;
    }
    out += escape(line) + "\n";
  }
  // A text that ends inside an example has no later line to close the block, and no-fill mode
  // would otherwise leak into what follows.
  if (inExample) out += ".fi\n.RE\n";
  return out;
}

std::string options(const FlagSet& flags) {
  std::string out;
  for (const Flag* f : flags.Sorted()) {
    if (f->hidden) continue;
    FlagHelp h = HelpOf(*f);
    // ".TP" takes the next line as the tag and what follows as its indented body. The names and
    // value must therefore stay on one line, with the line break only before the help text.
    out += ".TP\n";
    if (f->shorthand != 0) out += "\\fB\\-" + std::string(1, f->shorthand) + "\\fR, ";
    out += "\\fB\\-\\-" + escape(f->name) + "\\fR";
    if (!h.valueName.empty()) out += " \\fI" + escape(h.valueName) + "\\fR";
    out += "\n" + escape(h.text);
    if (!h.defaultText.empty()) out += " (default " + escape(h.defaultText) + ")";
    out += "\n";
  }
  return out;
}

// The commands a user can run or read about, depth first in the order help lists them.
void commands(Command& c, std::string& out) {
  for (Command* child : SortedChildren(c)) {
    // Skipping happens before the recursion, so a command left out takes its whole subtree with
    // it.
    if (!IsAvailable(*child) && !child->impl().isHelpCommand) continue;
    auto& impl = child->impl();
    out += ".SS " + quoted(Runnable(*child) ? UseLine(*child) : child->CommandPath()) + "\n";
    out += paragraphs(impl.longText.empty() ? impl.shortText : impl.longText);
    if (!impl.aliases.empty()) {
      std::string names = child->Name();
      for (const auto& a : impl.aliases) names += ", " + a;
      out += ".PP\nAliases: " + escape(names) + "\n";
    }
    FlagSet local = LocalFlags(*child);
    if (local.HasVisible()) out += ".PP\nOptions:\n.RS 4\n" + options(local) + ".RE\n";
    // Nested commands get the same heading level as their parents; the full command path in each
    // heading tells them apart.
    commands(*child, out);
  }
}

}  // namespace

std::string ManPage(Command& root, const std::string& version) {
  const std::string name = root.Name();
  std::string upper = name;
  for (char& ch : upper) {
    // Only ASCII letters change, whatever the locale: "kelvane-cli" becomes "KELVANE-CLI".
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string summary = root.impl().shortText;
  // Drops one final full stop, since the NAME line is a phrase and not a sentence.
  if (!summary.empty() && summary.back() == '.') summary.pop_back();

  std::string out = ".\\\" Generated from the command tree by \"" + name + " __manpage\"; edit the help texts instead.\n";
  // The empty third argument is the date, so the same tree and version always give the same page.
  out += ".TH " + quoted(upper) + " 1 \"\" " + quoted(name + " " + version) + " \"User Commands\"\n";
  out += ".SH NAME\n" + escape(name) + " \\- " + escape(summary) + "\n";
  out += ".SH SYNOPSIS\n";
  out += ".B " + escape(name) + "\n[\\fIcommand\\fR] [\\fIflags\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" + paragraphs(root.impl().longText.empty() ? root.impl().shortText : root.impl().longText);
  if (HasAvailableSubCommands(root)) {
    out += ".PP\nEvery option of the OPTIONS section is accepted by every command; each command's own options are "
           "listed with it.\n";
    out += ".SH COMMANDS\n";
    commands(root, out);
  }
  out += ".SH OPTIONS\n" + options(LocalFlags(root));
  return out;
}

void AddManPageCommand(Command& root, const std::string& version) {
  // A root without children gets no such command, and the lookup by name makes repeated calls
  // harmless.
  if (root.impl().children.empty() || FindChild(root, "__manpage") != nullptr) return;
  auto man = std::make_unique<Command>("__manpage", "Print the manual page of this program in man(7) markup");
  man->hidden = true;
  man->impl().disableFlagsInUseLine = true;
  // The version is captured by value because the handler runs after this function has returned.
  man->run = [version](Command& c, const std::vector<std::string>&) -> base::Result<void> {
    c.Out() << ManPage(Root(c), version);
    return base::Ok();
  };
  root.AddCommand(std::move(man));
}

}  // namespace cli
