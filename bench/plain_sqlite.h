// Plain SQLite calls for the benchmarks' baselines: the same changes that the
// search database makes, written directly against the C interface, without
// result checks.
#pragma once

#include <sqlite3.h>

#include <string>

namespace zarp::bench {

inline sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  return statement;
}

inline void bind_text(sqlite3_stmt* statement, int index, const std::string& value) {
  sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Steps the statement once and resets it for the next values.
inline void run_once(sqlite3_stmt* statement) {
  sqlite3_step(statement);
  sqlite3_reset(statement);
}

}  // namespace zarp::bench
