// The search database's connection to SQLite, and the statements run on it.
//
// `Database` owns one SQLite connection to one file, opened with the pragmas
// journal_mode=MEMORY, synchronous=OFF, foreign_keys=ON and cache_size (below),
// the tokenizer properties_analyzer and the ranking function field_relevance
// registered. Every store operation runs through a `Query`: the operation's
// statement text is a constant of the program, prepared once per connection
// on first use and reused after (at most kMaxPreparedStatements are kept;
// past that the one used least recently is finalized, to be prepared again
// when it is next used); every value reaches it as a bound named
// parameter ("$name"), never as text built into the statement. A Query steps
// its statement and reads its columns; when it goes out of scope the
// statement is reset and its bindings cleared.
//
// Failures are the database's own: `DbError` with SQLite's extended result
// code and message, returned unchanged. Binding a parameter name that the
// statement does not hold, or using one statement text in two Queries at
// once, is a programming error (BrokenInvariant).
//
// Not thread-safe: a Database and its Queries belong to the search database's
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/resource_db/src/client/commands.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarp::resource_db {

class Query;
class Vocabularies;
struct PreparedStatement;

// The SQL function that tells the schema's index triggers that a bulk write
// is under way (schema.h): 1 while it is, else 0.
inline constexpr std::string_view kBulkWriteFunction = "zarp_bulk_write";
// tag_words(<tags>): the texts of the JSON array <tags> joined by blanks, as
// group_concat(value, ' ') over json_each(<tags>) gives them (NULL for NULL,
// an empty array or a text that is no JSON), without a table-valued
// function, which FTS5 refuses in the statements it reads its content with.
inline constexpr std::string_view kTagWordsFunction = "tag_words";

inline constexpr size_t kMaxPreparedStatements = 64;

// A page cache of up to 16 MiB: a search reads many pages of the full-text
// index and of the key tables, which a cache of the default 2 MiB would read
// from the file again and again, one system call each. The file is read
// with read calls, not through a memory map, although a map is no faster
// here: a file cut short by another process ends a read through a map with
// SIGBUS, which would end the whole program, while a short read is an
// error of the one statement.
inline constexpr std::string_view kPageCachePragma = "PRAGMA cache_size=-16384";

class Database {
 public:
  // Opens `file` (created when missing) with the pragmas above and the
  // full-text extensions registered; the error of the first step that fails.
  static Result<Database, DbError> open(const std::filesystem::path& file);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs every statement of `sql` in order, each read to its end; stops at,
  // and returns, the first error.
  Result<void, DbError> execute(std::string_view sql);
  // The statement `text`, a constant of the program, ready to bind and step.
  // Fails with the error of preparing it.
  Result<Query, DbError> query(std::string_view text);
  // Runs every statement of an arbitrary text, returning each one's rows in
  // the form of RawResponse; stops at the first error.
  Result<RawResponse, DbError> run_raw(std::string_view sql);

  // The vocabularies of the connection's full-text indexes (tokenizer.h).
  Vocabularies& vocabularies();
  // Whether the index triggers stand aside for a bulk write (schema.h's
  // BulkWrite sets it).
  void set_bulk_write(bool on);
  bool bulk_write() const;

  // Whether a transaction is open.
  bool in_transaction() const;

  // The connection's current error.
  DbError last_error() const;
  sqlite3* handle() const;

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// SQLite's column kinds, in SQLite's own numbering.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Query {
 public:
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  // Bind the parameter "$<name><suffix>". REQUIRES: the statement holds it.
  void bind_null(std::string_view name);
  void bind_int(std::string_view name, std::int64_t value);
  void bind_float(std::string_view name, double value);
  void bind_text(std::string_view name, std::string_view value);
  void bind_blob(std::string_view name, std::span<const std::uint8_t> value);
  // What the binds append to every name from now on: a statement of several
  // rows names each row's parameters "$<name>_<row>", and the one set of
  // field writers binds any row of it.
  void set_parameter_suffix(std::string suffix) { suffix_ = std::move(suffix); }

  // Runs the statement to its next row: true when a row is ready, false when
  // it has finished, or the database's error.
  Result<bool, DbError> step();
  // Steps to the end, reading every row, or returns the first error. For an
  // INSERT, UPDATE or DELETE: the number of rows of its own table that it
  // inserted, changed or deleted (not those of triggers or cascades).
  Result<std::int64_t, DbError> run();

  // The columns of the current row. REQUIRES: step() returned true.
  int columns() const;
  std::string_view column_name(int column) const;
  ColumnType column_type(int column) const;
  std::int64_t column_int(int column) const;
  double column_float(int column) const;
  std::string_view column_text(int column) const;
  std::span<const std::uint8_t> column_blob(int column) const;

 private:
  friend class Database;
  Query(sqlite3* db, PreparedStatement* prepared);
  int parameter(std::string_view name) const;
  sqlite3* db_;
  PreparedStatement* prepared_;
  sqlite3_stmt* statement_;
  std::string suffix_;
};

// One transaction: begun by begin(), ended by commit(); a transaction that is
// neither committed nor failed to commit is rolled back when it goes out of
// scope. Begun inside another, it is a savepoint of the outer one: its commit
// keeps its changes for the outer one to commit or roll back, and its
// rollback undoes only its own.
class Transaction {
 public:
  static Result<Transaction, DbError> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // Commits; the error of the commit (the transaction is then rolled back).
  Result<void, DbError> commit();

 private:
  Transaction(Database& db, bool nested) : db_(&db), nested_(nested) {}
  Database* db_;
  bool nested_;
};

}  // namespace zarp::resource_db
