/*
 * Checks that a container graph is a proper tree, and defines how the daemon's state records are
 * turned into JSON, read back from it and printed for debugging. Each record lists its fields once
 * in a RecordInfo tuple, and the codec defined from it serves both reading and writing; the
 * resource codecs wrap such values as loaded or failed. The graph record also hands its reader
 * check_graph, so a graph that was read has passed every test there.
 */
#include "local/project_daemon/src/state/records.h"

#include <string>

#include "core/src/json/utf8.h"
#include "core/src/project/debug.h"

namespace zarp {

std::optional<std::string> check_graph(const Graph& graph) {
  const size_t n = graph.nodes.size();
  if (n == 0) return "invalid graph: no root node";
  // This must come before the loop below, which indexes `children` by node position.
  if (graph.children.size() != n)
    return "invalid graph: " + std::to_string(graph.children.size()) + " children lists for " + std::to_string(n) +
           " nodes";
  // One byte per node is enough: counting stops with an error as soon as a node gets a second
  // parent, so no count goes past 2.
  std::vector<uint8_t> parents(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (U64 child : graph.children[i]) {
      // The bound is tested first because the value then indexes `parents`, and later `reached`,
      // unchecked.
      if (child.value >= n)
        return "invalid graph: node " + std::to_string(i) + " has child " + std::to_string(child.value) +
               ", beyond the last node";
      // Refusing the root as a child keeps parents[0] at 0, which is why the next loop starts at
      // node 1.
      if (child.value == 0) return "invalid graph: the root is the child of node " + std::to_string(i);
      if (++parents[child.value] > 1)
        return "invalid graph: node " + std::to_string(child.value) + " has more than one parent";
    }
  }
  for (size_t i = 1; i < n; ++i)
    if (parents[i] == 0) return "invalid graph: node " + std::to_string(i) + " has no parent";
  // Every node but the root has one parent; what the root does not reach lies
  // on a cycle.
  std::vector<uint8_t> reached(n, 0);
  // An explicit stack rather than recursion, so a very deep tree cannot exhaust the call stack.
  std::vector<size_t> pending{0};
  reached[0] = 1;
  size_t count = 1;
  while (!pending.empty()) {
    size_t node = pending.back();
    pending.pop_back();
    for (U64 child : graph.children[node]) {
      if (reached[child.value]) continue;
      reached[child.value] = 1;
      ++count;
      pending.push_back(child.value);
    }
  }
  // With three nodes and children [[], [2], [1]], nodes 1 and 2 have one parent each and pass the
  // loops above, but the walk from the root counts only 1 of 3 nodes.
  if (count != n) return "invalid graph: the children form a cycle that the root does not reach";
  return std::nullopt;
}

void debug::Debug<state::Asset>::write(std::string& out, const state::Asset& asset) {
  debug::StructWriter(out, "Asset").field("inner", asset.inner).field("fs_resource", asset.fs_resource).finish();
}

void debug::Debug<state::Analysis>::write(std::string& out, const state::Analysis& analysis) {
  debug::StructWriter(out, "Analysis")
      .field("properties", analysis.properties)
      .field("fs_resource", analysis.fs_resource)
      .finish();
}

}  // namespace zarp

namespace zarp::json {
namespace {

struct U64Codec {
  template <class In>
  static Result<U64, Error> read(In& in) {
    // Read as the full 64-bit range; whether a position fits its graph is known only once the
    // whole graph is read, in check_graph.
    return U64{ZARP_TRY(read_integer<uint64_t>(in, "u64"))};
  }
  template <class Out>
  static void write(Out& out, U64 v) {
    out.write_u64(v.value);
  }
};

struct OsStringCodec {
  template <class In>
  static Result<OsString, Error> read(In& in) {
    return OsString{ZARP_TRY(in.string("os string"))};
  }
  template <class Out>
  static void write(Out& out, const OsString& s) {
    // The lossy form does not round-trip: a name of the bytes 'a', 0xFF, 'b' is written as a,
    // U+FFFD, b and reads back as that different name. Valid names come back byte for byte.
    if (is_valid_utf8(s.bytes))
      out.write_string(s.bytes);
    else
      out.write_string(to_utf8_lossy(s.bytes));
  }
};

// The data resources have declared codecs, which hide the core's partial
// specialization for results: they take the core's steps.
template <class T>
using ResourceCodec = ResultCodec<T, IoSerde>;

}  // namespace

ZARP_JSON_DEFINE_CODEC(U64Codec, U64)
ZARP_JSON_DEFINE_CODEC(OsStringCodec, OsString)

template <>
struct RecordInfo<state::Asset> {
  static constexpr std::string_view name = "Asset";
  // The tuple's order sets the key order of the text form and the positions of the array form, so
  // moving or inserting a field changes what readers of either accept or see. The same holds for
  // each RecordInfo below.
  static constexpr auto fields =
      std::tuple{Field{"inner", &state::Asset::inner}, Field{"fs_resource", &state::Asset::fs_resource}};
};
ZARP_JSON_DEFINE_RECORD(state::Asset)

template <>
struct RecordInfo<state::Analysis> {
  static constexpr std::string_view name = "Analysis";
  static constexpr auto fields = std::tuple{Field{"properties", &state::Analysis::properties},
                                            Field{"fs_resource", &state::Analysis::fs_resource}};
};
ZARP_JSON_DEFINE_RECORD(state::Analysis)

namespace {
using AssetStates = std::vector<state::Asset>;
using AnalysisStates = std::vector<state::Analysis>;
}  // namespace

// The aliases name the same types as the std::vector codecs declared in records.h, so these lines
// are the definitions of those codecs.
ZARP_JSON_DEFINE_CODEC(SequenceCodec<AssetStates>, AssetStates)
ZARP_JSON_DEFINE_CODEC(SequenceCodec<AnalysisStates>, AnalysisStates)
ZARP_JSON_DEFINE_CODEC(SequenceCodec<ContainerFlags>, ContainerFlags)

ZARP_JSON_DEFINE_CODEC(ResourceCodec<StoredProperties>, StoredPropertiesResource)
ZARP_JSON_DEFINE_CODEC(ResourceCodec<container::Settings>, ContainerSettingsResource)
ZARP_JSON_DEFINE_CODEC(ResourceCodec<AssetStates>, AssetStatesResource)
ZARP_JSON_DEFINE_CODEC(ResourceCodec<ContainerFlags>, FlagsResource)
ZARP_JSON_DEFINE_CODEC(ResourceCodec<Project>, ProjectResource)
ZARP_JSON_DEFINE_CODEC(ResourceCodec<project::Settings>, ProjectSettingsResource)
ZARP_JSON_DEFINE_CODEC(ResourceCodec<AnalysisStates>, AnalysisStatesResource)

template <>
struct RecordInfo<state::Container> {
  static constexpr std::string_view name = "Container";
  // In the array form a container is [name, properties, settings, assets, flags]; the last four
  // are each an {"Ok": ...} or {"Err": ...} of their own, so one file that failed to load does not
  // hide the others.
  static constexpr auto fields = std::tuple{
      Field{"name", &state::Container::name},         Field{"properties", &state::Container::properties},
      Field{"settings", &state::Container::settings}, Field{"assets", &state::Container::assets},
      Field{"flags", &state::Container::flags}};
};
ZARP_JSON_DEFINE_RECORD(state::Container)

template <>
struct RecordInfo<Graph> {
  static constexpr std::string_view name = "Graph";
  static constexpr auto fields = std::tuple{Field{"nodes", &Graph::nodes}, Field{"children", &Graph::children}};
  // The check belongs to the whole record, since the positions in `children` mean something only
  // against the number of `nodes`.
  static std::optional<std::string> check(const Graph& g) { return check_graph(g); }
};
ZARP_JSON_DEFINE_RECORD(Graph)

template <>
struct RecordInfo<ProjectData> {
  static constexpr std::string_view name = "ProjectData";
  static constexpr auto fields =
      std::tuple{Field{"properties", &ProjectData::properties}, Field{"settings", &ProjectData::settings},
                 Field{"analyses", &ProjectData::analyses}};
};
ZARP_JSON_DEFINE_RECORD(ProjectData)

template <>
struct RecordInfo<state::Project> {
  static constexpr std::string_view name = "Project";
  // Unlike a container's name, `path` has no lossy form: a project whose folder is not UTF-8 fails
  // to be written.
  static constexpr auto fields =
      std::tuple{Field{"path", &state::Project::path}, Field{"fs_resource", &state::Project::fs_resource}};
};
ZARP_JSON_DEFINE_RECORD(state::Project)

}  // namespace zarp::json
