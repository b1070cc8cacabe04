// The FTS5 auxiliary function field_relevance, which ranks the records of a
// full-text index with one column per field (schema.h) field by field.
//
//   field_relevance(<index>, <weight of column 0>, <weight of column 1>, ...)
//
// A field matches when it holds every phrase of the query (the analyzer's
// match rule: the query is the words of a search text joined by AND, so a
// record whose words are spread over several fields is no hit). The result
// is the sum, over the matching fields, of the field's weight times its
// BM25 relevance computed from that field's own statistics: the number of
// records, the field's average length, and for each phrase the number of
// records whose field holds it (k1 = 1.2, b = 0.75, and an inverse document
// frequency of at least 1e-6, as FTS5's own bm25()). Higher is better. NULL
// when no field matches. A missing weight counts 1.
//
// The function keeps its per-query statistics with the query; it is safe on
// any connection it is registered with. Registration fails only with the
// database's error; a call with a weight that is not a number is an SQL
// error of the query.
#pragma once

#include <string_view>

#include "desktop/resource_db/src/client/commands.h"

namespace zarp::resource_db {

class Database;

inline constexpr std::string_view kFieldRelevance = "field_relevance";

// Registers field_relevance with the connection's FTS5 module.
Result<void, DbError> register_field_relevance(Database& db);

}  // namespace zarp::resource_db
