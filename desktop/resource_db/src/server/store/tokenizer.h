// The tokenizer properties_analyzer of the full-text indexes: one analysis
// for indexed texts and search texts alike.
//
// Analysis: a text is split at blanks, at punctuation (which is dropped) and
// wherever the kind of character changes between letter and digit; each
// word is case-folded by Unicode's simple case folding in every script (ICU;
// "Москва" to "москва", "ΑΛΦΑ" to "αλφα"), its accented Latin letters folded
// to their plain ASCII letters ("É" to "e", "ß" to "ss"), and it is stemmed
// by the English Snowball stemmer (libstemmer).
//
// Index: a field's index holds every suffix of every analyzed word ("stars"
// gives "star", "tar", "ar", "r"), all at the word's position, so a field's
// length is its number of words. A term that is a prefix of one of them is
// a part of the word: this gives the hits of an index of every run of 1 to
// 15 characters of a word, with one index entry per character in place of up
// to fifteen.
//
// Match rule: a field matches a search text when every analyzed word of the
// search text is a part of some analyzed word of the field (the words may be
// parts of different words of the field, in any order). A search text
// without words matches nothing. A word of more than 15 characters must be
// a part of a word as a whole. The cost of one search is bounded: a word
// repeated in the search text counts once, the words after the first
// kMaxSearchWords different ones are ignored, and a search word of one
// letter matches only that one-letter word of a field (every word holds
// some letter, so as a part it would cost a walk over the whole index).
//
// Search expressions: match_expression writes the words of a search text,
// split, lower-cased and folded, as quoted FTS5 prefix terms joined by AND,
// so nothing of the user's text is read as FTS5 query syntax. FTS5 hands
// each quoted term back to the analyzer in query mode, which stems it and
// gives the word alone, without suffixes.
//
// Pure; the functions are thread-safe (each thread has its own stemmer).
// Registration fails only with the database's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/resource_db/src/client/commands.h"

struct fts5_api;

namespace zarp::resource_db {

class Database;

inline constexpr std::string_view kPropertiesAnalyzer = "properties_analyzer";
inline constexpr size_t kMaxSearchWords = 16;

// The analyzed words of `text`, in order.
std::vector<std::string> analyze(std::string_view text);

// The number of analyzed words of `text`, which is the field's length for
// BM25: analyze(text).size(), counted without stemming, since the English
// stemmer never shortens a word to nothing.
size_t word_count(std::string_view text);

// The terms that the index holds for `text`: each word's suffixes, longest
// first, word after word.
std::vector<std::string> indexed_terms(std::string_view text);

// The FTS5 expression that finds the fields matching `text` by the match
// rule; empty when the text has no words.
std::string match_expression(std::string_view text);

// The connection's FTS5 interface, or the database's error.
Result<fts5_api*, DbError> fts5_interface(Database& db);

// Registers properties_analyzer with the connection's FTS5 module.
Result<void, DbError> register_properties_analyzer(Database& db);

}  // namespace zarp::resource_db
