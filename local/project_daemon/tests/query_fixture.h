// The project the query tests ask about, with fixed ids so reply texts are
// exact:
//
//   project /proj (id 1, data root "data"), a second project /other (id 2)
//   whose data graph is absent
//   /        folder "data", rid 10, metadata {site: "A", unit: "m"},
//            asset 20 "top.txt"
//   /a       rid 11, kind "sample", tags [x, y], metadata {unit: "mm"},
//            asset 21 "raw.csv" {unit: "cm"}
//   /a/c     rid 13, metadata {depth: 2}, asset 22 "sub/x.csv"
//   /b       rid 12, no metadata; assets 23 "../escape.csv", 24 "/etc/passwd",
//            25 "ok.csv" {unit: "km"}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/value.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::testing {

inline state::Asset query_asset(int id, std::string path, Metadata metadata = {}) {
  state::Asset a{asset(id, std::move(path)), FileResource::Present};
  a.inner.properties.metadata = std::move(metadata);
  return a;
}

inline state::Container query_container(std::string folder, int id, Metadata metadata,
                                        std::vector<state::Asset> assets) {
  state::Container c = container(std::move(folder), id);
  c.properties.value().properties.metadata = std::move(metadata);
  c.assets = std::move(assets);
  return c;
}

inline MetadataValue text_value(const char* s) { return MetadataValue::text(s); }

inline DaemonState query_state() {
  NodeGraph g(query_container("data", 10, {{"site", text_value("A")}, {"unit", text_value("m")}},
                              {query_asset(20, "top.txt")}));
  state::Container a = query_container("a", 11, {{"unit", text_value("mm")}},
                                       {query_asset(21, "raw.csv", {{"unit", text_value("cm")}})});
  a.properties.value().properties.kind = "sample";
  a.properties.value().properties.tags = {"x", "y"};
  Node a_node(std::move(a));
  if (!graph::insert(g, g.root, NodeGraph(a_node)).ok()) throw BrokenInvariant("fixture");
  state::Container b = query_container("b", 12, {},
                                       {query_asset(23, "../escape.csv"), query_asset(24, "/etc/passwd"),
                                        query_asset(25, "ok.csv", {{"unit", text_value("km")}})});
  if (!graph::insert(g, g.root, NodeGraph(std::move(b))).ok()) throw BrokenInvariant("fixture");
  state::Container c = query_container("c", 13, {{"depth", MetadataValue::from_unsigned(2)}},
                                       {query_asset(22, "sub/x.csv")});
  if (!graph::insert(g, a_node, NodeGraph(std::move(c))).ok()) throw BrokenInvariant("fixture");

  ProjectResources resources;
  resources.properties = Project{rid(1), "P", std::nullopt, "data", std::nullopt, 0};
  resources.graph.present = std::move(g);
  ProjectResources other;
  other.properties = Project{rid(2), "O", std::nullopt, "data", std::nullopt, 0};

  DaemonState state;
  state.projects.push_back(ProjectState{"/proj", {std::move(resources)}});
  state.projects.push_back(ProjectState{"/other", {std::move(other)}});
  return state;
}

inline NodeGraph& query_graph(DaemonState& state) { return *state.projects.at(0).fs_resource.present->graph.present; }

inline Node query_node(DaemonState& state, const char* path) { return *graph::find(query_graph(state), path).value(); }

// Makes the properties of the container at `path` a load error.
inline void break_properties(DaemonState& state, const char* path, IoSerde error) {
  query_node(state, path).lock()->properties = Err{std::move(error)};
}

inline std::string id_text(int n) { return to_string(rid(n)); }

// The reply text of an Asset record.
inline std::string asset_text(int id, const std::string& path, const std::string& metadata = "{}") {
  return R"({"path":")" + path +
         R"(","properties":{"created":"2024-01-02T12:00:00Z","creator":{"User":null},"description":null,)"
         R"("kind":null,"metadata":)" + metadata + R"(,"name":null,"tags":[]},"rid":")" + id_text(id) + R"("})";
}

// The reply text of a ContainerSummary of the fixture's container `id`.
inline std::string summary_text(int id, const std::string& metadata, const std::string& assets,
                                const std::string& kind = "null", const std::string& tags = "[]") {
  return R"({"assets":[)" + assets + R"(],"properties":{"description":null,"kind":)" + kind +
         R"(,"metadata":)" + metadata + R"(,"name":"c)" + std::to_string(id) + R"(","tags":)" + tags +
         R"(},"rid":")" + id_text(id) + R"("})";
}

// The summaries of the fixture's containers as the analysis queries reply
// them: merged metadata, own assets as stored.
inline const std::string kRootMeta = R"({"site":"A","unit":"m"})";
inline std::string root_summary_text() { return summary_text(10, kRootMeta, asset_text(20, "top.txt")); }
inline std::string a_summary_text() {
  return summary_text(11, R"({"site":"A","unit":"mm"})", asset_text(21, "raw.csv", R"({"unit":"cm"})"), R"("sample")",
                      R"(["x","y"])");
}
inline std::string b_summary_text() {
  return summary_text(12, kRootMeta,
                      asset_text(23, "../escape.csv") + "," + asset_text(24, "/etc/passwd") + "," +
                          asset_text(25, "ok.csv", R"({"unit":"km"})"));
}
inline std::string c_summary_text() {
  return summary_text(13, R"({"depth":2,"site":"A","unit":"mm"})", asset_text(22, "sub/x.csv"));
}

inline std::string reply_text(const json::Value& value) { return json::to_compact(value); }
// A reply that could not be built reads "<no reply>".
inline std::string reply_text(const std::optional<json::Value>& value) {
  return value ? json::to_compact(*value) : "<no reply>";
}

// One request of a table of cases and the exact reply text it must get.
template <class Request>
struct QueryCase {
  const char* what;
  Request request;
  std::string expected;
};

template <class Request, class Handle>
void expect_query_replies(const DaemonState& state, const std::vector<QueryCase<Request>>& cases, Handle handle) {
  for (const QueryCase<Request>& c : cases) EXPECT_EQ(reply_text(handle(state, c.request)), c.expected) << c.what;
}

}  // namespace zarp::testing
