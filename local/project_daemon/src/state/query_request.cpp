/*
 * Turns query requests into JSON text and back. The kinds with named fields get a table here that
 * pairs each JSON name with a member pointer, and a codec is then defined for each group and for
 * the whole query. Control runs from the outside in: the query's codec picks the group, the
 * group's codec picks the kind, and a kind with fields is handled through its table. The tables
 * stand before the codecs because a template specialization must be declared before the first use
 * that would instantiate it.
 */
#include "local/project_daemon/src/state/query_request.h"

#include "local/project_daemon/src/state/tagged_union.h"

namespace zarp::json {

namespace q = project_daemon::query;
using project_daemon::Query;

// The kinds with named fields. Every field is required, in both forms.
template <>
struct RecordInfo<q::State::Asset> {
  // Not the JSON key: that is the plain "Asset" held by the struct itself.
  static constexpr std::string_view name = "variant State::Asset";
  // The order is part of the format, since the array form has no names: ["/p", "/", "a.txt"] is
  // project "/p", the root container and asset "a.txt". All three are paths, so a swap here would
  // still compile.
  static constexpr auto fields = std::tuple{Field{"project", &q::State::Asset::project},
                                            Field{"container", &q::State::Asset::container},
                                            Field{"asset", &q::State::Asset::asset}};
};

template <>
struct RecordInfo<q::Graph::Parent> {
  static constexpr std::string_view name = "variant Graph::Parent";
  static constexpr auto fields =
      std::tuple{Field{"project", &q::Graph::Parent::project}, Field{"root", &q::Graph::Parent::root},
                 Field{"container", &q::Graph::Parent::container}};
};

template <>
struct RecordInfo<q::Graph::Children> {
  static constexpr std::string_view name = "variant Graph::Children";
  static constexpr auto fields =
      std::tuple{Field{"project", &q::Graph::Children::project}, Field{"parent", &q::Graph::Children::parent}};
};

// Container kinds that name a container by graph path or by id share their
// field lists.
template <class K>
struct ContainerKindInfo {
  // The pointers are taken from `K`, so the type of `container` follows the kind while the JSON
  // names and their order stay shared. A kind with another field needs its own list.
  static constexpr auto fields = std::tuple{Field{"project", &K::project}, Field{"container", &K::container}};
};

// `fields` is inherited from the base; only the name is added.
template <>
struct RecordInfo<q::Container::Get> : ContainerKindInfo<q::Container::Get> {
  static constexpr std::string_view name = "variant Container::Get";
};
template <>
struct RecordInfo<q::Container::GetById> : ContainerKindInfo<q::Container::GetById> {
  static constexpr std::string_view name = "variant Container::GetById";
};
template <>
struct RecordInfo<q::Container::GetForAnalysis> : ContainerKindInfo<q::Container::GetForAnalysis> {
  static constexpr std::string_view name = "variant Container::GetForAnalysis";
};
template <>
struct RecordInfo<q::Container::GetByIdForAnalysis> : ContainerKindInfo<q::Container::GetByIdForAnalysis> {
  static constexpr std::string_view name = "variant Container::GetByIdForAnalysis";
};
template <>
struct RecordInfo<q::Container::SystemPathById> : ContainerKindInfo<q::Container::SystemPathById> {
  static constexpr std::string_view name = "variant Container::SystemPathById";
};

template <>
struct RecordInfo<q::Container::Search> {
  static constexpr std::string_view name = "variant Container::Search";
  static constexpr auto fields =
      std::tuple{Field{"project", &q::Container::Search::project}, Field{"root", &q::Container::Search::root},
                 Field{"query", &q::Container::Search::query}};
};

// `q::Asset` is a group of requests, not the `q::State::Asset` kind above.
template <>
struct RecordInfo<q::Asset::Parent> {
  static constexpr std::string_view name = "variant Asset::Parent";
  static constexpr auto fields =
      std::tuple{Field{"project", &q::Asset::Parent::project}, Field{"asset", &q::Asset::Parent::asset}};
};

template <>
struct RecordInfo<q::Asset::Search> {
  static constexpr std::string_view name = "variant Asset::Search";
  static constexpr auto fields =
      std::tuple{Field{"project", &q::Asset::Search::project}, Field{"root", &q::Asset::Search::root},
                 Field{"query", &q::Asset::Search::query}};
};

ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::Config>, q::Config)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::State>, q::State)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::User>, q::User)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::Project>, q::Project)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::Graph>, q::Graph)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::Container>, q::Container)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<q::Asset>, q::Asset)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<Query>, Query)

}  // namespace zarp::json

namespace zarp::project_daemon {

// {"State": "Projects"} and {"State": {"Projects": null}} give equal queries; "Projects" alone
// fails, as it names no group.
Result<Query, json::Error> read_query(std::string_view text) { return json::decode<Query>(text); }

Result<std::string, json::Error> write_query(const Query& query) { return json::encode_compact(query); }

}  // namespace zarp::project_daemon
