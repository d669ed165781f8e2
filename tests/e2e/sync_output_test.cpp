// What a sync shows and tells: the progress line at a terminal, --quiet, and the JSON lines
// of --json checked against the cache.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <cstring>
#include <regex>
#include <set>

#include "base/buildinfo.h"
#include "e2e/sync_e2e.h"

namespace {

using nlohmann::json;
using synctest::HasLine;
using synctest::Home;
using synctest::LogLines;
using synctest::Row;
using testsupport::DevServer;
using testsupport::TempDir;
using testsupport::WriteFile;

struct TerminalRun {
  int status = -1;
  std::string screen;  // everything written to the terminal, line ends as the program wrote them
  double seconds = 0;
};

// Runs the tool with its standard output and error on a pseudo-terminal (its controlling
// terminal, TERM as given) and collects what it wrote there. `watch`, when given, sees the
// screen so far after each read, with the process id (to send it signals).
TerminalRun RunOnTerminal(const Home& home, const std::vector<std::string>& args, const std::string& term,
                          const std::function<void(pid_t, const std::string&)>& watch = nullptr) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  struct termios t {};
  ::tcgetattr(slave, &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // what the program writes, byte for byte
  ::tcsetattr(slave, TCSANOW, &t);
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  ::ioctl(slave, TIOCSWINSZ, &ws);

  std::vector<std::string> argStore{testsupport::CliPath()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv = testsupport::ExecStrings(argStore);
  auto opts = home.Options();
  if (term.empty()) {
    opts.env["TERM"] = std::nullopt;
  } else {
    opts.env["TERM"] = term;
  }
  std::vector<std::string> envStore = testsupport::ChildEnvironment(opts);
  std::vector<char*> envp = testsupport::ExecStrings(envStore);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(slave);
  TerminalRun run;
  auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    struct pollfd p {master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    run.screen.append(buf, static_cast<size_t>(n));
    if (watch) watch(pid, run.screen);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(master);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

std::vector<std::string> syncArgs(const DevServer& server, const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> args{"sync", dir, "-d", synctest::kDomain, "--upload-url", server.uploadURL()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

[[maybe_unused]] size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

const std::string kErase = "\r\x1b[K";

TEST(SyncProgressE2E, LineKeptBelowTheLogAtATerminal) {
  Home home;
  DevServer server({"--delay-ms", "250"});
  TempDir dir;
  const int n = 8;
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    std::string content(1000 * (i + 1), 'x');
    total += static_cast<int64_t>(content.size());
    WriteFile(dir / ("f" + std::to_string(i) + ".txt"), content);
  }
  TerminalRun r = RunOnTerminal(home, syncArgs(server, dir.path(), {"-c", "1"}), "xterm");
  ASSERT_EQ(r.status, 0) << r.screen;

  // Each drawing starts at the line's start and clears it; log lines written while the line is
  // shown erase it first and draw it again after their line end.
  static const std::regex draw("\r\x1b\\[K(\\[ *[0-9]+/8 files   [^\r\n]* \\])");
  std::vector<std::string> states;
  for (auto it = std::sregex_iterator(r.screen.begin(), r.screen.end(), draw); it != std::sregex_iterator(); ++it) {
    states.push_back((*it)[1]);
  }
  ASSERT_GE(states.size(), 3u) << r.screen;
  // At most four drawings a second, plus the one after the last file (and the redraws after log
  // lines, which repeat the state shown rather than drawing a new one).
  std::set<std::string> distinct(states.begin(), states.end());
  EXPECT_LE(static_cast<double>(distinct.size()), 4 * r.seconds + 2) << r.seconds;

  const std::string finalLine = "[ 8/8 files   35.2 KB/35.2 KB   ";
  ASSERT_EQ(total, 36000);
  std::string last = states.back();
  EXPECT_EQ(last.substr(0, finalLine.size()), finalLine) << last;
  EXPECT_NE(last.find("   0 failed   ETA 0:00 ]"), std::string::npos) << last;

  // The final state stays on screen as its own line, and the summary follows below it.
  size_t kept = r.screen.rfind(last + "\n");
  ASSERT_NE(kept, std::string::npos) << r.screen;
  std::string after = r.screen.substr(kept + last.size() + 1);
  EXPECT_EQ(after.find('\r'), std::string::npos) << after;
  auto tail = LogLines(after);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail[0], "Upload process finished. Successful: 8, Failed: 0.");

  // Every log line that came while the line was shown was preceded by the erase, and with the
  // escapes taken away the log reads as it does in a pipe.
  size_t first = r.screen.find(kErase + "[ ");
  ASSERT_NE(first, std::string::npos);
  static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string shown = r.screen.substr(first, kept - first);
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), prefix); it != std::sregex_iterator(); ++it) {
    size_t at = static_cast<size_t>(it->position());
    ASSERT_GE(at, kErase.size());
    EXPECT_EQ(shown.substr(at - kErase.size(), kErase.size()), kErase) << shown.substr(at, 60);
  }
  std::string plain = std::regex_replace(r.screen, std::regex("\r\x1b\\[K"), "");
  plain = std::regex_replace(plain, std::regex("\\[ *[0-9]+/8 files   [^\n]*? \\]\n?"), "");
  auto lines = LogLines(plain);
  EXPECT_EQ(synctest::CountPrefix(lines, "Successfully uploaded f"), 8u) << plain;
  EXPECT_TRUE(HasLine(lines, "Progress: 8/8 files processed.")) << plain;
}

// Ctrl-C or SIGTERM while the progress line is drawn by its own thread: the run still stops
// in order in every output mode, with "Interrupted:", status 130, the unfinished rows back to
// PENDING and the summary last.
TEST(SyncProgressE2E, InterruptWithTheProgressLineStopsInOrder) {
  struct Case {
    int sig;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases{
      {SIGINT, {}}, {SIGTERM, {}}, {SIGINT, {"--json"}}, {SIGTERM, {"--json"}}, {SIGHUP, {"--quiet"}},
  };
  // The service stores each file and holds its answer back, so the uploads are in flight.
  DevServer slow({"--delay-ms", "3000"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.extra.empty() ? "" : " " + c.extra[0]));
    Home home;
    TempDir dir;
    std::vector<std::string> names = synctest::WriteFiles(dir, 6);
    std::vector<std::string> extra{"-c", "2"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    bool sent = false;
    auto run = RunOnTerminal(home, syncArgs(slow, dir.path(), extra), "xterm", [&](pid_t pid, const std::string& screen) {
      // The progress line is on screen: its thread runs.
      if (!sent && screen.find("/6 files") != std::string::npos) {
        sent = true;
        ::kill(pid, c.sig);
      }
    });
    ASSERT_TRUE(sent) << run.screen;
    EXPECT_EQ(run.status, 130) << run.screen;
    auto lines = LogLines(run.screen);
    auto interrupted = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("Interrupted: ") != std::string::npos; });
    ASSERT_NE(interrupted, lines.end()) << run.screen;
    EXPECT_NE(interrupted->find("Interrupted: 0 uploaded, 0 failed, 6 not started."), std::string::npos) << *interrupted;
    if (!c.extra.empty() && c.extra[0] == "--json") {
      // The summary is the last JSON line, after the interrupted line.
      size_t at = run.screen.rfind("{\"event\":");
      ASSERT_NE(at, std::string::npos) << run.screen;
      EXPECT_GT(at, run.screen.find("Interrupted: "));
      json summary = json::parse(run.screen.substr(at, run.screen.find('\n', at) - at));
      EXPECT_EQ(summary["event"], "summary");
      EXPECT_EQ(summary["exit_status"], 130);
    }
    auto m = home.OpenCache();
    ASSERT_TRUE(m);
    for (const auto& f : names) EXPECT_EQ(Row(*m, dir / f).Status, db::kPending) << f;
  }
}

TEST(SyncProgressE2E, NoLineWithoutATerminalWithDumbTermOrWhenTurnedOff) {
  DevServer server;
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "b.txt", "bb");
  struct Case {
    const char* name;
    bool terminal;
    std::string term;
    std::vector<std::string> extra;
  } cases[] = {
      {"piped", false, "xterm", {"--overwrite"}},
      {"dumb terminal", true, "dumb", {"--overwrite"}},
      {"no TERM", true, "", {"--overwrite"}},
      {"--no-progress", true, "xterm", {"--overwrite", "--no-progress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    std::string err;
    int status;
    if (c.terminal) {
      TerminalRun r = RunOnTerminal(home, syncArgs(server, dir.path(), c.extra), c.term);
      status = r.status;
      err = r.screen;
    } else {
      auto o = home.Options();
      o.env["TERM"] = c.term;
      auto r = testsupport::RunCli(syncArgs(server, dir.path(), c.extra), o);
      status = r.status;
      err = r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find(" files   "), std::string::npos) << err;
    EXPECT_TRUE(HasLine(LogLines(err), "Upload process finished. Successful: 2, Failed: 0.")) << err;
  }
}

// The lines --quiet drops: those about single files that went as planned.
bool perFileLine(const std::string& l) {
  static const std::regex re(
      R"(^(Uploading .* \(\d+ bytes\)\.\.\.|Successfully uploaded .*|Progress: \d+/\d+ files processed\.|)"
      R"(File .* already uploaded and unchanged\. Skipping\.|File .* was uploaded but changed \(or --rescan forced\)\. Marking as PENDING\.|)"
      R"(File .* has status [A-Z]+\. Adding to upload queue\.)$)");
  return std::regex_match(l, re);
}

TEST(SyncQuietE2E, KeepsStartLinesWarningsFailuresAndSummary) {
  DevServer loudServer({"--status-for", "dup=409"}), quietServer({"--status-for", "dup=409"});
  TempDir dir;
  for (const char* f : {"a.txt", "b.txt", "dup.txt", "bad name.txt"}) WriteFile(dir / f, f);
  Home loud, quiet;
  // What may differ between the two: the homes, and the random part of a suggested name.
  auto normal = [&](std::string line, const Home& h) {
    auto at = line.find(h.path());
    if (at != std::string::npos) line.replace(at, h.path().size(), "HOME");
    return std::regex_replace(line, std::regex("-[0-9a-f]{5}\\.txt\\)$"), "-XXXXX.txt)");
  };
  // Three runs in each home: the first uploads, the second finds files unchanged (and the
  // refused one again), the third after a change to one file (refused without --overwrite).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      WriteFile(dir / "a.txt", "changed");
      synctest::SetMtime(dir / "a.txt", 1700000000);
    }
    auto l = loud.Sync(loudServer, dir.path(), {"-c", "1"});
    auto q = quiet.Sync(quietServer, dir.path(), {"-c", "1", "-q"});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(q.status, 1);
    std::vector<std::string> want, got;
    size_t dropped = 0;
    for (const std::string& line : LogLines(l.err)) {
      if (perFileLine(line)) {
        ++dropped;
      } else {
        want.push_back(normal(line, loud));
      }
    }
    for (const std::string& line : LogLines(q.err)) got.push_back(normal(line, quiet));
    EXPECT_GE(dropped, 3u);
    EXPECT_EQ(got, want) << q.err;
    EXPECT_EQ(q.out, "");
  }
  auto lines = LogLines(quiet.Sync(quietServer, dir.path(), {"--quiet"}).err);
  EXPECT_TRUE(HasLine(lines, "Failed to upload dup.txt: upload rejected with status 409: status 409 Conflict: "
                             "scripted status 409 (the file already exists on the server; re-run with "
                             "--overwrite to replace it)"));
  EXPECT_TRUE(HasLine(lines, "1 name(s) will be rejected by kelvane. Re-run with --autocorrect=auto or "
                             "--autocorrect=interactive to fix them:"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), perFileLine), 0);
}

// Parses standard output line by line; every line must be one JSON object.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> events;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated last line";
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    try {
      events.push_back(json::parse(line));
    } catch (const std::exception& ex) {
      ADD_FAILURE() << ex.what() << ": " << line;
    }
    EXPECT_TRUE(events.back().is_object()) << line;
    start = nl + 1;
  }
  return events;
}

TEST(SyncJsonE2E, EventsMatchTheCache) {
  // The first request is answered 503 (a1.txt, first in order with one upload at a time),
  // every upload of dup.txt 409.
  DevServer server({"--script", "503", "--status-for", "dup=409"});
  Home home;
  TempDir dir;
  const std::map<std::string, std::string> content{
      {"a1.txt", "retried"}, {"bad name.txt", "renamed"}, {"dup.txt", "refused"}, {"ok.txt", "fine"},
      {"sub/deep.txt", "deeper and longer"}};
  for (auto& [f, c] : content) WriteFile(dir / f, c);

  auto r = home.Sync(server, dir.path(), {"-c", "1", "--autocorrect", "auto", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find(synctest::kToken), std::string::npos);
  // The log is what it is without --json.
  auto log = LogLines(r.err);
  EXPECT_TRUE(HasLine(log, "Upload process finished. Successful: 4, Failed: 1.")) << r.err;
  EXPECT_EQ(r.err.find("{\""), std::string::npos) << r.err;

  auto events = jsonLines(r.out);
  ASSERT_GE(events.size(), 4u) << r.out;
  EXPECT_EQ(events.front(), json({{"event", "start"}, {"version", base::kVersion}, {"directory", dir.path()},
                                  {"domain", synctest::kDomain}, {"concurrency", 1}}));
  ASSERT_EQ(events[1]["event"], "rename") << r.out;
  std::string renamed = events[1]["to"];
  EXPECT_TRUE(std::regex_match(renamed, std::regex("bad-name-[0-9a-f]{5}\\.txt"))) << renamed;
  EXPECT_EQ(events[1], json({{"event", "rename"}, {"kind", "file"}, {"from", "bad name.txt"}, {"to", renamed},
                             {"reason", "unsupported characters"}}));
  int64_t bytes = 0;
  for (auto& [f, c] : content) bytes += static_cast<int64_t>(c.size());
  EXPECT_EQ(events[2], json({{"event", "queued"}, {"files", 5}, {"bytes", bytes}}));

  auto m = home.OpenCache();
  ASSERT_TRUE(m);
  std::set<std::string> reported;
  int64_t sent = 0;
  int retries = 0;
  for (size_t i = 3; i + 1 < events.size(); ++i) {
    const json& e = events[i];
    SCOPED_TRACE(e.dump());
    std::string path = e.value("path", "");
    if (e["event"] == "retry") {
      // The file that needed a second attempt says so before its outcome.
      ++retries;
      EXPECT_EQ(path, "a1.txt");
      EXPECT_EQ(reported.count(path), 0u) << "retry after the outcome";
      EXPECT_EQ(e["attempt"], 1);
      EXPECT_GT(e["wait"].get<double>(), 0);
      continue;
    }
    EXPECT_TRUE(reported.insert(path).second) << "reported twice";
    auto row = Row(*m, dir / path);
    if (e.contains("bytes")) {
      EXPECT_EQ(e["bytes"].get<int64_t>(), row.Size);
    }
    if (e["event"] == "uploaded") {
      EXPECT_EQ(row.Status, db::kUploaded);
      EXPECT_EQ(e.size(), 4u);
      EXPECT_EQ(e["attempts"], path == "a1.txt" ? 2 : 1);
      sent += row.Size;
    } else {
      ASSERT_EQ(e["event"], "failed");
      EXPECT_EQ(path, "dup.txt");
      EXPECT_EQ(row.Status, db::kFailed);
      EXPECT_EQ(e, json({{"event", "failed"}, {"path", "dup.txt"},
                         {"error", "upload rejected with status 409: " + row.LastError +
                                       " (the file already exists on the server; re-run with --overwrite to "
                                       "replace it)"},
                         {"attempts", 1}, {"permanent", true}}));
    }
  }
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(reported, (std::set<std::string>{"a1.txt", renamed, "dup.txt", "ok.txt", "sub/deep.txt"}));

  json sum = events.back();
  ASSERT_EQ(sum["event"], "summary");
  EXPECT_GE(sum["seconds"].get<double>(), 1.0);  // the pause before a1.txt's second attempt
  sum.erase("seconds");
  EXPECT_EQ(sum, json({{"event", "summary"}, {"found", 5}, {"queued", 5}, {"uploaded", 4}, {"failed", 1},
                       {"unchanged", 0}, {"excluded", 0}, {"bytes_sent", sent}, {"exit_status", 1}}));

  // Again: only the refused file is queued; the rest is unchanged.
  r = home.Sync(server, dir.path(), {"--json", "-q"});
  EXPECT_EQ(r.status, 1);
  events = jsonLines(r.out);
  ASSERT_EQ(events.size(), 4u) << r.out;
  EXPECT_EQ(events[1], json({{"event", "queued"}, {"files", 1}, {"bytes", 7}}));
  EXPECT_EQ(events[2]["path"], "dup.txt");
  EXPECT_EQ(events[3]["unchanged"], 4);
  EXPECT_EQ(events[3]["queued"], 1);
  EXPECT_EQ(events[3]["bytes_sent"], 0);
}

TEST(SyncJsonE2E, UndecodableNameAndEarlyEnds) {
  DevServer server;
  Home home;
  TempDir dir;
  WriteFile(dir / "caf\xff.txt", "x");
  auto r = home.Sync(server, dir.path(), {"--json"});
  auto events = jsonLines(r.out);
  ASSERT_EQ(events.size(), 4u) << r.out;
  const json& e = events[2];
  EXPECT_EQ(e["path"], "caf\xef\xbf\xbd.txt") << e.dump();
  EXPECT_EQ(e["path_bytes"], "Y2Fm/y50eHQ=");
  EXPECT_EQ(r.out.find("\xff"), std::string::npos);

  // A run that fails before its scan still ends with a summary; an empty tree too.
  r = home.Sync(server, dir.path(), {"--json", "--autocorrect", "bogus"});
  EXPECT_EQ(r.status, 1);
  events = jsonLines(r.out);
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[1]["exit_status"], 1);
  EXPECT_EQ(events[1]["found"], 0);

  TempDir empty;
  r = home.Sync(server, empty.path(), {"--json"});
  EXPECT_EQ(r.status, 0);
  events = jsonLines(r.out);
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[1]["exit_status"], 0);

  r = home.Sync(server, dir.path(), {"--json", "--autocorrect", "interactive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(),
            "Error: --autocorrect=interactive cannot be used with --json; use --autocorrect=auto");
}

}  // namespace
