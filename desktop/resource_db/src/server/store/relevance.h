// The FTS5 auxiliary function field_relevance, which ranks the records of a
// full-text index with one column per field (schema.h) field by field, and
// the SQL function field_lengths, which gives it each field's length.
//
//   field_relevance(<index>, <lengths>[, <words>], <weight of column 0>, <weight of column 1>, ...)
//   field_lengths(<text of column 0>, <text of column 1>, ...)
//
// The query's words: <words>, a BLOB of one unsigned 32-bit count per word
// in the machine's byte order, groups the query's phrases, in order, into
// words (the terms of the vocabulary that hold one search word, joined by
// OR: tokenizer.h); without it each phrase is a word of its own. A field
// matches when it holds every word of the query (some phrase of each; the
// analyzer's match rule: the words of a search text are joined by AND, so a
// record whose words are spread over several fields is no hit). The result
// is the sum, over the matching fields, of the field's weight times its
// BM25 relevance computed from that field's own statistics: the number of
// records, the field's average length, and for each word the number of
// places in the field that hold any of its phrases and the number of records
// whose field holds any of them (k1 = 1.2, b = 0.75, and an inverse document frequency
// of at least 1e-6, as FTS5's own bm25()). Higher is better. NULL when no
// field matches. A missing weight counts 1.
//
// A field's length is its number of analyzed words. <lengths> is the record's
// field_lengths of the texts its index holds, kept beside the index (the key
// tables of schema.h), so that ranking a hit reads no size table; NULL has
// the index count them from its texts, which is slower but gives the same
// result.
//
// field_lengths is a BLOB of one unsigned 32-bit count per argument, in the
// machine's byte order (the database lives only as long as its process); a
// NULL argument counts 0.
//
// The functions keep their per-query statistics with the query; they are
// safe on any connection they are registered with. Registration fails only
// with the database's error; a call with a weight that is not a number,
// lengths of another size than the index's columns, or words that do not
// add up to the query's phrases, is an SQL error of the query.
#pragma once

#include <string_view>

#include "desktop/resource_db/src/client/commands.h"

namespace zarp::resource_db {

class Database;

inline constexpr std::string_view kFieldRelevance = "field_relevance";
inline constexpr std::string_view kFieldLengths = "field_lengths";

// Registers field_relevance with the connection's FTS5 module, and
// field_lengths with the connection.
Result<void, DbError> register_field_relevance(Database& db);

}  // namespace zarp::resource_db
