/*
 * Gives tests plain SQL access to a database file through one SQLite connection. Exec runs
 * statements for their effect, Column steps through a query and gathers text, and One builds on
 * Column. Errors end in fail, which throws with SQLite's message.
 */
#include "support/rawdb.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace testsupport {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& sql) {
  // Thrown inside the test body, so GoogleTest reports it as that test's failure.
  throw std::runtime_error("fixture SQL failed: " + std::string(sqlite3_errmsg(db)) + " in: " + sql);
}

}  // namespace

RawDb::RawDb(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    fail(db_, "open " + path);
  }
  // Waits up to 10 seconds for a lock held by another connection instead of failing at once as
  // busy.
  sqlite3_busy_timeout(db_, 10000);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

void RawDb::Exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, sql);
}

std::vector<std::string> RawDb::Column(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(db_, sql);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (sqlite3_column_type(s, 0) == SQLITE_NULL) {
      out.emplace_back("NULL");
    } else {
      // Passing the byte count keeps text with embedded NUL bytes whole.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
  }
  sqlite3_finalize(s);
  // Checked after finalizing, so the statement is released on the throwing path too; the
  // connection still holds the error of the failed step.
  if (rc != SQLITE_DONE) fail(db_, sql);
  return out;
}

std::string RawDb::One(const std::string& sql) {
  std::vector<std::string> col = Column(sql);
  return col.empty() ? "" : col.front();
}

}  // namespace testsupport
