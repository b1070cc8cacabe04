// The codec of a project's updates, compiled apart from the update record
// and its kinds: the two unions together are the largest unit of the folder.
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

// The struct variants, named so that reading errors say "struct variant X::Y".
template <>
struct RecordInfo<update::Project::Container> {
  static constexpr std::string_view name = "variant Project::Container";
  static constexpr auto fields = std::tuple{Field{"path", &update::Project::Container::path},
                                            Field{"update", &update::Project::Container::update}};
};
template <>
struct RecordInfo<update::Project::Asset> {
  static constexpr std::string_view name = "variant Project::Asset";
  static constexpr auto fields =
      std::tuple{Field{"container", &update::Project::Asset::container}, Field{"asset", &update::Project::Asset::asset},
                 Field{"update", &update::Project::Asset::update}};
};
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::Project>, update::Project)

}  // namespace zarp::json
