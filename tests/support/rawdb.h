#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

/// A direct connection to a cache file, independent of the code under test: builds fixtures
/// and inspects what the cache wrote. Every failure stops the test with SQLite's message.
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void Exec(const std::string& sql);
  /// The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql);
  /// The first column of the first row, as text ("NULL" for NULL; "" when there is no row).
  std::string One(const std::string& sql);
  int64_t Int(const std::string& sql) { return std::stoll(One(sql)); }

 private:
  sqlite3* db_ = nullptr;
};
}  // namespace testsupport
