#include "desktop/resource_db/src/server/store/tokenizer.h"

#include <sqlite3.h>

#include <cstdint>

#include "desktop/resource_db/src/server/store/database.h"

namespace zarp::resource_db {

namespace {

enum class CharClass { Blank, Punct, Digit, Letter };

struct CodePoint {
  char32_t value;
  size_t length;  // bytes in the text
};

// Decodes the character at `at`; a byte that starts no valid sequence is a
// character of its own (the texts come from SQLite, which holds UTF-8, so
// this only keeps the tokenizer total).
CodePoint decode_at(std::string_view text, size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1};
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {b, 1};
  char32_t value = b & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, length};
}

CharClass classify(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
      c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return CharClass::Blank;
  if (c >= '0' && c <= '9') return CharClass::Digit;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? CharClass::Letter : CharClass::Punct;
  // Control characters, Latin-1 signs, general punctuation and the CJK marks.
  if (c < 0xA0 || (c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA) || c == 0xD7 || c == 0xF7 ||
      (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003))
    return CharClass::Punct;
  return CharClass::Letter;
}

void append_lower(std::string& out, std::string_view text, CodePoint cp, size_t at) {
  char32_t c = cp.value;
  if (c >= 'A' && c <= 'Z') {
    out.push_back(static_cast<char>(c + 32));
    return;
  }
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
    c += 0x20;
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return;
  }
  out.append(text.substr(at, cp.length));
}

// Calls `emit(term, start, end)` for each token of `text`, with its byte range
// in the text; stops when emit returns false.
template <class Emit>
void tokenize(std::string_view text, Emit&& emit) {
  std::string term;
  size_t start = 0;
  CharClass current = CharClass::Blank;
  for (size_t at = 0; at <= text.size();) {
    CodePoint cp{0, 1};
    CharClass cls = CharClass::Blank;
    if (at < text.size()) {
      cp = decode_at(text, at);
      cls = classify(cp.value);
    }
    const bool word = cls == CharClass::Digit || cls == CharClass::Letter;
    if (!term.empty() && cls != current) {
      if (!emit(term, start, at)) return;
      term.clear();
    }
    if (at == text.size()) break;
    if (word) {
      if (term.empty()) start = at;
      append_lower(term, text, cp, at);
    }
    current = cls;
    at += cp.length;
  }
}

// The FTS5 side: the analyzer has no options and no state.
struct Fts5Analyzer {};

int create_analyzer(void*, const char**, int, Fts5Tokenizer** out) {
  static Fts5Analyzer instance;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}
void delete_analyzer(Fts5Tokenizer*) {}
int tokenize_for_fts5(Fts5Tokenizer*, void* context, int, const char* text, int length,
                      int (*token)(void*, int, const char*, int, int, int)) {
  int rc = SQLITE_OK;
  tokenize(std::string_view(text, static_cast<size_t>(length)), [&](const std::string& term, size_t start, size_t end) {
    rc = token(context, 0, term.data(), static_cast<int>(term.size()), static_cast<int>(start), static_cast<int>(end));
    return rc == SQLITE_OK;
  });
  return rc;
}

}  // namespace

std::vector<std::string> analyze(std::string_view text) {
  std::vector<std::string> terms;
  tokenize(text, [&](const std::string& term, size_t, size_t) {
    terms.push_back(term);
    return true;
  });
  return terms;
}

Result<void, DbError> register_properties_analyzer(Database& db) {
  // FTS5 hands out its interface only through a pointer bound to its own
  // SQL function.
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK)
    return Err{db.last_error()};
  sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
  const bool answered = sqlite3_step(statement) == SQLITE_ROW;
  const DbError error = db.last_error();
  sqlite3_finalize(statement);
  if (!answered) return Err{error};
  if (!api) return Err{DbError{SQLITE_ERROR, "the FTS5 module is missing"}};
  fts5_tokenizer analyzer{create_analyzer, delete_analyzer, tokenize_for_fts5};
  const std::string name(kPropertiesAnalyzer);
  if (api->xCreateTokenizer(api, name.c_str(), nullptr, &analyzer, nullptr) != SQLITE_OK) return Err{db.last_error()};
  return {};
}

}  // namespace zarp::resource_db
