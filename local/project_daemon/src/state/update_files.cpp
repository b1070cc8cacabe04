#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

// The struct variants, named so that reading errors say "struct variant X::Y".
template <>
struct RecordInfo<update::Subgraph::Inserted> {
  static constexpr std::string_view name = "variant Subgraph::Inserted";
  static constexpr auto fields =
      std::tuple{Field{"parent", &update::Subgraph::Inserted::parent}, Field{"graph", &update::Subgraph::Inserted::graph}};
};
template <>
struct RecordInfo<update::Renamed> {
  static constexpr std::string_view name = "variant Renamed";
  static constexpr auto fields = std::tuple{Field{"from", &update::Renamed::from}, Field{"to", &update::Renamed::to}};
};
template <>
struct RecordInfo<update::Moved> {
  static constexpr std::string_view name = "variant Moved";
  static constexpr auto fields = std::tuple{Field{"from", &update::Moved::from}, Field{"to", &update::Moved::to}};
};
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
