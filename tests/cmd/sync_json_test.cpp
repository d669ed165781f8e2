// The JSON lines of a sync: one object per line, and the token masked wherever it is echoed.
#include "base/redact.h"
#include "cmd/sync_json.h"

#include "cmd/auth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace {

// The raw token enters the output only through the error text of the second Finished call, so that
// call alone decides both the search for the token and the comparison with base::MaskToken.
TEST(JsonEvents, OneObjectPerLineWithTheTokenMasked) {
  const std::string token = "tok-0123456789-secret";
  std::ostringstream out;
  cmd::JsonEvents events(out, token, false);
  events.Started({"1.1.3", "/data/tree", "example.org", 4});
  events.Renamed({true, "a b", "a-b", "unsupported characters in folder name"});
  events.Queued(2, 30);
  events.Finished({"a-b/x.txt", 10, 1, std::nullopt, false});
  events.Finished({"y.txt", 20, 3,
                   base::Error("gave up after 3 attempts: status 500: echo Authorization: Token " + token + " end"),
                   false});
  // The summary is handed in ready-made, not counted from the events: its numbers are chosen to
  // agree with the calls above, one upload of 10 bytes and one failure out of 2 queued files.
  events.Summary({2, 2, 1, 1, 0, 10, 1.5, 1});

  std::istringstream lines(out.str());
  std::vector<nlohmann::json> got;
  // parse throws on anything but a single JSON value, so two objects on one line, or one object
  // broken over two lines, fail the test here.
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 6u) << out.str();
  EXPECT_EQ(out.str().find(token), std::string::npos);
  // dump() sorts the members by name, so the expected strings are alphabetical whatever order was
  // written; the order in the output is checked on the raw text at the end.
  EXPECT_EQ(got[0].dump(), R"({"concurrency":4,"directory":"/data/tree","domain":"example.org","event":"start","version":"1.1.3"})");
  EXPECT_EQ(got[1]["kind"], "folder");
  EXPECT_EQ(got[3].dump(), R"({"attempts":1,"bytes":10,"event":"uploaded","path":"a-b/x.txt"})");
  EXPECT_EQ(got[4]["error"], "gave up after 3 attempts: status 500: echo Authorization: Token " + base::MaskToken(token) + " end");
  EXPECT_EQ(got[4]["permanent"], false);
  EXPECT_EQ(got[5].dump(),
            R"({"bytes_sent":10,"event":"summary","excluded":0,"exit_status":1,"failed":1,"found":2,"queued":2,"seconds":1.5,"unchanged":0,"uploaded":1})");
  // Members keep the order in which they are documented.
  EXPECT_EQ(out.str().substr(0, 19), R"({"event":"start","v)");
}

// All three tokens are prefixes of "services", and "ser" also starts the file name, so a plain
// search and replace would damage the path.
TEST(JsonEvents, AShortTokenNeverMasksPartsOfPaths) {
  // Too short to mask inside other text: paths and errors come out as they are.
  for (const std::string token : {"s", "se", "ser"}) {
    SCOPED_TRACE(token);
    base::ClearSecrets();
    std::ostringstream out;
    cmd::JsonEvents events(out, token, false);
    events.Finished({"services/ser-notes.txt", 10, 1, std::nullopt, false});
    events.Decided({"services/ser-notes.txt", 10, syncer::FileFate::New, ""});
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(nlohmann::json::parse(line)["path"], "services/ser-notes.txt") << line;
    }
  }
  // The secrets outlive the JsonEvents objects, so they are dropped again for the tests that run
  // next.
  base::ClearSecrets();
}

TEST(JsonEvents, ThePlanOfADryRun) {
  std::ostringstream out;
  cmd::JsonEvents events(out, "", false);
  // The fifth value marks the dry run.
  events.Started({"1.1.3", "/data/tree", "example.org", 4, true});
  events.Excluded("Tax Returns/2023.pdf", ".kelvaneignore");
  // With no rule to name, the "by" member is left out rather than written empty.
  events.Excluded("a.tar.gz", "");
  // The old status shows up only for b.txt below: the skip line of a.txt carries none, although
  // "UPLOADED" is passed in.
  events.Decided({"a.txt", 4, syncer::FileFate::Unchanged, "UPLOADED"});
  events.Decided({"b.txt", 5, syncer::FileFate::Unfinished, "FAILED"});
  std::istringstream lines(out.str());
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 5u) << out.str();
  EXPECT_EQ(got[0]["dry_run"], true);
  EXPECT_EQ(got[1].dump(), R"({"by":".kelvaneignore","event":"excluded","path":"Tax Returns/2023.pdf"})");
  EXPECT_EQ(got[2].dump(), R"({"event":"excluded","path":"a.tar.gz"})");
  EXPECT_EQ(got[3].dump(), R"({"action":"skip","bytes":4,"event":"plan","path":"a.txt","reason":"unchanged"})");
  EXPECT_EQ(got[4].dump(),
            R"({"action":"upload","bytes":5,"event":"plan","path":"b.txt","reason":"unfinished","status":"FAILED"})");
}

}  // namespace
