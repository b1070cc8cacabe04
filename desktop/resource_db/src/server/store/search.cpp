#include "desktop/resource_db/src/server/store/search.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/resource_db/src/server/store/database.h"
#include "desktop/resource_db/src/server/store/record_store.h"
#include "desktop/resource_db/src/server/store/records.h"
#include "desktop/resource_db/src/server/store/tokenizer.h"
#include "desktop/resource_db/src/server/store/values.h"

namespace zarp::resource_db {

namespace {

// One field's weighted relevance for every record whose field matches.
#define ZARP_FIELD_HITS(index, weight) \
  "SELECT rowid AS hit, -" #weight " * bm25(" index ") AS score FROM " index " WHERE " index " MATCH $query"

// The hits of every field, summed per record before the record is read.
// Without ORDER BY: the records come in the order of their rows, which the
// stable sort keeps for equal scores.
constexpr std::string_view kContainerSearch =
    "WITH hits AS (" ZARP_FIELD_HITS("container_name", 3) " UNION ALL " ZARP_FIELD_HITS(
        "container_kind", 3) " UNION ALL " ZARP_FIELD_HITS("container_description",
                                                          1) " UNION ALL " ZARP_FIELD_HITS("container_tags", 2)
    " UNION ALL " ZARP_FIELD_HITS("container_metadata", 2)
    "), best AS (SELECT hit, sum(score) AS score FROM hits GROUP BY hit) SELECT r.id AS id, b.score * 0.090909 AS "
    "score FROM best AS b JOIN container_properties AS r ON r.rowid = b.hit WHERE $project IS NULL OR r._project = "
    "$project";

constexpr std::string_view kAssetSearch =
    "WITH hits AS (" ZARP_FIELD_HITS("asset_name", 3) " UNION ALL " ZARP_FIELD_HITS(
        "asset_kind", 3) " UNION ALL " ZARP_FIELD_HITS("asset_description",
                                                      1) " UNION ALL " ZARP_FIELD_HITS("asset_tags", 2)
    " UNION ALL " ZARP_FIELD_HITS("asset_metadata", 2) " UNION ALL " ZARP_FIELD_HITS("asset_path", 3)
    "), best AS (SELECT hit, sum(score) AS score FROM hits GROUP BY hit) SELECT r.id AS id, b.score * 0.071429 AS "
    "score FROM best AS b JOIN asset AS r ON r.rowid = b.hit WHERE $project IS NULL OR r._project = $project";

#undef ZARP_FIELD_HITS

// What a search runs with: the expression, and the project filter. None when
// the search can find nothing.
struct Search {
  std::string expression;
  std::optional<RecordId> project;
};

Result<std::optional<Search>, DbError> prepare(Database& db, std::string_view text,
                                              const std::optional<std::filesystem::path>& project) {
  Search search;
  if (project) {
    search.project = ZARP_TRY(project_id_by_path(db, *project));
    if (!search.project) return std::optional<Search>();
  }
  search.expression = match_expression(text);
  if (search.expression.empty()) return std::optional<Search>();
  return std::optional<Search>(std::move(search));
}

// The hits of `statement`, best first.
Result<std::vector<SearchRow>, DbError> hits(Database& db, std::string_view statement, Table table,
                                             const Search& search) {
  auto query = ZARP_TRY(db.query(statement));
  query.bind_text("query", search.expression);
  ZARP_TRY(serialize_option_record_id_field(query, "project", search.project));
  std::vector<SearchRow> rows;
  while (ZARP_TRY(query.step())) rows.push_back(ZARP_TRY(deserialize_search_row(query, table)));
  std::stable_sort(rows.begin(), rows.end(), [](const SearchRow& a, const SearchRow& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
  return rows;
}

void fill(const std::vector<SearchRow>& rows, std::vector<ResourceId>& ids, std::vector<double>& scores) {
  ids.reserve(rows.size());
  scores.reserve(rows.size());
  for (const SearchRow& row : rows) {
    ids.push_back(resource_id_from_record_key(row.id).unwrap());
    scores.push_back(row.score);
  }
}

}  // namespace

Result<SearchResult, DbError> find_resources(Database& db, std::string_view text,
                                             const std::optional<std::filesystem::path>& project) {
  SearchResult result;
  const auto search = ZARP_TRY(prepare(db, text, project));
  if (!search) return result;
  const auto containers = ZARP_TRY(hits(db, kContainerSearch, Table::container_properties, *search));
  const auto assets = ZARP_TRY(hits(db, kAssetSearch, Table::asset, *search));
  fill(containers, result.containers, result.container_scores);
  fill(assets, result.assets, result.asset_scores);
  return result;
}

Result<AssetSearchResult, DbError> find_asset_resources(Database& db, std::string_view text,
                                                        const std::optional<std::filesystem::path>& project) {
  AssetSearchResult result;
  const auto search = ZARP_TRY(prepare(db, text, project));
  if (!search) return result;
  fill(ZARP_TRY(hits(db, kAssetSearch, Table::asset, *search)), result.assets, result.scores);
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
