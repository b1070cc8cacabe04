#include "desktop/resource_db/src/server/store/relevance.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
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
// and the per-row counts, kept here so that a row allocates nothing. A word
// is a group of consecutive phrases of the query (its terms); without
// groups, each phrase is a word.
struct Statistics {
  int columns = 0;
  int phrases = 0;
  int words = 0;
  std::vector<int> word_of;             // per phrase
  std::vector<bool> several_phrases;    // per word
  std::vector<double> average_length;   // per column
  std::vector<double> idf;              // per column and word: [column * words + word]
  std::vector<int> frequency;           // the current row's, laid out as idf
  // The current row's places of the words of several phrases: their cell
  // of frequency, then the place.
  std::vector<std::uint64_t> places;
};

// The records, per column, whose column holds the phrase of the query that
// calls back.
struct Holding {
  std::vector<std::vector<sqlite3_int64>> records;  // per column
};

int collect_columns(const Fts5ExtensionApi* api, Fts5Context* context, void* holding) {
  auto& per_column = static_cast<Holding*>(holding)->records;
  const sqlite3_int64 record = api->xRowid(context);
  Fts5PhraseIter iter;
  int column = -1;
  const int rc = api->xPhraseFirstColumn(context, 0, &iter, &column);
  if (rc != SQLITE_OK) return rc;
  for (; column >= 0; api->xPhraseNextColumn(context, &iter, &column))
    if (column < static_cast<int>(per_column.size())) per_column[static_cast<size_t>(column)].push_back(record);
  return SQLITE_OK;
}

// The words of the query: `groups` (a BLOB of one unsigned 32-bit count of
// phrases per word) or none. False when the counts do not add up to the
// query's phrases.
bool read_words(sqlite3_value* groups, Statistics& s) {
  s.word_of.assign(static_cast<size_t>(s.phrases), 0);
  if (!groups) {
    for (int p = 0; p < s.phrases; ++p) s.word_of[static_cast<size_t>(p)] = p;
    s.words = s.phrases;
    s.several_phrases.assign(static_cast<size_t>(s.words), false);
    return true;
  }
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(groups));
  const int size = sqlite3_value_bytes(groups);
  if (size % static_cast<int>(sizeof(std::uint32_t)) != 0) return false;
  s.words = size / static_cast<int>(sizeof(std::uint32_t));
  int phrase = 0;
  for (int w = 0; w < s.words; ++w) {
    std::uint32_t count;
    std::memcpy(&count, bytes + static_cast<size_t>(w) * sizeof count, sizeof count);
    for (std::uint32_t k = 0; k < count; ++k, ++phrase) {
      if (phrase >= s.phrases) return false;
      s.word_of[static_cast<size_t>(phrase)] = w;
    }
  }
  if (phrase != s.phrases) return false;
  s.several_phrases.assign(static_cast<size_t>(s.words), false);
  for (int p = 1; p < s.phrases; ++p)
    if (s.word_of[static_cast<size_t>(p)] == s.word_of[static_cast<size_t>(p - 1)])
      s.several_phrases[static_cast<size_t>(s.word_of[static_cast<size_t>(p)])] = true;
  return true;
}

int read_statistics(const Fts5ExtensionApi* api, Fts5Context* context, sqlite3_value* groups, Statistics& s) {
  s.columns = api->xColumnCount(context);
  s.phrases = api->xPhraseCount(context);
  if (!read_words(groups, s)) return SQLITE_MISMATCH;
  sqlite3_int64 records = 0;
  int rc = api->xRowCount(context, &records);
  if (rc != SQLITE_OK) return rc;
  s.average_length.assign(static_cast<size_t>(s.columns), 0.0);
  for (int c = 0; c < s.columns; ++c) {
    sqlite3_int64 tokens = 0;
    if ((rc = api->xColumnTotalSize(context, c, &tokens)) != SQLITE_OK) return rc;
    s.average_length[static_cast<size_t>(c)] = records > 0 ? static_cast<double>(tokens) / records : 0.0;
  }
  const size_t cells = static_cast<size_t>(s.columns) * static_cast<size_t>(s.words);
  s.idf.assign(cells, 0.0);
  s.frequency.assign(cells, 0);
  // A word's records: those that hold any of its phrases, each once.
  for (int p = 0; p < s.phrases;) {
    Holding holding{std::vector<std::vector<sqlite3_int64>>(static_cast<size_t>(s.columns))};
    const int word = s.word_of[static_cast<size_t>(p)];
    const int first = p;
    for (; p < s.phrases && s.word_of[static_cast<size_t>(p)] == word; ++p)
      if ((rc = api->xQueryPhrase(context, p, &holding, collect_columns)) != SQLITE_OK) return rc;
    for (int c = 0; c < s.columns; ++c) {
      auto& held = holding.records[static_cast<size_t>(c)];
      // One phrase reaches each record once; several may reach it again.
      if (p - first > 1) {
        std::sort(held.begin(), held.end());
        held.erase(std::unique(held.begin(), held.end()), held.end());
      }
      const double hits = static_cast<double>(held.size());
      const double idf = std::log((static_cast<double>(records) - hits + 0.5) / (hits + 0.5));
      s.idf[static_cast<size_t>(c * s.words + word)] = idf > 0.0 ? idf : 1e-6;
    }
  }
  return SQLITE_OK;
}

void field_relevance(const Fts5ExtensionApi* api, Fts5Context* context, sqlite3_context* result, int arguments,
                     sqlite3_value** argument) {
  // field_relevance(<index>, <lengths>[, <groups>], <weights>...): the
  // groups are the one BLOB argument after the lengths.
  sqlite3_value* groups = arguments > 1 && sqlite3_value_type(argument[1]) == SQLITE_BLOB ? argument[1] : nullptr;
  auto* s = static_cast<Statistics*>(api->xGetAuxdata(context, 0));
  if (!s) {
    auto fresh = std::make_unique<Statistics>();
    if (const int rc = read_statistics(api, context, groups, *fresh); rc != SQLITE_OK) {
      if (rc == SQLITE_MISMATCH)
        sqlite3_result_error(result, "field_relevance: the groups do not fit the query", -1);
      else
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
  const int skipped = arguments > 0 ? (groups ? 2 : 1) : 0;
  const int weights = arguments - skipped;
  sqlite3_value** weight = argument + skipped;

  // A word's frequency in a field is the number of places that hold any of
  // its phrases. The vocabulary's terms of one word hold different places,
  // but the two queries of a part of digits may meet at one (a run that
  // begins with the part and holds it again), as may two side terms of a
  // run: the places of a word of several phrases are counted once each.
  std::fill(s->frequency.begin(), s->frequency.end(), 0);
  s->places.clear();
  for (int p = 0; p < s->phrases; ++p) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    if (const int rc = api->xPhraseFirst(context, p, &iter, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    const int word = s->word_of[static_cast<size_t>(p)];
    const bool several = s->several_phrases[static_cast<size_t>(word)];
    for (; column >= 0; api->xPhraseNext(context, &iter, &column, &offset)) {
      if (column >= s->columns) continue;
      const auto cell = static_cast<std::uint64_t>(column * s->words + word);
      if (several)
        s->places.push_back(cell << 32 | static_cast<std::uint32_t>(offset));
      else
        ++s->frequency[cell];
    }
  }
  if (!s->places.empty()) {
    std::sort(s->places.begin(), s->places.end());
    s->places.erase(std::unique(s->places.begin(), s->places.end()), s->places.end());
    for (const std::uint64_t place : s->places) ++s->frequency[static_cast<size_t>(place >> 32)];
  }

  bool matched = false;
  double total = 0.0;
  for (int c = 0; c < s->columns; ++c) {
    const int* frequency = &s->frequency[static_cast<size_t>(c * s->words)];
    bool holds_all = s->words > 0;
    for (int w = 0; w < s->words && holds_all; ++w) holds_all = frequency[w] > 0;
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
    for (int word = 0; word < s->words; ++word) {
      const double f = frequency[word];
      field += s->idf[static_cast<size_t>(c * s->words + word)] * f * (kK1 + 1.0) / (f + d);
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
  // The indexes have a few columns: their lengths stay on the stack.
  std::uint32_t few[16];
  std::vector<std::uint32_t> many;
  std::uint32_t* lengths = few;
  if (static_cast<size_t>(texts) > std::size(few)) {
    many.resize(static_cast<size_t>(texts));
    lengths = many.data();
  }
  for (int i = 0; i < texts; ++i) {
    lengths[i] = 0;
    if (sqlite3_value_type(text[i]) == SQLITE_NULL) continue;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(text[i]));
    const auto size = static_cast<size_t>(sqlite3_value_bytes(text[i]));
    if (bytes) lengths[i] = static_cast<std::uint32_t>(word_count(std::string_view(bytes, size)));
  }
  sqlite3_result_blob(result, lengths, static_cast<int>(static_cast<size_t>(texts) * sizeof(std::uint32_t)),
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
