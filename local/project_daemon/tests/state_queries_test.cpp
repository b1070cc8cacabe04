/*
 * Feeds queries to the state, user and project handlers and to the dispatcher, and checks the JSON
 * they answer with. Each test builds its own state from a shared fixture, changes it where needed
 * and reads replies as text or by walking the value. The fixture mixes loaded, absent and broken
 * projects, so that each lookup meets both a hit and the ways to miss. The resources reply has a
 * second writer that produces text directly, and two tests hold it to the value tree's result. The
 * last test starts from request text and goes through the parser and the dispatcher.
 */
#include "local/project_daemon/src/service/state_queries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/tests/query_fixture.h"

namespace zarp::project_daemon {
namespace {

using namespace zarp::testing;
using P = query::Project;
using S = query::State;
using U = query::User;

// Only the permissions differ between the fixture's projects; the version and the time are fixed
// so that the settings are otherwise equal.
project::Settings settings_granting(PermissionsMap permissions) {
  project::Settings s;
  s.local_format_version = "0.11.1";
  s.created = at_noon();
  s.permissions = std::move(permissions);
  return s;
}

// The query fixture's two projects (/proj id 1 with its graph, /other id 2
// without), an absent /gone, /broken whose properties did not load, users 30
// and 31, and the permissions: /proj grants user 30 only execute and user
// 31 nothing; /other grants user 30 read; /broken grants user 30 everything
// but cannot be known by id.
DaemonState state_fixture() {
  DaemonState state = query_state();
  state.user_manifest = UserManifest{User{rid(30), at_noon(), "a@x", "A"}, User{rid(31), at_noon(), "b@x", std::nullopt}};
  // Names two projects although the state ends up with four. The manifest reply comes from this
  // list and the projects reply from the states, so a mix-up of the two would show.
  state.project_manifest = std::vector<std::filesystem::path>{"/proj", "/other"};
  state.local_config = Config{rid(30)};
  // The first flag is read and the third execute. User 31 gets an entry with all three false,
  // which is a different case from having no entry, as in /other.
  state.projects[0].fs_resource.present->settings =
      settings_granting({{rid(30), UserPermissions{false, false, true}}, {rid(31), UserPermissions{}}});
  state.projects[1].fs_resource.present->settings = settings_granting({{rid(30), UserPermissions{true, false, false}}});
  state.projects.push_back(ProjectState{"/gone", FolderResource<ProjectResources>::absent()});
  // The id is part of the properties, so with these failed the project can be found by path but
  // not by id. Its settings did load, which keeps the permissions usable.
  ProjectResources broken;
  broken.properties = Err{IoSerde::serde("expected value at line 1 column 0")};
  broken.settings = settings_granting({{rid(30), UserPermissions::all()}});
  state.projects.push_back(ProjectState{"/broken", {std::move(broken)}});
  return state;
}

// Gives the array inside a reply, or records a failure and gives an empty one, so that loops over
// the result do not follow a null pointer. The reference points into the argument: a temporary
// reply may be used only within the same full expression.
const json::Array& array_of(const std::optional<json::Value>& v) {
  // Static because it is returned by reference and must outlive the call.
  static const json::Array none;
  const json::Array* a = v ? v->if_array() : nullptr;
  EXPECT_NE(a, nullptr) << reply_text(v);
  return a ? *a : none;
}

// The "path" of every state::Project of a list reply, or the first element
// of every pair.
std::vector<std::string> listed_paths(const std::optional<json::Value>& reply) {
  std::vector<std::string> paths;
  for (const json::Value& item : array_of(reply)) {
    // Pairs are arrays with the path at index 0, projects are objects with a "path" key; one
    // helper reads both forms.
    const json::Value* path = item.if_array() ? &item.if_array()->at(0) : item.find("path");
    // A missing or non-string path becomes "?" instead of being skipped, so that the count and the
    // order still line up in the comparison.
    paths.push_back(path && path->if_string() ? *path->if_string() : "?");
  }
  return paths;
}

std::string text_of(const std::optional<json::Value>& v) { return reply_text(v); }

TEST(StateQueries, ApplicationFiles) {
  DaemonState state = state_fixture();
  EXPECT_EQ(text_of(handle_state_query(state, S{S::ProjectManifest{}})), R"({"Ok":["/proj","/other"]})");
  EXPECT_EQ(text_of(handle_state_query(state, S{S::LocalConfig{}})), R"({"Ok":{"user":")" + id_text(30) + R"("}})");
  EXPECT_EQ(text_of(handle_state_query(state, S{S::UserManifest{}})),
            R"({"Ok":[{"created":"2024-01-02T12:00:00Z","email":"a@x","name":"A","rid":")" + id_text(30) +
                R"("},{"created":"2024-01-02T12:00:00Z","email":"b@x","name":null,"rid":")" + id_text(31) + R"("}]})");
  // A single user comes back bare, without the Ok wrapper of the manifest reply, and an unknown id
  // gives null.
  EXPECT_EQ(text_of(handle_user_query(state, U{U::Info{rid(31)}})),
            R"({"created":"2024-01-02T12:00:00Z","email":"b@x","name":null,"rid":")" + id_text(31) + R"("})");
  EXPECT_EQ(text_of(handle_user_query(state, U{U::Info{rid(32)}})), "null");

  state.user_manifest = Err{IoSerde::serde("trailing characters at line 1 column 3")};
  state.local_config = Err{IoSerde::io(ErrorKind::NotFound)};
  std::string users = text_of(handle_state_query(state, S{S::UserManifest{}}));
  // rfind with position 0 tests for a prefix. The exact form of the error stays open here; only
  // the Err wrapper and the message text are required.
  EXPECT_EQ(users.rfind(R"({"Err":)", 0), 0u) << users;
  EXPECT_NE(users.find("trailing characters at line 1 column 3"), std::string::npos) << users;
  EXPECT_EQ(text_of(handle_state_query(state, S{S::LocalConfig{}})).rfind(R"({"Err":)", 0), 0u);
  // When the user manifest failed to load, looking up a user gives null and not the load error.
  EXPECT_EQ(text_of(handle_user_query(state, U{U::Info{rid(31)}})), "null");
}

TEST(StateQueries, ProjectsByPathKeepAbsentFolders) {
  DaemonState state = state_fixture();
  EXPECT_EQ(listed_paths(handle_state_query(state, S{S::Projects{}})),
            (std::vector<std::string>{"/proj", "/other", "/gone", "/broken"}));
  // A registered project whose folder is gone still has a reply that says Absent; null is kept for
  // a path that no project has.
  EXPECT_EQ(text_of(handle_project_query(state, P{P::Get{"/gone"}})), R"({"fs_resource":"Absent","path":"/gone"})");
  EXPECT_EQ(text_of(handle_project_query(state, P{P::Get{"/nope"}})), "null");
  // A trailing separator makes no difference; the project's own data comes along.
  auto proj = handle_project_query(state, P{P::Get{"/proj/"}});
  // Each step is checked before the next because find gives a null pointer for a missing key, and
  // the line below dereferences its result.
  ASSERT_TRUE(proj && proj->find("fs_resource") && proj->find("fs_resource")->find("Present")) << text_of(proj);
  EXPECT_EQ(*proj->find("path")->if_string(), "/proj");

  // The reply follows the request and not the state: "/nope" is skipped, "/gone" stays as it is
  // registered, and "/proj" asked for twice comes twice.
  EXPECT_EQ(listed_paths(handle_project_query(state, P{P::GetMany{{"/other", "/nope", "/gone", "/proj", "/proj"}}})),
            (std::vector<std::string>{"/other", "/gone", "/proj", "/proj"}));
}

TEST(StateQueries, ProjectsById) {
  DaemonState state = state_fixture();
  auto entry = handle_project_query(state, P{P::GetById{rid(2)}});
  // A lookup by id answers with a pair of path and data, not with the object that a lookup by path
  // gives.
  ASSERT_EQ(array_of(entry).size(), 2u) << text_of(entry);
  EXPECT_EQ(text_of(array_of(entry)[0]), R"("/other")");
  EXPECT_NE(array_of(entry)[1].find("properties"), nullptr);
  EXPECT_EQ(text_of(handle_project_query(state, P{P::Path{rid(1)}})), R"("/proj")");

  auto resources = handle_project_query(state, P{P::Resources{rid(1)}});
  // The same pair with the graph as third element, under "Present" when there is one and as the
  // plain string "Absent" when there is none.
  ASSERT_EQ(array_of(resources).size(), 3u) << text_of(resources);
  const json::Value* graph = array_of(resources)[2].find("Present");
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(graph->find("nodes")->if_array()->size(), 4u);
  EXPECT_EQ(text_of(array_of(handle_project_query(state, P{P::Resources{rid(2)}}))[2]), R"("Absent")");

  // Unknown ids, and a project whose properties did not load, are not found.
  for (const P& request : {P{P::GetById{rid(9)}}, P{P::Path{rid(9)}}, P{P::Resources{rid(9)}}})
    EXPECT_EQ(text_of(handle_project_query(state, request)), "null");
}

// The resources reply written straight as text holds the same value as the
// value tree: with a graph, without one, and for an unknown id.
TEST(StateQueries, ResourcesWrittenAsTextHoldTheValueTreesValue) {
  DaemonState state = state_fixture();
  // Id 1 has a graph, 2 has none, and 9 belongs to no project. Even for 9 a text must come back,
  // one that parses to the value tree's reply.
  for (int id : {1, 2, 9}) {
    auto text = project_resources_text(state, rid(id));
    ASSERT_TRUE(text) << id;
    auto parsed = json::parse(*text);
    ASSERT_TRUE(parsed.ok()) << *text;
    // Compared after parsing, so that key order and spacing do not count here; a failure then
    // means that the content itself differs.
    EXPECT_EQ(parsed.value(), handle_project_query(state, P{P::Resources{rid(id)}})) << *text;
  }
}

// The fixture's /proj with records of every kind the reply holds: metadata
// of each value kind, associations, container settings and flags, records
// that failed to load, an absent asset, a script and a template.
DaemonState resources_of_every_kind() {
  // Starts from the plain fixture and fills in /proj, so that the two writers of the resources
  // reply are compared on optional fields, nested values and errors too. A new field in the reply
  // should get a value here, or the comparison will not exercise it.
  DaemonState state = state_fixture();
  ProjectResources& resources = *state.projects[0].fs_resource.present;
  resources.properties.value().description = "about";
  resources.properties.value().analysis_root = "analysis";
  Script script = script_at(40, "run.py");
  script.env.args = {"-x"};
  // Given as B before A, since the keys of the reply must come out sorted however they were put
  // in.
  script.env.env = {{"B", "1"}, {"A", "2"}};
  script.creator = rid(30);
  ExcelTemplate sheet;
  sheet.rid = rid(41);
  sheet.name = "sheet";
  sheet.template_parameters.path = "t.xlsx";
  // One analysis has its file and the other does not, which covers both file states as well as
  // both kinds.
  resources.analyses = std::vector<state::Analysis>{{AnalysisKind{script}, FileResource::Present},
                                                    {AnalysisKind{sheet}, FileResource::Absent}};

  // The node is a handle into the graph of the state, so changes made through the lock show up in
  // the state that is returned.
  Node root = query_graph(state).root;
  {
    // The lock lasts until the end of this block and is released before the next block takes the
    // one for /a.
    LockedContainer c = root.lock();
    StoredProperties& stored = c->properties.value();
    // The keys are out of order and mix cases: in byte order the upper-case Q comes before the
    // lower-case names. The list holds a quantity and a text, so nested values are written too.
    stored.properties.metadata = {
        {"z_null", MetadataValue::null()},          {"bool", MetadataValue::boolean(true)},
        {"neg", MetadataValue::from_signed(-3)},    {"float", MetadataValue::from_float(2.5)},
        {"Q", MetadataValue::quantity(1.5, "mm")},
        {"list", MetadataValue::list({MetadataValue::quantity(2, "s"), MetadataValue::text("t")})},
        {"site", text_value("A")}};
    stored.properties.description = "root";
    stored.analyses = {AnalysisAssociation{rid(40), true, -1}};
    c->settings = container::Settings{UserId::email("a@x"), at_noon(), {{rid(31), UserPermissions{true, true, false}}}};
    // Under "top.txt" one flag has a source and the other has none, so the optional source is
    // written both ways within one list.
    Flag flagged = flag(50, "check");
    flagged.source = Source{rid(40), 7};
    c->flags = ContainerFlags{{"top.txt", {flagged, flag(51, "again")}}, {"", {flag(52, "here")}}};
    c->assets.value().front().inner.properties.creator = Creator::script(rid(40));
    // Pushed before the next line, which reaches the new asset through back() and marks its file
    // absent; in the other order it would mark an existing asset.
    c->assets.value().push_back(query_asset(26, "gone.csv"));
    c->assets.value().back().fs_resource = FileResource::Absent;
  }
  {
    LockedContainer c = query_node(state, "/a").lock();
    // All four parts of /a fail, with two parse errors and two I/O errors, so that each part is
    // written in its Err form and both error kinds appear.
    c->properties = Err{IoSerde::serde("expected value at line 1 column 0")};
    c->settings = Err{IoSerde::io(ErrorKind::PermissionDenied)};
    c->assets = Err{IoSerde::io(ErrorKind::NotFound)};
    c->flags = Err{IoSerde::serde("trailing characters at line 2 column 1")};
  }
  return state;
}

// Written straight from the state, the resources reply is byte for byte the
// value tree's reply written compact: every object's keys sorted.
TEST(StateQueries, ResourcesWrittenAsTextAreTheValueTreesText) {
  DaemonState state = resources_of_every_kind();
  for (int id : {1, 2, 9}) {
    auto text = project_resources_text(state, rid(id));
    ASSERT_TRUE(text) << id;
    // Stricter than the comparison by value above: key order, spacing, number format and escapes
    // must agree byte for byte, so a change to one writer has to be made in the other as well.
    EXPECT_EQ(*text, reply_text(handle_project_query(state, P{P::Resources{rid(id)}}))) << id;
  }
}

TEST(StateQueries, UserProjectsNeedOneRight) {
  DaemonState state = state_fixture();
  // Execute alone is a right; a project whose properties failed still counts.
  auto projects = handle_user_query(state, U{U::Projects{rid(30)}});
  // /gone is left out because no settings are loaded for it. /broken is listed, since the check
  // reads the settings and does not need the properties.
  EXPECT_EQ(listed_paths(projects), (std::vector<std::string>{"/proj", "/other", "/broken"}));
  ASSERT_EQ(array_of(projects).size(), 3u);
  EXPECT_EQ(array_of(projects)[0].if_array()->size(), 2u);  // [path, ProjectData]
  EXPECT_NE(array_of(projects)[0].if_array()->at(1).find("settings"), nullptr);
  // User 31 has an entry in /proj with no right set and no entry elsewhere, and neither is enough
  // to be listed.
  EXPECT_EQ(text_of(handle_user_query(state, U{U::Projects{rid(31)}})), "[]");  // all three false
  // With the settings unreadable no right can be shown, so /other drops out for user 30, who had
  // read there a moment ago.
  state.projects[1].fs_resource.present->settings = Err{IoSerde::io(ErrorKind::PermissionDenied)};
  EXPECT_EQ(listed_paths(handle_user_query(state, U{U::Projects{rid(30)}})),
            (std::vector<std::string>{"/proj", "/broken"}));
}

TEST(StateQueries, GraphAndAsset) {
  DaemonState state = state_fixture();
  auto graph = handle_state_query(state, S{S::Graph{"/proj"}});
  ASSERT_TRUE(graph && graph->find("nodes")) << text_of(graph);
  EXPECT_EQ(graph->find("nodes")->if_array()->size(), 4u);
  // Entry i lists the children of node i as indexes into the nodes: node 0 has 1 and 2, node 1 has
  // 3, and the last two have none. The lists must stay parallel to the nodes, four of each.
  EXPECT_EQ(text_of(*graph->find("children")), "[[1,2],[3],[],[]]");
  // No graph, no folder and no such project all answer null, so this query does not tell the three
  // apart.
  for (const char* folder : {"/other", "/gone", "/nope"})
    EXPECT_EQ(text_of(handle_state_query(state, S{S::Graph{folder}})), "null") << folder;

  EXPECT_EQ(text_of(handle_state_query(state, S{S::Asset{"/proj", "/", "top.txt"}})),
            R"({"fs_resource":"Present","inner":)" + asset_text(20, "top.txt") + "}");
  // The asset path is compared by components, so "sub//x.csv" finds sub/x.csv; the reply carries
  // the stored spelling and not the requested one.
  EXPECT_EQ(text_of(handle_state_query(state, S{S::Asset{"/proj", "/a/c", "sub//x.csv"}})),
            R"({"fs_resource":"Present","inner":)" + asset_text(22, "sub/x.csv") + "}");
  // Container paths are stricter than asset paths: they must start at the root and are not
  // resolved, so "/a/../b" fails although /b is in the graph.
  const std::vector<S::Asset> not_found = {
      {"/proj", "/", "raw.csv"},         // in another container
      {"/proj", "/a/../b", "ok.csv"},    // not a graph path
      {"/proj", "a", "raw.csv"},         // not rooted
      {"/proj", "/z", "raw.csv"},        // no such container
      {"/other", "/", "top.txt"},        // no graph
      {"/nope", "/", "top.txt"},         // no project
  };
  for (const S::Asset& request : not_found)
    EXPECT_EQ(text_of(handle_state_query(state, S{request})), "null") << request.container << " " << request.asset;
  // Once the assets of the container failed to load, an asset found before is simply not found,
  // and the load error does not appear in this reply.
  query_node(state, "/a").lock()->assets = Err{IoSerde::io(ErrorKind::NotFound)};
  EXPECT_EQ(text_of(handle_state_query(state, S{S::Asset{"/proj", "/a", "raw.csv"}})), "null");
}

// With no projects, queries for many answer with an empty list and queries for one with null, so a
// client can always iterate over the former.
TEST(StateQueries, NoRegisteredProject) {
  DaemonState state;
  EXPECT_EQ(text_of(handle_state_query(state, S{S::Projects{}})), "[]");
  EXPECT_EQ(text_of(handle_user_query(state, U{U::Projects{rid(30)}})), "[]");
  EXPECT_EQ(text_of(handle_project_query(state, P{P::GetMany{{"/proj"}}})), "[]");
  for (const P& request : {P{P::Get{"/proj"}}, P{P::GetById{rid(1)}}, P{P::Path{rid(1)}}, P{P::Resources{rid(1)}}})
    EXPECT_EQ(text_of(handle_project_query(state, request)), "null");
}

TEST(StateQueries, APathWithoutUtf8FailsOnlyItsOwnRecord) {
  DaemonState state = state_fixture();
  state.projects[1].path = std::string("/oth\xff");
  // std::nullopt means that no reply could be written, which is different from a JSON null for
  // something not found. The lookup itself succeeds here; it is the path that cannot be put into
  // JSON.
  EXPECT_EQ(handle_project_query(state, P{P::Path{rid(2)}}), std::nullopt);
  EXPECT_EQ(handle_project_query(state, P{P::GetById{rid(2)}}), std::nullopt);
  EXPECT_EQ(handle_project_query(state, P{P::Get{std::string("/oth\xff")}}), std::nullopt);
  // In the list the same project is left out and the other three stay in order.
  EXPECT_EQ(listed_paths(handle_state_query(state, S{S::Projects{}})),
            (std::vector<std::string>{"/proj", "/gone", "/broken"}));
  EXPECT_EQ(text_of(handle_project_query(state, P{P::Path{rid(1)}})), R"("/proj")");
}

TEST(Dispatch, EveryGroupReachesItsHandler) {
  DaemonState state = state_fixture();
  // The unit query is accepted in two spellings, as a bare string and as an object with a null
  // value. The second is sent to an empty state, as the answer does not depend on it.
  EXPECT_EQ(text_of(dispatch_query(state, read_query(R"({"Config": "Id"})").value())),
            R"("zarp local project daemon")");
  EXPECT_EQ(text_of(dispatch_query(DaemonState{}, read_query(R"({"Config": {"Id": null}})").value())),
            R"("zarp local project daemon")");
  // One request for each of the remaining groups, picked for short replies that can be written in
  // full. A known project without the container gives {"Ok":null}, an unknown project gives an
  // Err.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"State": "ProjectManifest"})", R"({"Ok":["/proj","/other"]})"},
      {R"({"User": {"Projects": ")" + id_text(31) + R"("}})", "[]"},
      {R"({"Project": {"Path": ")" + id_text(1) + R"("}})", R"("/proj")"},
      {R"({"Graph": {"Children": {"project": ")" + id_text(9) + R"(", "parent": ")" + id_text(10) + R"("}}})",
       R"({"Err":"ProjectDoesNotExist"})"},
      {R"({"Container": {"Get": {"project": ")" + id_text(1) + R"(", "container": "/zz"}}})", R"({"Ok":null})"},
      {R"({"Asset": {"Search": {"project": ")" + id_text(9) + R"(", "root": "/", "query": {"tags": [], "metadata": []}}}})",
       R"({"Err":"ProjectDoesNotExist"})"},
  };
  for (const auto& [request, reply] : cases) {
    auto q = read_query(request);
    // Checked before the query is moved out below, since a request that failed to parse has no
    // value to dispatch.
    ASSERT_TRUE(q.ok()) << request;
    EXPECT_EQ(text_of(dispatch_query(state, std::move(q).value())), reply) << request;
  }
}

}  // namespace
}  // namespace zarp::project_daemon
