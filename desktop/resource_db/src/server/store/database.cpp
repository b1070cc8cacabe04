/*
 * Wraps one SQLite connection with a cache of prepared statements, named parameters and nesting
 * transactions. Database::open sets the connection up and registers the SQL functions;
 * Database::query then lends out a cached statement as a Query, which is bound, stepped and given
 * back when it is destroyed. Database::run_raw compiles its text anew and bypasses the cache;
 * Database::execute and Transaction go through it. A Query and a Transaction point into the
 * Database that made them, so both must end before it does.
 */
#include "desktop/resource_db/src/server/store/database.h"

#include <sqlite3.h>

#include <cstring>
#include <unordered_map>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"

#include "desktop/resource_db/src/server/store/relevance.h"
#include "desktop/resource_db/src/server/store/tokenizer.h"

namespace zarp::resource_db {

namespace {

// SQLite keeps one error per connection, so this must be read before a later call on the
// connection can replace it.
DbError error_of(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

// Reads the current row of `statement` as an object of its columns.
json::Value raw_row(sqlite3_stmt* statement) {
  json::Object row;
  const int n = sqlite3_column_count(statement);
  for (int i = 0; i < n; ++i) {
    json::Value value;
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        value = json::Value::from_signed(sqlite3_column_int64(statement, i));
        break;
      case SQLITE_FLOAT:
        value = json::Value::from_float(sqlite3_column_double(statement, i));
        break;
      case SQLITE_TEXT:
        value = json::Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                        static_cast<size_t>(sqlite3_column_bytes(statement, i))));
        break;
      // JSON has no byte strings, so a blob becomes an array of numbers: the bytes 01 ff give
      // [1,255].
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
        json::Array array;
        for (int k = 0; k < sqlite3_column_bytes(statement, i); ++k) array.push_back(json::Value::from_unsigned(bytes[k]));
        value = json::Value(std::move(array));
        break;
      }
      default:
        break;
    }
    row.push_back(json::Member{sqlite3_column_name(statement, i), std::move(value)});
  }
  return json::Value(std::move(row));
}

}  // namespace

// A statement prepared once for the connection, with the index of each of
// its parameters by name: SQLite finds a name by a walk over all of them,
// which for a multi-row insert of thousands of parameters would cost each
// bind thousands of comparisons.
struct PreparedStatement {
  sqlite3_stmt* statement = nullptr;
  // Set while a Query holds the statement. It keeps make_room from finalizing the statement and
  // Database::query from lending it twice.
  bool in_use = false;
  // The value of Impl::uses when the statement was last lent; the smallest is the least recently
  // used.
  std::uint64_t last_use = 0;
  // Transparent, so that Query::parameter can look up a string_view without building a
  // std::string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> parameters;
};

struct Database::Impl {
  using Prepared = PreparedStatement;
  // Declared first, so that it outlives the connection whose indexes add to
  // it.
  Vocabularies vocabularies;
  // SQLite holds this field's address as the user data of the bulk write function. Impl lives on
  // the heap, so the address stays good when the Database is moved.
  bool bulk = false;
  sqlite3* db = nullptr;
  // Keyed by the whole SQL text: values belong in parameters, since each different text takes an
  // entry of its own.
  std::unordered_map<std::string, std::unique_ptr<Prepared>> statements;
  std::uint64_t uses = 0;

  // Makes room for one more statement: past the bound, the one used least
  // recently (and not in use now) is finalized.
  void make_room() {
    if (statements.size() < kMaxPreparedStatements) return;
    auto oldest = statements.end();
    for (auto it = statements.begin(); it != statements.end(); ++it)
      if (!it->second->in_use && (oldest == statements.end() || it->second->last_use < oldest->second->last_use))
        oldest = it;
    // With every statement in use nothing can go, and the cache grows past its bound for now.
    if (oldest == statements.end()) return;
    sqlite3_finalize(oldest->second->statement);
    statements.erase(oldest);
  }

  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  ~Impl() {
    for (auto& [text, prepared] : statements) sqlite3_finalize(prepared->statement);
    if (db) sqlite3_close(db);
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
// Defined here because deleting the unique_ptr's Impl needs the complete type.
Database::~Database() = default;

namespace {

// Turns the JSON text of a tag array into its words, joined by spaces: ["red","blue sky"] gives
// `red blue sky`. A tag that is no string is written as compact JSON. NULL, text that does not
// parse, a value that is no array and an empty array all give NULL.
void tag_words(sqlite3_context* result, int, sqlite3_value** argument) {
  if (sqlite3_value_type(argument[0]) == SQLITE_NULL) return sqlite3_result_null(result);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argument[0]));
  const auto size = static_cast<size_t>(sqlite3_value_bytes(argument[0]));
  auto parsed = json::parse(std::string_view(text ? text : "", size));
  const json::Array* tags = parsed.ok() ? parsed.value().if_array() : nullptr;
  if (!tags || tags->empty()) return sqlite3_result_null(result);
  std::string words;
  for (const json::Value& tag : *tags) {
    if (!words.empty()) words += ' ';
    if (const std::string* word = tag.if_string())
      words += *word;
    else
      words += json::to_compact(tag);
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, as `words` ends with this call.
  sqlite3_result_text(result, words.data(), static_cast<int>(words.size()), SQLITE_TRANSIENT);
}

}  // namespace

Result<Database, DbError> Database::open(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  const int rc = sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle of a failed open holds the error and must still be closed.
    DbError e = impl->db ? error_of(impl->db) : DbError{rc, sqlite3_errstr(rc)};
    return Err{std::move(e)};
  }
  sqlite3_extended_result_codes(impl->db, 1);
  Database db(std::move(impl));
  ZARP_TRY(db.execute("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON;"));
  ZARP_TRY(db.execute(kPageCachePragma));
  ZARP_TRY(register_properties_analyzer(db, db.impl_->vocabularies));
  // Reads the flag at each call, so SQL sees what set_bulk_write last set. It is not marked
  // deterministic, because its result changes with the flag.
  if (sqlite3_create_function_v2(
          db.handle(), std::string(kBulkWriteFunction).c_str(), 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, &db.impl_->bulk,
          [](sqlite3_context* context, int, sqlite3_value**) {
            sqlite3_result_int(context, *static_cast<const bool*>(sqlite3_user_data(context)) ? 1 : 0);
          },
          nullptr, nullptr, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  ZARP_TRY(register_field_relevance(db));
  // Deterministic, as the same text always gives the same words; SQLite demands this of functions
  // used in indexes and generated columns.
  if (sqlite3_create_function_v2(db.handle(), std::string(kTagWordsFunction).c_str(), 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, tag_words, nullptr,
                                 nullptr, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  return db;
}

Result<void, DbError> Database::execute(std::string_view sql) {
  auto responses = ZARP_TRY(run_raw(sql));
  (void)responses;
  return {};
}

// Runs the statements of `sql` in turn and returns one array of rows for each: `SELECT 1; SELECT
// 2` gives two arrays. At the first failure it stops and returns no rows; outside a transaction,
// the statements before it stay in effect.
Result<RawResponse, DbError> Database::run_raw(std::string_view sql) {
  RawResponse response;
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the one before it has run, so it can use a table that
    // was just created.
    if (sqlite3_prepare_v2(impl_->db, rest, static_cast<int>(end - rest), &statement, &tail) != SQLITE_OK)
      return Err{error_of(impl_->db)};
    rest = tail;
    if (!statement) continue;  // blanks or a comment
    json::Array rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(raw_row(statement));
    if (rc != SQLITE_DONE) {
      DbError e = error_of(impl_->db);
      sqlite3_finalize(statement);
      return Err{std::move(e)};
    }
    sqlite3_finalize(statement);
    response.push_back(json::Value(std::move(rows)));
  }
  return response;
}

// Only the first statement of `text` is compiled. The Query returned must be destroyed before the
// same text is asked for again.
Result<Query, DbError> Database::query(std::string_view text) {
  auto found = impl_->statements.find(std::string(text));
  if (found == impl_->statements.end()) {
    impl_->make_room();
    auto prepared = std::make_unique<Impl::Prepared>();
    if (sqlite3_prepare_v3(impl_->db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                           &prepared->statement, nullptr) != SQLITE_OK)
      return Err{error_of(impl_->db)};
    // Text of blanks or comments alone compiles without an error but gives no statement.
    ZARP_ASSERT(prepared->statement != nullptr);
    const int parameters = sqlite3_bind_parameter_count(prepared->statement);
    // SQLite counts parameters from 1. Names come with their prefix, as in `$path`; a bare `?` has
    // none and cannot be bound through Query.
    for (int i = 1; i <= parameters; ++i)
      if (const char* name = sqlite3_bind_parameter_name(prepared->statement, i))
        prepared->parameters.emplace(name, i);
    found = impl_->statements.emplace(std::string(text), std::move(prepared)).first;
  }
  Impl::Prepared& p = *found->second;
  // Two Queries on one statement would overwrite each other's bindings and position.
  ZARP_ASSERT(!p.in_use);
  p.last_use = ++impl_->uses;
  return Query(impl_->db, &p);
}

Vocabularies& Database::vocabularies() { return impl_->vocabularies; }
void Database::set_bulk_write(bool on) { impl_->bulk = on; }
bool Database::bulk_write() const { return impl_->bulk; }
// SQLite turns autocommit off from BEGIN, or an outermost SAVEPOINT, until the transaction ends.
bool Database::in_transaction() const { return !sqlite3_get_autocommit(impl_->db); }

DbError Database::last_error() const { return error_of(impl_->db); }
sqlite3* Database::handle() const { return impl_->db; }

Query::Query(sqlite3* db, PreparedStatement* prepared)
    : db_(db), prepared_(prepared), statement_(prepared->statement) {
  prepared_->in_use = true;
}
Query::Query(Query&& other) noexcept
    : db_(other.db_), prepared_(other.prepared_), statement_(other.statement_), suffix_(std::move(other.suffix_)) {
  // A null statement tells the moved-from Query's destructor not to give back what the new one now
  // holds.
  other.statement_ = nullptr;
}
Query::~Query() {
  if (!statement_) return;
  // A reset ends the statement's read or write but keeps its bindings, so these are cleared
  // separately; otherwise the next user of the text would inherit old values.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  prepared_->in_use = false;
}

int Query::parameter(std::string_view name) const {
  // "$<name><suffix>", built without an allocation for the names of the
  // store's statements.
  char buffer[96];
  std::string long_key;
  std::string_view key;
  // The name `path` with the suffix `_1` gives `$path_1`, 7 bytes. Name and suffix may have 95
  // bytes together before the allocating branch is taken.
  if (1 + name.size() + suffix_.size() <= sizeof buffer) {
    buffer[0] = '$';
    std::memcpy(buffer + 1, name.data(), name.size());
    std::memcpy(buffer + 1 + name.size(), suffix_.data(), suffix_.size());
    key = std::string_view(buffer, 1 + name.size() + suffix_.size());
  } else {
    ((long_key += '$') += name) += suffix_;
    key = long_key;
  }
  const auto found = prepared_->parameters.find(key);
  // A parameter left unbound would silently count as NULL, so a misspelt name is reported here.
  if (found == prepared_->parameters.end())
    throw BrokenInvariant("assertion failed: the statement has a parameter " + std::string(key));
  return found->second;
}

// Binding to a parameter that exists fails only on allocation or a value too
// large for SQLite, both outside what the store hands over.
void Query::bind_null(std::string_view name) { ZARP_ASSERT(sqlite3_bind_null(statement_, parameter(name)) == SQLITE_OK); }
void Query::bind_int(std::string_view name, std::int64_t value) {
  ZARP_ASSERT(sqlite3_bind_int64(statement_, parameter(name), value) == SQLITE_OK);
}
void Query::bind_float(std::string_view name, double value) {
  ZARP_ASSERT(sqlite3_bind_double(statement_, parameter(name), value) == SQLITE_OK);
}
void Query::bind_text(std::string_view name, std::string_view value) {
  // SQLite copies the value during the call, so the caller's buffer need not outlive it.
  ZARP_ASSERT(sqlite3_bind_text64(statement_, parameter(name), value.data(), value.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8) == SQLITE_OK);
}
void Query::bind_blob(std::string_view name, std::span<const std::uint8_t> value) {
  ZARP_ASSERT(sqlite3_bind_blob64(statement_, parameter(name), value.data(), value.size(), SQLITE_TRANSIENT) ==
              SQLITE_OK);
}

Result<bool, DbError> Query::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{error_of(db_)};
}

// Steps to the end, dropping any rows, and returns the row count of the latest INSERT, UPDATE or
// DELETE. Changes made by triggers or foreign key actions are not in it, and a SELECT leaves the
// earlier count standing.
Result<std::int64_t, DbError> Query::run() {
  while (ZARP_TRY(step())) {
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

int Query::columns() const { return sqlite3_column_count(statement_); }
std::string_view Query::column_name(int column) const { return sqlite3_column_name(statement_, column); }
ColumnType Query::column_type(int column) const {
  // The cast needs ColumnType to have the same numbers as SQLite's type codes.
  return static_cast<ColumnType>(sqlite3_column_type(statement_, column));
}
std::int64_t Query::column_int(int column) const { return sqlite3_column_int64(statement_, column); }
double Query::column_float(int column) const { return sqlite3_column_double(statement_, column); }
// The view points into SQLite's memory and ends with the next step or the Query's end. NULL and
// empty text both read as empty; column_type tells them apart.
std::string_view Query::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
              : std::string_view();
}
std::span<const std::uint8_t> Query::column_blob(int column) const {
  // Fetched before the size, since reading the blob may convert the value and change its length.
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  return {bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

// Inside an open transaction this makes a savepoint. All savepoints share one name and SQLite
// takes the innermost match, so nested transactions must end in reverse order. The address of `db`
// is kept, so the Database must not be moved meanwhile.
Result<Transaction, DbError> Transaction::begin(Database& db) {
  const bool nested = !sqlite3_get_autocommit(db.handle());
  ZARP_TRY(db.execute(nested ? "SAVEPOINT zarp_nested" : "BEGIN"));
  return Transaction(db, nested);
}
Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_), nested_(other.nested_) {
  other.db_ = nullptr;
}
Transaction::~Transaction() {
  // After some errors, such as a full disk, SQLite rolls back the whole transaction itself, and
  // nothing is left to undo. For a savepoint, ROLLBACK TO undoes the changes but keeps it open;
  // RELEASE then removes it.
  if (!db_ || sqlite3_get_autocommit(db_->handle())) return;
  (void)db_->execute(nested_ ? "ROLLBACK TO zarp_nested; RELEASE zarp_nested" : "ROLLBACK");
}
Result<void, DbError> Transaction::commit() {
  Database* db = db_;
  // Cleared first, so that the destructor does nothing after a commit, failed or not. A second
  // commit() is therefore not allowed.
  db_ = nullptr;
  if (nested_) {
    // Releasing only merges the changes into the enclosing transaction, whose rollback still
    // undoes them.
    auto released = db->execute("RELEASE zarp_nested");
    if (!released.ok() && !sqlite3_get_autocommit(db->handle()))
      (void)db->execute("ROLLBACK TO zarp_nested; RELEASE zarp_nested");
    return released;
  }
  auto committed = db->execute("COMMIT");
  // A COMMIT that fails can leave the transaction open; without this rollback the next begin()
  // would take itself for a nested one.
  if (!committed.ok() && !sqlite3_get_autocommit(db->handle())) (void)db->execute("ROLLBACK");
  return committed;
}

}  // namespace zarp::resource_db
