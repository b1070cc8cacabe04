#include "desktop/resource_db/src/server/store/search.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/resource_db/src/server/store/database.h"
#include "desktop/resource_db/src/server/store/record_store.h"
#include "desktop/resource_db/src/server/store/records.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/src/server/store/tokenizer.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace zarp::resource_db {

namespace {

// Each record of the index that holds every word somewhere, with its fields'
// weighted relevance (NULL when no one field holds every word). The index is
// the outer loop, so the records come in the order of their rows, which the
// stable sort keeps for equal scores.
constexpr std::string_view kContainerTerms = "SELECT term FROM container_search_vocabulary";
constexpr std::string_view kAssetTerms = "SELECT term FROM asset_search_vocabulary";

constexpr std::string_view kContainerSearch =
    "SELECT k.id AS id, field_relevance(container_search, k.lengths, $words, 3, 3, 1, 2, 2) * 0.090909 AS score "
    "FROM container_search CROSS JOIN container_search_key AS k ON k.record = container_search.rowid "
    "WHERE container_search MATCH $query AND ($project IS NULL OR k._project = $project)";

constexpr std::string_view kAssetSearch =
    "SELECT k.id AS id, field_relevance(asset_search, k.lengths, $words, 3, 3, 1, 2, 2, 3) * 0.071429 AS score "
    "FROM asset_search CROSS JOIN asset_search_key AS k ON k.record = asset_search.rowid "
    "WHERE asset_search MATCH $query AND ($project IS NULL OR k._project = $project)";

// What a search runs with: the search words, and the project filter. None
// when the search can find nothing.
struct Search {
  std::vector<std::string> words;
  std::optional<RecordId> project;
};

Result<std::optional<Search>, DbError> prepare(Database& db, std::string_view text,
                                              const std::optional<std::filesystem::path>& project) {
  Search search;
  if (project) {
    search.project = ZARP_TRY(project_id_by_path(db, *project));
    if (!search.project) return std::optional<Search>();
  }
  search.words = search_words(text);
  if (search.words.empty()) return std::optional<Search>();
  return std::optional<Search>(std::move(search));
}

// The vocabulary of `index`, read from the index's own list when this
// connection did not see all its words go in.
Result<const Vocabulary*, DbError> vocabulary_of(Database& db, const FullTextIndex& index) {
  Vocabulary& vocabulary = db.vocabularies().of(index.name);
  if (!vocabulary.complete()) {
    auto terms = ZARP_TRY(db.query(index.name == kAssetSearchIndex.name ? kAssetTerms : kContainerTerms));
    while (ZARP_TRY(terms.step()))
      if (const std::string_view term = terms.column_text(0); !is_digit_part_term(term)) vocabulary.add(term);
    vocabulary.set_complete();
  }
  return &vocabulary;
}

// One hit: the record's id and its score.
struct Hit {
  ResourceId id;
  double score;
};

// The hits of `statement` over `index`, best first.
Result<std::vector<Hit>, DbError> hits(Database& db, std::string_view statement, const FullTextIndex& index,
                                       Table table, const Search& search) {
  const Vocabulary* vocabulary = ZARP_TRY(vocabulary_of(db, index));
  const WordGroups groups = word_groups(*vocabulary, search.words);
  auto query = ZARP_TRY(db.query(statement));
  query.bind_text("query", groups.expression);
  query.bind_blob("words", std::span(reinterpret_cast<const std::uint8_t*>(groups.sizes.data()),
                                     groups.sizes.size() * sizeof(std::uint32_t)));
  ZARP_TRY(serialize_option_record_id_field(query, "project", search.project));
  std::vector<Hit> found;
  while (ZARP_TRY(query.step())) {
    // NULL: the record holds the words, but no one field holds them all.
    const ColumnType score = query.column_type(1);
    if (score == ColumnType::Null) continue;
    // The columns are read in place, as the statement above orders them; a
    // row of another form is read as a record, for its error.
    if (query.column_type(0) != ColumnType::Text || (score != ColumnType::Float && score != ColumnType::Integer)) {
      const SearchRow row = ZARP_TRY(deserialize_search_row(query, table));
      found.push_back(Hit{resource_id_from_record_key(row.id).unwrap(), row.score});
      continue;
    }
    found.push_back(Hit{parse_resource_id(query.column_text(0)).unwrap(), query.column_float(1)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Hit& a, const Hit& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
  return found;
}

void fill(const std::vector<Hit>& found, std::vector<ResourceId>& ids, std::vector<double>& scores) {
  ids.reserve(found.size());
  scores.reserve(found.size());
  for (const Hit& hit : found) {
    ids.push_back(hit.id);
    scores.push_back(hit.score);
  }
}

}  // namespace

Result<SearchResult, DbError> find_resources(Database& db, std::string_view text,
                                             const std::optional<std::filesystem::path>& project) {
  SearchResult result;
  const auto search = ZARP_TRY(prepare(db, text, project));
  if (!search) return result;
  const auto containers =
      ZARP_TRY(hits(db, kContainerSearch, kContainerSearchIndex, Table::container_properties, *search));
  const auto assets = ZARP_TRY(hits(db, kAssetSearch, kAssetSearchIndex, Table::asset, *search));
  fill(containers, result.containers, result.container_scores);
  fill(assets, result.assets, result.asset_scores);
  return result;
}

Result<AssetSearchResult, DbError> find_asset_resources(Database& db, std::string_view text,
                                                        const std::optional<std::filesystem::path>& project) {
  AssetSearchResult result;
  const auto search = ZARP_TRY(prepare(db, text, project));
  if (!search) return result;
  fill(ZARP_TRY(hits(db, kAssetSearch, kAssetSearchIndex, Table::asset, *search)), result.assets, result.scores);
  return result;
}

void search_resources(Database& db, std::string_view text, const std::optional<std::filesystem::path>& project,
                      const ReplySender<SearchResult>& reply) {
  (void)reply.send(find_resources(db, text, project));
}

void search_asset_resources(Database& db, std::string_view text,
                            const std::optional<std::filesystem::path>& project,
                            const ReplySender<AssetSearchResult>& reply) {
  (void)reply.send(find_asset_resources(db, text, project));
}

}  // namespace zarp::resource_db
