// The upload module's retries and replacing sends, told as events and rendered by the log
// lines and the JSON lines alike.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/sync_internal.h"
#include "cmd/sync_json.h"
#include "support/scoped.h"

namespace {

using syncer::RetryNote;

TEST(UploadEvents, RetriesAndReplacingSendsInTheLogAndTheJson) {
  struct Case {
    std::string name;
    std::function<void(syncer::SyncObserver&)> tell;
    std::string line;  // the log line's text; "" = none
    std::string json;  // the JSON line; "" = none
  };
  const std::string hostile = "a\nError: forged line\x1b]0;title\x07.txt";
  const Case cases[] = {
      {"asked for the first time",
       [](auto& o) { o.Retrying(RetryNote{"dir/a.txt", 1, 3.0, 3, true, true}); },
       "Service asked to retry dir/a.txt after 3s.",
       R"({"attempt":1,"event":"retry","path":"dir/a.txt","retry_after":3,"wait":3.0})"},
      // Told once per file in the log; every retry in the JSON.
      {"asked again",
       [](auto& o) { o.Retrying(RetryNote{"dir/a.txt", 2, 3.0, 3, true, false}); },
       "",
       R"({"attempt":2,"event":"retry","path":"dir/a.txt","retry_after":3,"wait":3.0})"},
      {"a pause of our own",
       [](auto& o) { o.Retrying(RetryNote{"b.txt", 1, 1.125, 0, false, false}); },
       "",
       R"({"attempt":1,"event":"retry","path":"b.txt","wait":1.125})"},
      {"replacing",
       [](auto& o) { o.Replacing("c.txt"); },
       "Replacing c.txt: an earlier upload of it may have been stored without an answer.",
       R"({"event":"replacing","path":"c.txt"})"},
      // A name from outside forges no line and sends no escape to the terminal.
      {"hostile name retried",
       [&](auto& o) { o.Retrying(RetryNote{hostile, 1, 2.0, 2, true, true}); },
       "Service asked to retry " + base::ShowName(hostile) + " after 2s.",
       nlohmann::json({{"event", "retry"}, {"path", hostile}, {"attempt", 1}, {"wait", 2.0}, {"retry_after", 2}})
           .dump()},
      {"hostile name replaced",
       [&](auto& o) { o.Replacing(hostile); },
       "Replacing " + base::ShowName(hostile) + ": an earlier upload of it may have been stored without an answer.",
       nlohmann::json({{"event", "replacing"}, {"path", hostile}}).dump()},
  };
  for (bool quiet : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (quiet ? " (quiet)" : ""));
      testsupport::LogCapture log;
      std::ostringstream out;
      cmd::LogLines lines(quiet, false);
      cmd::JsonEvents json(out, "", false);
      syncer::SyncEvents events;
      events.Add(&lines);
      events.Add(&json);
      c.tell(events);

      auto got = log.lines();
      if (c.line.empty()) {
        EXPECT_TRUE(got.empty()) << got[0];
      } else {
        ASSERT_EQ(got.size(), 1u);
        // After the time stamp, the whole text and nothing but one line end.
        const std::string& l = got[0];
        ASSERT_GE(l.size(), c.line.size() + 1);
        EXPECT_EQ(l.substr(l.size() - c.line.size() - 1), c.line + "\n") << l;
        for (size_t i = 0; i + 1 < l.size(); ++i) {
          const auto b = static_cast<unsigned char>(l[i]);
          EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw byte " << int(b) << " in " << l;
        }
      }

      std::string text = out.str();
      if (c.json.empty()) {
        EXPECT_EQ(text, "");
      } else {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        EXPECT_EQ(nlohmann::json::parse(text).dump(), c.json);
      }
    }
  }
}

}  // namespace

namespace {

// A success whose record the cache loses later: one outcome per file in every output, and
// the summary (computed by the run) last.
TEST(UploadEvents, ALostRecordIsNoSecondOutcome) {
  testsupport::LogCapture log;
  std::ostringstream out;
  cmd::LogLines lines(false, false);
  cmd::JsonEvents json(out, "", false);
  syncer::SyncEvents events;
  events.Add(&lines);
  events.Add(&json);
  events.Queued(2, 9);
  events.Finished({"a.txt", 4, 1, std::nullopt, false});
  events.Finished({"b.txt", 5, 1, std::nullopt, false});
  events.Problem({syncer::FileProblem::Kind::UploadLost, "b.txt",
                  base::Error("file b.txt uploaded but recording it failed: disk I/O error")});
  events.UploadsEnded();
  syncer::SyncSummary sum;
  sum.Found = sum.Queued = 2;
  sum.Uploaded = sum.Failed = 1;
  sum.UploadsRan = true;
  sum.ExitStatus = 1;
  events.Summary(sum);

  std::istringstream text(out.str());
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(text, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 5u) << out.str();
  std::map<std::string, int> outcomes;
  for (const auto& j : got) {
    if (j["event"] == "uploaded" || j["event"] == "failed") ++outcomes[j["path"]];
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 1}}));
  EXPECT_EQ(got[3].dump(),
            R"({"error":"file b.txt uploaded but recording it failed: disk I/O error","event":"unrecorded","path":"b.txt"})");
  EXPECT_EQ(got[4]["event"], "summary");
  EXPECT_EQ(got[4]["failed"], 1);

  // The log says why the file failed after all, and counts it so in its last line.
  EXPECT_EQ(log.with("Successfully uploaded").size(), 2u);
  auto failed = log.with("Failed to upload b.txt: file b.txt uploaded but recording it failed: disk I/O error");
  EXPECT_EQ(failed.size(), 1u);
  auto all = log.lines();
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.back().find("Upload process finished. Successful: 1, Failed: 1."), std::string::npos) << all.back();
}

}  // namespace
