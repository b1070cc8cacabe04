#include "desktop/resource_db/src/server/store/relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/resource_db/src/server/store/database.h"
#include "desktop/resource_db/src/server/store/tokenizer.h"

namespace zarp::resource_db {

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What one query's ranking needs of the whole index, read on its first row,
// and the per-row counts, kept here so that a row allocates nothing.
struct Statistics {
  int columns = 0;
  int phrases = 0;
  std::vector<double> average_length;  // per column
  std::vector<double> idf;             // per column and phrase: [column * phrases + phrase]
  std::vector<int> frequency;          // the current row's, laid out as idf
};

// Counts, per column, the records whose column holds the phrase of the
// query that calls back.
int count_columns(const Fts5ExtensionApi* api, Fts5Context* context, void* counts) {
  auto& per_column = *static_cast<std::vector<sqlite3_int64>*>(counts);
  Fts5PhraseIter iter;
  int column = -1;
  const int rc = api->xPhraseFirstColumn(context, 0, &iter, &column);
  if (rc != SQLITE_OK) return rc;
  for (; column >= 0; api->xPhraseNextColumn(context, &iter, &column))
    if (column < static_cast<int>(per_column.size())) ++per_column[static_cast<size_t>(column)];
  return SQLITE_OK;
}

int read_statistics(const Fts5ExtensionApi* api, Fts5Context* context, Statistics& s) {
  s.columns = api->xColumnCount(context);
  s.phrases = api->xPhraseCount(context);
  sqlite3_int64 records = 0;
  int rc = api->xRowCount(context, &records);
  if (rc != SQLITE_OK) return rc;
  s.average_length.assign(static_cast<size_t>(s.columns), 0.0);
  for (int c = 0; c < s.columns; ++c) {
    sqlite3_int64 tokens = 0;
    if ((rc = api->xColumnTotalSize(context, c, &tokens)) != SQLITE_OK) return rc;
    s.average_length[static_cast<size_t>(c)] = records > 0 ? static_cast<double>(tokens) / records : 0.0;
  }
  const size_t cells = static_cast<size_t>(s.columns) * static_cast<size_t>(s.phrases);
  s.idf.assign(cells, 0.0);
  s.frequency.assign(cells, 0);
  for (int p = 0; p < s.phrases; ++p) {
    std::vector<sqlite3_int64> holding(static_cast<size_t>(s.columns), 0);
    if ((rc = api->xQueryPhrase(context, p, &holding, count_columns)) != SQLITE_OK) return rc;
    for (int c = 0; c < s.columns; ++c) {
      const double hits = static_cast<double>(holding[static_cast<size_t>(c)]);
      const double idf = std::log((static_cast<double>(records) - hits + 0.5) / (hits + 0.5));
      s.idf[static_cast<size_t>(c * s.phrases + p)] = idf > 0.0 ? idf : 1e-6;
    }
  }
  return SQLITE_OK;
}

void field_relevance(const Fts5ExtensionApi* api, Fts5Context* context, sqlite3_context* result, int arguments,
                     sqlite3_value** argument) {
  auto* s = static_cast<Statistics*>(api->xGetAuxdata(context, 0));
  if (!s) {
    auto fresh = std::make_unique<Statistics>();
    if (const int rc = read_statistics(api, context, *fresh); rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    s = fresh.get();
    const int rc = api->xSetAuxdata(context, fresh.release(), [](void* p) { delete static_cast<Statistics*>(p); });
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
  }

  // The record's field lengths, when the caller has them.
  const unsigned char* lengths = nullptr;
  if (arguments > 0 && sqlite3_value_type(argument[0]) != SQLITE_NULL) {
    const auto* blob = static_cast<const unsigned char*>(sqlite3_value_blob(argument[0]));
    if (sqlite3_value_bytes(argument[0]) != s->columns * static_cast<int>(sizeof(std::uint32_t)) || !blob) {
      sqlite3_result_error(result, "field_relevance: the lengths do not fit the index", -1);
      return;
    }
    lengths = blob;
  }
  const int weights = arguments > 0 ? arguments - 1 : 0;
  sqlite3_value** weight = argument + (arguments > 0 ? 1 : 0);

  std::fill(s->frequency.begin(), s->frequency.end(), 0);
  for (int p = 0; p < s->phrases; ++p) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    if (const int rc = api->xPhraseFirst(context, p, &iter, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    for (; column >= 0; api->xPhraseNext(context, &iter, &column, &offset))
      if (column < s->columns) ++s->frequency[static_cast<size_t>(column * s->phrases + p)];
  }

  bool matched = false;
  double total = 0.0;
  for (int c = 0; c < s->columns; ++c) {
    const int* frequency = &s->frequency[static_cast<size_t>(c * s->phrases)];
    bool holds_all = s->phrases > 0;
    for (int p = 0; p < s->phrases && holds_all; ++p) holds_all = frequency[p] > 0;
    if (!holds_all) continue;
    int length = 0;
    if (lengths) {
      std::uint32_t stored;
      std::memcpy(&stored, lengths + static_cast<size_t>(c) * sizeof stored, sizeof stored);
      length = static_cast<int>(stored);
    } else if (const int rc = api->xColumnSize(context, c, &length); rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    double w = 1.0;
    if (c < weights) {
      const int type = sqlite3_value_numeric_type(weight[c]);
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        sqlite3_result_error(result, "field_relevance: a weight is not a number", -1);
        return;
      }
      w = sqlite3_value_double(weight[c]);
    }
    const double d = kK1 * (1.0 - kB + kB * length / s->average_length[static_cast<size_t>(c)]);
    double field = 0.0;
    for (int p = 0; p < s->phrases; ++p) {
      const double f = frequency[p];
      field += s->idf[static_cast<size_t>(c * s->phrases + p)] * f * (kK1 + 1.0) / (f + d);
    }
    total += w * field;
    matched = true;
  }
  if (matched)
    sqlite3_result_double(result, total);
  else
    sqlite3_result_null(result);
}

void field_lengths(sqlite3_context* result, int texts, sqlite3_value** text) {
  std::vector<std::uint32_t> lengths(static_cast<size_t>(texts), 0);
  for (int i = 0; i < texts; ++i) {
    if (sqlite3_value_type(text[i]) == SQLITE_NULL) continue;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(text[i]));
    const auto size = static_cast<size_t>(sqlite3_value_bytes(text[i]));
    if (bytes) lengths[static_cast<size_t>(i)] = static_cast<std::uint32_t>(word_count(std::string_view(bytes, size)));
  }
  sqlite3_result_blob(result, lengths.data(), static_cast<int>(lengths.size() * sizeof(std::uint32_t)),
                      SQLITE_TRANSIENT);
}

}  // namespace

Result<void, DbError> register_field_relevance(Database& db) {
  fts5_api* api = ZARP_TRY(fts5_interface(db));
  const std::string name(kFieldRelevance);
  if (api->xCreateFunction(api, name.c_str(), nullptr, field_relevance, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  const std::string lengths(kFieldLengths);
  if (sqlite3_create_function_v2(db.handle(), lengths.c_str(), -1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 field_lengths, nullptr, nullptr, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  return {};
}

}  // namespace zarp::resource_db
