/*
 * Checks the manual page that the __manpage command prints. The first test undoes the page's
 * markup and looks up the option lines of the help output in the section of the same command, so
 * page and help cannot drift apart unnoticed. The second feeds in texts that look like markup and
 * examines the raw page, since there the escapes themselves are the point.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/demo_tree.h"
#include "cli/manpage.h"

namespace {

using clitest::DemoState;
using clitest::RunDemo;

// The page as a reader sees its words: font changes and escapes undone.
std::string plain(std::string page) {
  std::string out;
  // Each branch skips one byte less than its escape is long, because the loop adds the last one.
  // "\fB\-n\fR" becomes "-n". An escape not handled here is copied as it stands.
  for (size_t i = 0; i < page.size(); ++i) {
    if (page.compare(i, 2, "\\-") == 0) {
      out += '-';
      ++i;
    } else if (page.compare(i, 3, "\\fB") == 0 || page.compare(i, 3, "\\fI") == 0 || page.compare(i, 3, "\\fR") == 0) {
      i += 2;
    } else if (page.compare(i, 2, "\\e") == 0) {
      out += '\\';
      ++i;
    } else if (page.compare(i, 2, "\\&") == 0) {
      // "\&" prints nothing; it shields a leading dot or quote from being read as a request.
      ++i;
    } else {
      out += page[i];
    }
  }
  return out;
}

// Blank lines are kept as empty strings, which the option check needs to see where a block ends. A
// final newline adds no extra item.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ManPage, ListsEveryCommandAndOptionThatHelpShows) {
  DemoState s;
  auto page = RunDemo(s, {"__manpage"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.err, "");
  const std::string text = plain(page.out);
  // Searches the raw page, because the escaped hyphens are part of what is expected.
  EXPECT_NE(page.out.find(".TH \"KELVANE\\-CLI\" 1 \"\" \"kelvane\\-cli 1.1.3\" \"User Commands\"\n"), std::string::npos);
  // The tree's short text ends in a full stop; the NAME line drops it.
  EXPECT_NE(page.out.find(".SH NAME\nkelvane\\-cli \\- A CLI tool to upload files recursively from a directory\n"),
            std::string::npos);

  // Every command help lists has a section, and every option line of its help (name,
  // value name, text, default) is in the page.
  struct Cmd {
    // The words that lead to the command. The root has none, and its options stand under ".SH
    // OPTIONS" instead of a sub-section.
    std::vector<std::string> path;
    std::string heading;
  } commands[] = {
      {{}, ".SH OPTIONS"},
      {{"completion"}, ".SS \"kelvane-cli completion\""},
      {{"completion", "zsh"}, ".SS \"kelvane-cli completion zsh\""},
      {{"help"}, ".SS \"kelvane-cli help [command] [flags]\""},
      {{"login"}, ".SS \"kelvane-cli login [flags]\""},
      {{"status"}, ".SS \"kelvane-cli status [flags]\""},
      {{"sync"}, ".SS \"kelvane-cli sync <directory> [flags]\""},
  };
  for (const Cmd& c : commands) {
    SCOPED_TRACE(c.heading);
    std::vector<std::string> args = c.path;
    args.push_back("--help");
    auto help = RunDemo(s, args);
    ASSERT_EQ(help.status, 0);
    // The newline makes the heading match to the end of its line. If no further heading follows,
    // the length computed below exceeds what is left, and substr stops at the end of the text.
    size_t at = text.find(c.heading + "\n");
    ASSERT_NE(at, std::string::npos);
    // The section runs to the next heading of a command.
    const std::string section = text.substr(at, text.find(".S", at + 1) - at);
    // True from the line "Flags:" to the next blank line. "Global Flags:" does not equal it, so
    // inherited options are not looked for in a sub-command's section.
    bool inFlags = false;
    int checked = 0;
    for (const std::string& line : lines(help.out)) {
      if (line == "Flags:") {
        inFlags = true;
        continue;
      }
      if (line.empty()) inFlags = false;
      if (!inFlags) continue;
      // "  -c, --concurrency int   Number of concurrent uploads (default 10)"
      std::istringstream words(line);
      std::string word, names, rest;
      words >> word;
      names = word;
      // A comma means a short name came first and the long one follows, giving "-c,
      // --concurrency".
      if (word.back() == ',') {
        words >> word;
        names += " " + word;
      }
      std::getline(words, rest);
      rest = rest.substr(rest.find_first_not_of(' '));
      std::string valueName;
      // Three spaces separate a value name from the text: "int      Number of..." gives "int". An
      // option without a value has had its padding trimmed already, so no gap is found and the
      // name stays empty.
      if (size_t gap = rest.find("   "); gap != std::string::npos) {
        valueName = rest.substr(0, gap);
        rest = rest.substr(rest.find_first_not_of(' ', gap));
      }
      // The newlines on both sides demand whole lines: "-c, --concurrency int" followed directly
      // by "Number of concurrent uploads (default 10)".
      EXPECT_NE(section.find("\n" + names + (valueName.empty() ? "" : " " + valueName) + "\n" + rest + "\n"),
                std::string::npos)
          << line;
      ++checked;
    }
    // Without this, a help output with no "Flags:" line would pass with nothing compared.
    EXPECT_GT(checked, 0);
  }
  // Hidden commands stay out of the page; the help texts come along.
  const std::string body = text.substr(text.find(".TH"));
  EXPECT_EQ(body.find("__complete"), std::string::npos);
  EXPECT_EQ(body.find("__manpage"), std::string::npos);
  EXPECT_NE(text.find("\nRecursively scans the given directory.\n"), std::string::npos);
  EXPECT_NE(text.find(".nf\nsource <(kelvane-cli completion bash)\n.fi\n"), std::string::npos);
}

TEST(ManPage, HelpTextsCannotInjectMarkup) {
  bool flag = false;
  // In roff a line that begins with a dot or an apostrophe is a request, and a backslash starts an
  // escape. The long text tries all three.
  cli::Command root("tool", "A tool.", "First line.\n.SH INJECTED\n'br\nback\\slash and -x and \\fBbold");
  root.BoolFlag(&flag, "dry-run", 'n', "only say what would be done");
  auto sub = std::make_unique<cli::Command>("sub", "the \"sub\" command");
  sub->run = [](cli::Command&, const std::vector<std::string>&) { return base::Ok(); };
  root.AddCommand(std::move(sub));
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_EQ(cli::Run(root, {"__manpage"}, cli::Streams{&in, &out, &err}, cli::RunOptions{"2.0", {}}), 0) << err.str();
  const std::string page = out.str();
  for (const char* want : {"\n\\&.SH INJECTED\n", "\n\\&'br\n", "back\\eslash and \\-x and \\efBbold\n",
                           ".SS \"tool sub [flags]\"\n", "\nthe \"sub\" command\n",
                           ".TP\n\\fB\\-n\\fR, \\fB\\-\\-dry\\-run\\fR\nonly say what would be done\n"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // Every line that starts a request is one of the page's own.
  for (const std::string& line : lines(page)) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    // A request without arguments, such as ".PP", has no space; find then gives npos and the whole
    // line is taken.
    const std::string req = line.substr(0, line.find(' '));
    for (const char* ok : {".\\\"", ".TH", ".SH", ".SS", ".PP", ".TP", ".RS", ".RE", ".nf", ".fi", ".B"}) {
      // Jumps out of the inner loop past the failure; a plain continue would just try the next
      // allowed name.
      if (req == ok) goto known;
    }
    ADD_FAILURE() << "unexpected request: " << line;
  known:;
  }
  // The first bare match must lie two bytes after the start of the escaped one, the length of
  // "\&", so no unescaped copy comes before it. If neither were found the sides would differ too.
  EXPECT_EQ(page.find(".SH INJECTED"), page.find("\\&.SH INJECTED") + 2);
}

}  // namespace
