/*
 * Compiles the JSON codecs for graph, subgraph, asset-file and analysis-file changes. The record
 * descriptions stand before the codec definitions because the union codec treats an alternative as
 * a struct variant only if it has one. Renamed and Moved are read through a derived record per
 * union, but written through their own plain record.
 */
#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

// The struct variants, named so that reading errors say "struct variant X::Y".
template <>
struct RecordInfo<update::Subgraph::Inserted> {
  static constexpr std::string_view name = "variant Subgraph::Inserted";
  static constexpr auto fields =
      std::tuple{Field{"parent", &update::Subgraph::Inserted::parent}, Field{"graph", &update::Subgraph::Inserted::graph}};
};
// Subgraph and AssetFile share Renamed and Moved; each reads them as a record
// of its own name.
template <class Union, class Pair>
struct NamedVariant : Pair {};
// For (Subgraph, Renamed) the record is named "variant Subgraph::Renamed". Its fields point at
// members of the base struct, which the derived one inherits. After reading, the union codec casts
// the result back to the base and moves it into the variant, so the derived type must add no data
// of its own.
#define ZARP_NAMED_VARIANT(Union, Pair)                                                                           \
  template <>                                                                                                     \
  struct VariantRecord<update::Union, update::Pair> {                                                             \
    using type = NamedVariant<update::Union, update::Pair>;                                                       \
  };                                                                                                              \
  template <>                                                                                                     \
  struct RecordInfo<NamedVariant<update::Union, update::Pair>> {                                                  \
    static constexpr std::string_view name = "variant " #Union "::" #Pair;                                        \
    static constexpr auto fields = std::tuple{Field{"from", &update::Pair::from}, Field{"to", &update::Pair::to}}; \
  };
ZARP_NAMED_VARIANT(Subgraph, Renamed)
ZARP_NAMED_VARIANT(Subgraph, Moved)
ZARP_NAMED_VARIANT(AssetFile, Renamed)
ZARP_NAMED_VARIANT(AssetFile, Moved)
#undef ZARP_NAMED_VARIANT

// The writers name no record: Renamed and Moved keep one plain record each.
template <>
struct RecordInfo<update::Renamed> {
  // Writing visits the stored alternative, which is the plain struct and not the derived one.
  // Without this record the union codec would take it for a newtype variant and look for a member
  // `value`.
  static constexpr std::string_view name = "variant Renamed";
  static constexpr auto fields = std::tuple{Field{"from", &update::Renamed::from}, Field{"to", &update::Renamed::to}};
};
template <>
struct RecordInfo<update::Moved> {
  static constexpr std::string_view name = "variant Moved";
  static constexpr auto fields = std::tuple{Field{"from", &update::Moved::from}, Field{"to", &update::Moved::to}};
};
// Only one union holds this Moved, so it needs no derived record: the default VariantRecord reads
// it under this name.
template <>
struct RecordInfo<update::AnalysisFile::Moved> {
  static constexpr std::string_view name = "variant AnalysisFile::Moved";
  static constexpr auto fields = std::tuple{Field{"analysis", &update::AnalysisFile::Moved::analysis},
                                            Field{"path", &update::AnalysisFile::Moved::path}};
};

ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::Graph>, update::Graph)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::Subgraph>, update::Subgraph)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::AssetFile>, update::AssetFile)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::AnalysisFile>, update::AnalysisFile)

}  // namespace zarp::json
