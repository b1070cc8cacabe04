// The tokenizer properties_analyzer of the full-text indexes: one analysis
// for indexed texts and search texts alike.
//
// Analysis: a text is split at blanks, at punctuation (which is dropped) and
// wherever the kind of character changes between letter and digit; each
// word is case-folded by Unicode's simple case folding in every script (ICU;
// "Москва" to "москва", "ΑΛΦΑ" to "αλφα"), its accented Latin letters folded
// to their plain ASCII letters ("É" to "e", "ß" to "ss"), whether the accent
// is part of the letter or a combining mark after it (the decomposed form,
// NFD, in which macOS and some archives give names), and it is stemmed by
// the English Snowball stemmer (libstemmer). A combining mark on any other
// letter is composed with it where Unicode composes them, so both forms of
// "ё" give one word; a combining mark never splits a word.
//
// Index: a field's index holds its analyzed words, each once per
// occurrence, so a field's length is its number of words. Each index keeps
// the vocabulary of the words it was given (a word stays there after its
// last record has gone: it then finds nothing). A run of three digits or
// more also brings, at its own place, side terms that are no words, each
// kDigitPartMark and digits of the run: every two digits that follow each
// other, and the first kDigitPartLength digits from each digit after the
// first that has two after it ("20171": "20", "01", "17", "71", "0171" and
// "171"). A part of two digits is then found by one side term (and the run
// that it is), a part of three to kDigitPartLength digits by two prefix
// queries, on the side terms (at most ten terms) and on the runs that begin
// with it, in place of one term per run that holds it: runs of digits are
// many (dates, numbers of samples and of runs), and the parts that their
// searches type are short. A longer part is held by few runs, which the
// vocabulary finds.
//
// Match rule: a field matches a search text when every analyzed word of the
// search text is a part of some analyzed word of the field (the words may be
// parts of different words of the field, in any order). A search text
// without words matches nothing. The cost of one search is bounded: a word
// repeated in the search text counts once, the words after the first
// kMaxSearchWords different ones are ignored, and a search word of one
// letter matches only that one-letter word of a field (every word holds
// some letter, so as a part it would stand for most of the vocabulary).
//
// Search expressions: word_groups turns each search word into the group of
// the vocabulary's words that hold it (for a part of 2 to kDigitPartLength
// digits, the terms above), written as quoted FTS5 terms and
// prefix terms joined by OR, the groups joined by AND, so nothing of the
// user's text is read as FTS5 query syntax. FTS5 hands each quoted term back
// to the analyzer in query mode; the terms word_groups writes carry a mark
// that has it pass them on as they are (a word of the vocabulary is already
// analyzed, and a stem stemmed again could change), while any other query
// text is analyzed as an indexed text is.
//
// Pure, but for the vocabularies, which belong to their connection's thread;
// the analysis functions are thread-safe (each thread has its own stemmer).
// Registration fails only with the database's error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/resource_db/src/client/commands.h"

struct fts5_api;

namespace zarp::resource_db {

class Database;

inline constexpr std::string_view kPropertiesAnalyzer = "properties_analyzer";
inline constexpr size_t kMaxSearchWords = 16;
// What begins a side term of a run of digits, and the number of digits
// that a side term holds at most: the longest part of digits that the side
// terms find.
inline constexpr std::string_view kDigitPartMark = "\x02";
inline constexpr size_t kDigitPartLength = 4;

// The distinct words an index was given.
class Vocabulary {
 public:
  void add(std::string_view term);
  bool has(std::string_view term) const;
  // The words that hold `part`, in the order they were added.
  std::vector<std::string> containing(std::string_view part) const;
  // Whether it holds every word of its index: true once the index's own
  // list has been read into it, or the index was made empty on this
  // connection.
  bool complete() const { return complete_; }
  void set_complete() { complete_ = true; }

 private:
  bool complete_ = false;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> known_;
  std::string terms_;  // each word after a NUL
};

// The vocabularies of a connection's indexes, by the index name that the
// index gives the analyzer ("tokenize = 'properties_analyzer <name>'").
class Vocabularies {
 public:
  Vocabulary& of(std::string_view index);

 private:
  std::map<std::string, std::unique_ptr<Vocabulary>, std::less<>> by_index_;
};

// Whether `term`, a term of an index, is a side term of a run of digits
// (no word of the vocabulary).
bool is_digit_part_term(std::string_view term);

// The analyzed words of `text`, in order.
std::vector<std::string> analyze(std::string_view text);

// The number of analyzed words of `text`, which is the field's length for
// BM25: analyze(text).size(), counted without stemming, since the English
// stemmer never shortens a word to nothing.
size_t word_count(std::string_view text);

// The analyzed words of a search text that count: each once, in order, at
// most kMaxSearchWords.
std::vector<std::string> search_words(std::string_view text);

// The FTS5 expression of `words` over an index with `vocabulary`, and the
// number of FTS5 phrases of each word's group, in order (what
// field_relevance counts as one word each).
struct WordGroups {
  std::string expression;
  std::vector<std::uint32_t> sizes;
};
WordGroups word_groups(const Vocabulary& vocabulary, const std::vector<std::string>& words);

// The connection's FTS5 interface, or the database's error.
Result<fts5_api*, DbError> fts5_interface(Database& db);

// Registers properties_analyzer with the connection's FTS5 module; the
// indexes made with it add their words to `vocabularies`, which must outlive
// the connection.
Result<void, DbError> register_properties_analyzer(Database& db, Vocabularies& vocabularies);

}  // namespace zarp::resource_db
