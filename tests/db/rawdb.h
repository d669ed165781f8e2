#pragma once
// The cache tests' helpers: the direct connection shared with the other tests, opening a
// Manager on a file, and the clock.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/error.h"
#include "db/database.h"
#include "support/rawdb.h"

namespace dbtest {

using testsupport::RawDb;

/// OpenHandle + NewManager on `path`.
inline base::Result<std::unique_ptr<db::Manager>> Open(const std::string& path) {
  TRY_ASSIGN(std::unique_ptr<db::Handle> h, db::OpenHandle(path));
  return db::NewManager(std::move(h));
}

/// The current wall-clock second.
inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace dbtest
