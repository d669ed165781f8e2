#include "base/log.h"
#include "base/strings.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <regex>
#include <thread>
#include <vector>

namespace {

TEST(Log, PrefixAndWholeLinesFromManyThreads) {
  std::vector<std::string> lines;
  {
    testsupport::LogCapture log;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < 100; ++i) base::Logf("thread %d line %d", t, i);
      });
    }
    for (auto& t : ts) t.join();
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 800u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, re)) << l;
}

// Two lines logged together come out next to each other, each with its prefix, whatever the
// other threads log meanwhile; on standard error they share one write.
TEST(Log, PairStaysTogether) {
  std::vector<std::string> lines;
  {
    testsupport::LogCapture log;
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < 100; ++i) {
          base::Log(base::Sprintf("done %d.%d", t, i), base::Sprintf("count %d.%d", t, i));
        }
      });
    }
    for (auto& t : ts) t.join();
    lines = log.lines();
  }
  ASSERT_EQ(lines.size(), 1200u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (done|count) (\d\.\d+)\n$)");
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(lines[i], a, re)) << lines[i];
    ASSERT_TRUE(std::regex_match(lines[i + 1], b, re)) << lines[i + 1];
    EXPECT_EQ(a[1], "done");
    EXPECT_EQ(b[1], "count");
    EXPECT_EQ(a[2], b[2]);
  }

  char path[] = "/tmp/logpair.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  base::Log("first\n", "second");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text(256, '\0');
  ::lseek(fd, 0, SEEK_SET);
  text.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fd, text.data(), text.size()))));
  ::close(fd);
  ::unlink(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first\n)"
                                                R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second\n$)")))
      << text;
}

// Lines gathered by a batch reach standard error whole and in order, also past the batch's
// size and around a warning written without the prefix.
TEST(Log, BatchKeepsLinesWholeAndInOrder) {
  char path[] = "/tmp/logbatch.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  {
    base::LogBatch batch;
    for (int i = 0; i < 2000; ++i) {
      base::Logf("line %d of a long stretch that logs one line per file", i);
      if (i == 1000) base::WriteStderr("warning: in between\n");
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);

  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} line (\d+) of a long stretch that logs one line per file$)");
  int want = 0;
  bool sawWarning = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a line cut short";
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (want == 1001 && line == "warning: in between") {
      sawWarning = true;
      want = -1001;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    EXPECT_EQ(std::stoi(m[1]), want < 0 ? -want : want);
    want = want < 0 ? -want + 1 : want + 1;
  }
  EXPECT_EQ(want, 2000);
  EXPECT_TRUE(sawWarning) << "the warning comes right after line 1000";
}

}  // namespace

namespace {

// Everything written while a status line is kept, in order, one string per write.
class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view s) { writes.emplace_back(s); });
  }
  void TearDown() override {
    base::ClearStatusLine(false);
    base::SetLogSink(nullptr);
  }
  static std::string withoutPrefix(const std::string& w) {
    static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_replace(w, prefix, "");
  }
  std::vector<std::string> writes;
};

TEST_F(StatusLineTest, LogLinesAndWarningsEraseAndRedrawItInOneWrite) {
  base::Log("before");
  base::SetStatusLine("[ 1/3 ]");
  base::Log("one");
  base::SetStatusLine("[ 2/3 ]");
  base::WriteStderr("warning: raw\n");
  base::ClearStatusLine(true);
  base::Log("after");
  base::ClearStatusLine(true);  // nothing shown: nothing written
  const std::vector<std::string> want{
      "before\n",
      "\r\x1b[K[ 1/3 ]",
      "\r\x1b[Kone\n[ 1/3 ]",
      "\r\x1b[K[ 2/3 ]",
      "\r\x1b[Kwarning: raw\n[ 2/3 ]",
      "\n",
      "after\n",
  };
  ASSERT_EQ(writes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(withoutPrefix(writes[i]), want[i]);
  }
}

TEST_F(StatusLineTest, ErasedWhenNotKeptAndAroundOtherWrites) {
  base::AroundStatusLine([this] { writes.emplace_back("<out>"); });  // nothing shown yet
  base::SetStatusLine("[ x ]");
  base::AroundStatusLine([this] { writes.emplace_back("<out>"); });
  base::ClearStatusLine(false);
  base::Log("plain");
  const std::vector<std::string> want{"<out>", "\r\x1b[K[ x ]", "\r\x1b[K", "<out>", "[ x ]", "\r\x1b[K", "plain\n"};
  ASSERT_EQ(writes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(withoutPrefix(writes[i]), want[i]);
  }
}

}  // namespace
