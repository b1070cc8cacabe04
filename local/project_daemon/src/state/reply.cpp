/*
 * Turns what the query handlers selected into JSON value trees, and defines the codecs of the
 * records and errors that only replies carry. Replies that are a single value go straight through
 * json::to_value and fail whole; replies that are a list, or a result holding one, go through
 * list_value, which converts item by item and leaves out those that fail. No state is kept between
 * calls.
 */
#include "local/project_daemon/src/state/reply.h"

#include "local/project_daemon/src/state/tagged_union.h"

namespace zarp::json {

template <>
struct RecordInfo<ContainerSummary> {
  static constexpr std::string_view name = "ContainerSummary";
  static constexpr auto fields =
      std::tuple{Field{"rid", &ContainerSummary::rid}, Field{"properties", &ContainerSummary::properties},
                 Field{"assets", &ContainerSummary::assets}};
};
ZARP_JSON_DEFINE_RECORD(ContainerSummary)

template <>
struct RecordInfo<CorruptState> {
  static constexpr std::string_view name = "CorruptState";
  // `path` must be UTF-8 to be written. These records travel inside the Inheritance errors, where
  // nothing is left out, so one bad path fails the whole reply.
  static constexpr auto fields = std::tuple{Field{"path", &CorruptState::path}, Field{"err", &CorruptState::err}};
};
ZARP_JSON_DEFINE_RECORD(CorruptState)

ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<error::Children>, error::Children)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<error::Parent>, error::Parent)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<error::Search>, error::Search)

namespace {
// Keeps an error without content distinct from an empty success: a Result with this error type
// gives {"Err": null}, while an empty optional in it gives {"Ok": null}.
struct NoDetailCodec {
  template <class In>
  static Result<NoDetail, Error> read(In& in) {
    // Any value other than null is refused, though there is nothing to keep from it.
    ZARP_TRY(in.null("unit"));
    return NoDetail{};
  }
  template <class Out>
  static void write(Out& out, NoDetail) {
    out.write_null();
  }
};
}  // namespace
ZARP_JSON_DEFINE_CODEC(NoDetailCodec, NoDetail)

}  // namespace zarp::json

namespace zarp::reply {

namespace {

// The array of the items that can be written; each that cannot is left out
// and its message reported.
template <class T>
json::Value list_value(const std::vector<T>& items, Dropped* dropped) {
  // Of three items whose second cannot be written, the array holds two and `dropped` gains one
  // message. Later items move up, so positions in the reply need not match those in `items`. With
  // a null `dropped` the item is left out without a trace.
  json::Array out;
  out.reserve(items.size());
  for (const T& item : items) {
    auto v = json::to_value(item);
    if (v.ok())
      out.push_back(std::move(v).value());
    else if (dropped)
      dropped->push_back(v.error().message);
  }
  return json::Value(std::move(out));
}

// {"Ok": the list as list_value leaves it} or {"Err": the error}.
template <class T, class E>
Built list_result(const Result<std::vector<T>, E>& r, Dropped* dropped) {
  // Items are converted in list_value, apart from this writer, so a failing item leaves no failure
  // on `w`. The error side is written straight into `w`, and a failure there is picked up below,
  // before the tree is taken.
  json::TreeWriter w;
  json::ResultCodec<std::vector<T>, E>::write_with(
      w, r, [&](const std::vector<T>& items) { w.write_tree(list_value(items, dropped)); },
      [&](const E& e) { json::Codec<E>::write(w, e); });
  if (w.failure()) return Err{json::Error{*w.failure(), std::nullopt, 0}};
  return w.take();
}

}  // namespace

// A fixed string cannot fail to be written, hence a plain value and not a Built.
json::Value config() { return json::Value("zarp local project daemon"); }

Built user_manifest(const UserManifestReply& manifest) { return json::to_value(manifest); }
Built project_manifest(const ProjectManifestReply& manifest, Dropped* dropped) {
  return list_result(manifest, dropped);
}
Built local_config(const LocalConfigReply& config) { return json::to_value(config); }
// list_value has no failing outcome, so this reply always succeeds, at worst as an empty array.
Built projects(const ProjectsReply& projects, Dropped* dropped) { return list_value(projects, dropped); }
// Nodes are not left out one by one as list items are: `children` refers to them by position, and
// a gap would make those positions point at the wrong nodes.
Built graph(const GraphReply& graph) { return json::to_value(graph); }
Built asset_state(const AssetStateReply& asset) { return json::to_value(asset); }
Built user(const UserReply& user) { return json::to_value(user); }
Built project_entries(const ProjectEntriesReply& entries, Dropped* dropped) { return list_value(entries, dropped); }
Built project(const ProjectReply& project) { return json::to_value(project); }
Built project_entry(const ProjectEntryReply& entry) { return json::to_value(entry); }
Built path(const PathReply& path) { return json::to_value(path); }
Built project_resources(const ProjectResourcesReply& resources) { return json::to_value(resources); }
// Only whole entries of the outer list are left out: a summary holding one asset that cannot be
// written is dropped with all its assets.
Built children(const ChildrenReply& result, Dropped* dropped) { return list_result(result, dropped); }
Built graph_parent(const GraphParentReply& result) { return json::to_value(result); }
Built container(const ContainerReply& result) { return json::to_value(result); }
Built container_by_id(const ContainerByIdReply& container) { return json::to_value(container); }
// Two results are nested here. When a container's own properties loaded but those of one ancestor
// did not, the errors sit under the outer success, as in {"Ok": {"Err": [null, error]}}; the outer
// {"Err": null} is a separate case.
Built container_for_analysis(const ContainerForAnalysisReply& result) { return json::to_value(result); }
Built container_by_id_for_analysis(const ContainerByIdForAnalysisReply& result) { return json::to_value(result); }
Built container_search(const ContainerSearchReply& result, Dropped* dropped) { return list_result(result, dropped); }
Built asset_parent(const AssetParentReply& result) { return json::to_value(result); }
Built asset_search(const AssetSearchReply& result, Dropped* dropped) { return list_result(result, dropped); }

}  // namespace zarp::reply
