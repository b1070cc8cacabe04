// The tokenizer properties_analyzer of the full-text indexes: one analyzer
// for indexed texts and search texts alike.
//
// A text is split at blanks, at punctuation (which is dropped) and wherever
// the kind of character changes between letter and digit; each token is
// lower-cased (ASCII and Latin-1 letters; other letters are kept as they
// are). Accent folding, stemming and n-grams are not done yet.
//
// Pure; `analyze` is thread-safe. Registration fails only with the
// database's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/resource_db/src/client/commands.h"

namespace zarp::resource_db {

class Database;

inline constexpr std::string_view kPropertiesAnalyzer = "properties_analyzer";

// The terms of `text`, in order.
std::vector<std::string> analyze(std::string_view text);

// Registers properties_analyzer with the connection's FTS5 module.
Result<void, DbError> register_properties_analyzer(Database& db);

}  // namespace zarp::resource_db
