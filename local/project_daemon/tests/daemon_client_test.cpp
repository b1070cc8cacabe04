/*
 * Drives the daemon client against a FakeDaemon, which answers from scripted replies and keeps the
 * requests it received. Queries are checked as exact bytes on the way out, replies as typed values
 * or a ClientError on the way back. The error kinds separate a request that could not be written
 * (Request), an answer that never came (Messaging) and an answer that was refused (Reply). A load
 * error the daemon itself reports is none of these: it arrives inside a successful result. The
 * endpoint and container path tests need no daemon.
 */
#include "local/project_daemon/src/client/daemon_client.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include "core/src/json/record.h"
#include "local/project_daemon/src/client/container_path.h"
#include "local/project_daemon/tests/client_fixture.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::daemon_client {
namespace {

namespace q = project_daemon::query;
using project_daemon::AssetQuery;
using project_daemon::ContainerQuery;
using project_daemon::Metadatum;
using testing::FakeDaemon;
using zarp::testing::rid;

// Written in capitals and braces: the wire form is always lower case.
ResourceId upper_id() { return parse_resource_id("{0A1B2C3D-4E5F-4000-8000-00000000ABCD}").value(); }
// The id of upper_id() as JSON text, quotes included, so it can be spliced straight into an
// expected request.
constexpr const char* kId = "\"0a1b2c3d-4e5f-4000-8000-00000000abcd\"";

// The fields are filled by position, so their order in ClientOptions matters here. Only the
// receive timeout varies, because the test without a daemon has to wait it out in full.
ClientOptions options_for(const std::string& endpoint, int32_t recv_timeout = 5000) {
  return ClientOptions{endpoint, 5000, recv_timeout};
}

// Both ends of a pair must get the same address: PUB and SUB meet on port 7048, REQ and REP on
// 7047. A socket type outside these two pairs gets nullopt rather than a default port.
TEST(DaemonEndpoint, NamesTheTwoPortsBySocketType) {
  EXPECT_EQ(daemon_endpoint(ZMQ_PUB), "tcp://127.0.0.1:7048");
  EXPECT_EQ(daemon_endpoint(ZMQ_SUB), "tcp://127.0.0.1:7048");
  EXPECT_EQ(daemon_endpoint(ZMQ_REQ), "tcp://127.0.0.1:7047");
  EXPECT_EQ(daemon_endpoint(ZMQ_REP), "tcp://127.0.0.1:7047");
  EXPECT_EQ(daemon_endpoint(ZMQ_DEALER), std::nullopt);
  EXPECT_EQ(daemon_endpoint(ZMQ_PAIR), std::nullopt);
  const Client client;
  EXPECT_EQ(client.connect_timeout, 5000);
  EXPECT_EQ(client.recv_timeout, 5000);
  EXPECT_EQ(client.project.recv_timeout(), 5000);
  EXPECT_EQ(client.state.context(), client.project.context()) << "one context for the three sub-clients";
}

// Each query is checked twice against the same text: once from the serializer alone, once as the
// fake daemon received it, so anything the sending path added or dropped would show.
TEST(DaemonQuery, EveryKindTravelsAsItsExactBytes) {
  const std::string id = kId;
  ContainerQuery one_tag;
  one_tag.tags = {"t"};
  AssetQuery asset_query;
  // Assigning an empty optional differs from leaving the field alone. Here the name is written as
  // "", whereas one_tag, whose name is never assigned, is written with "name":null.
  asset_query.name = std::optional<std::string>();  // must be unset
  asset_query.kind = std::optional<std::string>("csv");
  // Decoding the value from the JSON text 1 makes it a number, so it must come out as "value":1
  // and not as a string.
  asset_query.metadata = {Metadatum{"k", json::decode<MetadataValue>("1").value()}};
  asset_query.path = "x/y";
  struct Case {
    Query query;
    std::string bytes;
  };
  // The number of fields decides the wire shape. A case without fields is a bare string
  // ("State":"Projects"), one field is written as the value itself ("Graph":"/p"), and several
  // become an object with named keys, as for Asset. Backslashes are escaped by JSON, so the path
  // /a\b travels as "/a\\b", while ü stays unescaped UTF-8.
  const std::vector<Case> cases = {
      {Query{Query::Config{q::Config{q::Config::Id{}}}}, R"({"Config":"Id"})"},
      {Query{Query::State{q::State{q::State::UserManifest{}}}}, R"({"State":"UserManifest"})"},
      {Query{Query::State{q::State{q::State::ProjectManifest{}}}}, R"({"State":"ProjectManifest"})"},
      {Query{Query::State{q::State{q::State::LocalConfig{}}}}, R"({"State":"LocalConfig"})"},
      {Query{Query::State{q::State{q::State::Projects{}}}}, R"({"State":"Projects"})"},
      {Query{Query::State{q::State{q::State::Graph{"/p"}}}}, R"({"State":{"Graph":"/p"}})"},
      {Query{Query::State{q::State{q::State::Asset{"/p", "/", "a.csv"}}}},
       R"({"State":{"Asset":{"project":"/p","container":"/","asset":"a.csv"}}})"},
      {Query{Query::User{q::User{q::User::Info{upper_id()}}}}, R"({"User":{"Info":)" + id + "}}"},
      {Query{Query::User{q::User{q::User::Projects{upper_id()}}}}, R"({"User":{"Projects":)" + id + "}}"},
      {Query{Query::Project{q::Project{q::Project::Get{"/a\\b"}}}}, R"({"Project":{"Get":"/a\\b"}})"},
      {Query{Query::Project{q::Project{q::Project::GetById{upper_id()}}}}, R"({"Project":{"GetById":)" + id + "}}"},
      {Query{Query::Project{q::Project{q::Project::Path{upper_id()}}}}, R"({"Project":{"Path":)" + id + "}}"},
      {Query{Query::Project{q::Project{q::Project::GetMany{{}}}}}, R"({"Project":{"GetMany":[]}})"},
      {Query{Query::Project{q::Project{q::Project::GetMany{{"/a", "/ü"}}}}}, R"({"Project":{"GetMany":["/a","/ü"]}})"},
      {Query{Query::Project{q::Project{q::Project::Resources{upper_id()}}}},
       R"({"Project":{"Resources":)" + id + "}}"},
      {Query{Query::Graph{q::Graph{q::Graph::Parent{upper_id(), "/", upper_id()}}}},
       R"({"Graph":{"Parent":{"project":)" + id + R"(,"root":"/","container":)" + id + "}}}"},
      {Query{Query::Graph{q::Graph{q::Graph::Children{upper_id(), upper_id()}}}},
       R"({"Graph":{"Children":{"project":)" + id + R"(,"parent":)" + id + "}}}"},
      {Query{Query::Container{q::Container{q::Container::Get{upper_id(), "/a"}}}},
       R"({"Container":{"Get":{"project":)" + id + R"(,"container":"/a"}}})"},
      {Query{Query::Container{q::Container{q::Container::GetById{upper_id(), upper_id()}}}},
       R"({"Container":{"GetById":{"project":)" + id + R"(,"container":)" + id + "}}}"},
      {Query{Query::Container{q::Container{q::Container::GetForAnalysis{upper_id(), "/a"}}}},
       R"({"Container":{"GetForAnalysis":{"project":)" + id + R"(,"container":"/a"}}})"},
      {Query{Query::Container{q::Container{q::Container::GetByIdForAnalysis{upper_id(), upper_id()}}}},
       R"({"Container":{"GetByIdForAnalysis":{"project":)" + id + R"(,"container":)" + id + "}}}"},
      {Query{Query::Container{q::Container{q::Container::SystemPathById{upper_id(), upper_id()}}}},
       R"({"Container":{"SystemPathById":{"project":)" + id + R"(,"container":)" + id + "}}}"},
      {Query{Query::Container{q::Container{q::Container::Search{upper_id(), "/", one_tag}}}},
       R"({"Container":{"Search":{"project":)" + id +
           R"(,"root":"/","query":{"name":null,"kind":null,"tags":["t"],"metadata":[]}}}})"},
      {Query{Query::Asset{q::Asset{q::Asset::Parent{upper_id(), upper_id()}}}},
       R"({"Asset":{"Parent":{"project":)" + id + R"(,"asset":)" + id + "}}}"},
      {Query{Query::Asset{q::Asset{q::Asset::Search{upper_id(), "/a", asset_query}}}},
       R"({"Asset":{"Search":{"project":)" + id +
           R"(,"root":"/a","query":{"name":"","kind":"csv","tags":[],"metadata":[{"key":"k","value":1}],"path":"x/y"}}}})"},
  };
  // One scripted reply has to do for the whole loop; only the requests are compared, not what
  // comes back.
  FakeDaemon daemon({"null"});
  const Client client(options_for(daemon.endpoint()));
  for (const Case& c : cases) {
    std::string buffer;
    ASSERT_TRUE(serialize_daemon_query(c.query, buffer).ok()) << c.bytes;
    EXPECT_EQ(buffer, c.bytes);
    // This has to be an ASSERT: after a failed send, back() would show the previous case's
    // request, or read an empty list on the first one.
    ASSERT_TRUE(client.state.send(c.query)) << c.bytes;
    EXPECT_EQ(daemon.requests().back(), c.bytes) << "on the wire";
  }
  // The first request, {"Config":"Id"}, is 15 characters long, so the frame carries no terminating
  // zero or newline.
  EXPECT_EQ(daemon.requests().front().size(), 15u);

  std::string buffer;
  // The byte 0xff never occurs in UTF-8, so this path has no JSON form and the serializer returns
  // an error instead of altering it.
  auto bad = serialize_daemon_query(Query{Query::Project{q::Project{q::Project::Get{"/p\xff"}}}}, buffer);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
  // The same path through a call must fail before it reaches the socket. The count below proves
  // it: one request for each case and none for this call.
  auto call = client.project.get("/p\xff");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, ClientError::Kind::Request);
  EXPECT_EQ(daemon.requests().size(), cases.size()) << "nothing sent";
}

// The text of a record as the daemon writes it.
template <class T>
std::string text(const T& value) {
  return json::encode_compact(value).value();
}

// Sets the id after creation so that the caller decides whether the project matches the one asked
// for; get_by_id compares the two.
ProjectData loaded_project(const ResourceId& id) {
  Project properties = Project::create("p");
  properties.rid = id;
  return ProjectData{properties, project::Settings::create(), std::vector<state::Analysis>{}};
}

// Replies are handed out in the order of the list, so the calls below must keep that order. A call
// moved or added without its reply would read the text meant for its neighbour.
TEST(DaemonCalls, EachCallReadsItsReplyAndSendsItsQuery) {
  const ResourceId id = rid(1);
  const ProjectData data = loaded_project(id);
  const state::Project project{"/p", FolderResource<ProjectData>{data}};
  Graph graph;
  // The children lists run parallel to the nodes: one node, hence one list, empty because the
  // container has no children.
  graph.nodes = {zarp::testing::container("data", 2)};
  graph.children = {{}};
  const ProjectResourcesEntry resources{"/p", data, FolderResource<Graph>{graph}};
  const std::string id_text = "\"" + to_string(id) + "\"";
  FakeDaemon daemon({
      R"({"Ok":[]})",                     // user_manifest
      R"({"Err":{"Io":"NotFound"}})",     // local_config
      "[" + text(project) + "]",          // projects
      "null",                             // info
      "[]",                               // user projects
      "null",                             // get
      "[\"/p\"," + text(data) + "]",      // get_by_id
      "\"/p\"",                           // path
      "[]",                               // get_many
      text(resources),                    // resources
  });
  const Client client(options_for(daemon.endpoint()));
  EXPECT_EQ(client.state.user_manifest().value(), DataResource<UserManifest>(UserManifest{}));
  // This value() only unwraps the outcome of the call. What remains is the daemon's own result,
  // here the Err that says its file was not found.
  const auto config = client.state.local_config().value();
  ASSERT_FALSE(config) << "the daemon's load error is data of the result";
  EXPECT_EQ(config.error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_EQ(client.state.projects().value(), std::vector<state::Project>{project});
  EXPECT_EQ(client.user.info(id).value(), std::nullopt);
  EXPECT_TRUE(client.user.projects(id).value().empty());
  EXPECT_EQ(client.project.get("/q").value(), std::nullopt);
  // The reply is a two-element array, path first, which becomes the pair of ProjectEntry. It is
  // accepted because the properties carry the id that was asked for.
  EXPECT_EQ(client.project.get_by_id(id).value(), std::optional(ProjectEntry{"/p", data}));
  EXPECT_EQ(client.project.path(id).value(), std::optional(std::filesystem::path("/p")));
  EXPECT_TRUE(client.project.get_many({}).value().empty());
  EXPECT_EQ(client.project.resources(id).value(), std::optional(resources));
  const std::vector<std::string> sent = {
      R"({"State":"UserManifest"})",       R"({"State":"LocalConfig"})",
      R"({"State":"Projects"})",           R"({"User":{"Info":)" + id_text + "}}",
      R"({"User":{"Projects":)" + id_text + "}}", R"({"Project":{"Get":"/q"}})",
      R"({"Project":{"GetById":)" + id_text + "}}", R"({"Project":{"Path":)" + id_text + "}}",
      R"({"Project":{"GetMany":[]}})",     R"({"Project":{"Resources":)" + id_text + "}}",
  };
  // Comparing the whole list checks order and number as well: ten calls, ten requests, with no
  // retries or extra probes between them.
  EXPECT_EQ(daemon.requests(), sent);
}

// The first reply holds project 2 where project 1 was asked for; the second has no loaded
// properties, hence no id to compare. Both are well-formed JSON, yet count as Reply errors, so a
// caller never receives an entry whose id is unconfirmed.
TEST(DaemonCalls, GetByIdRefusesAProjectThatIsNotTheOneAskedFor) {
  ProjectData unloaded;  // properties not loaded
  FakeDaemon daemon({"[\"/p\"," + text(loaded_project(rid(2))) + "]", "[\"/p\"," + text(unloaded) + "]"});
  const Client client(options_for(daemon.endpoint()));
  for (int i = 0; i < 2; ++i) {
    auto entry = client.project.get_by_id(rid(1));
    ASSERT_FALSE(entry) << i;
    EXPECT_EQ(entry.error().kind, ClientError::Kind::Reply) << i;
  }
}

TEST(DaemonCalls, MalformedRepliesAreErrorValuesAndTheNextCallIsServed) {
  struct Case {
    const char* fault;
    std::string reply;
  };
  // Each reply fails at a different stage. In "[] []" the first value alone would be a valid empty
  // list, so the text after it must be noticed. In the last case Ok and Err together leave the
  // result ambiguous, and neither may be preferred.
  const std::vector<Case> cases = {
      {"not UTF-8", "[\"\xff\"]"},
      {"empty frame (the daemon's answer to a request it cannot read)", ""},
      {"two JSON values", "[] []"},
      {"an object where a list is expected", "{}"},
      {"a list element of the wrong shape", "[1]"},
      {"a Result with both keys", "[{\"path\":\"/p\",\"fs_resource\":{\"Ok\":1,\"Err\":2}}]"},
  };
  for (const Case& c : cases) {
    // The bad reply comes first and a good one second, and one client makes both calls, so a
    // refused reply must not leave its connection unusable.
    FakeDaemon daemon({c.reply, "[]"});
    const Client client(options_for(daemon.endpoint()));
    auto projects = client.state.projects();
    ASSERT_FALSE(projects) << c.fault;
    EXPECT_EQ(projects.error().kind, ClientError::Kind::Reply) << c.fault;
    EXPECT_TRUE(describe(projects.error()).starts_with("malformed reply: ")) << describe(projects.error());
    EXPECT_EQ(client.state.projects().value(), std::vector<state::Project>{}) << c.fault;
  }
}

// Connecting a ZeroMQ TCP socket succeeds with no listener, so the missing daemon only shows when
// the receive runs out of time, as EAGAIN. The 200 ms keep that wait short.
TEST(DaemonCalls, NoDaemonIsTheReceiveTimeOut) {
  const Client client(options_for("tcp://127.0.0.1:" + std::to_string(testing::unused_port()), 200));
  auto projects = client.state.projects();
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().kind, ClientError::Kind::Messaging);
  EXPECT_EQ(projects.error().code, EAGAIN);
  // A daemon that starts later is reached by the next call.
  FakeDaemon daemon({"[]"});
  const Client later(options_for(daemon.endpoint()));
  EXPECT_TRUE(later.state.projects());
}

TEST(ContainerPath, JoinsTheContainerNamesOntoTheDataFolder) {
  struct Case {
    const char* data_root;
    const char* container;
    std::optional<const char*> folder;  // nullopt: refused
  };
  // A "." or ".." component is refused wherever it stands in the container path, even in /a/../b,
  // which would stay below the data folder. In the data folder itself a "." is dropped. A
  // backslash is an ordinary character of a name, not a separator.
  const std::vector<Case> cases = {
      {"/p/data", "/", "/p/data"},
      {"/p/data", "/a/b", "/p/data/a/b"},
      {"/p//data/", "/a", "/p/data/a"},
      {"/p/./data", "//a//b/", "/p/data/a/b"},
      {"/p/data", "/a\\b", "/p/data/a\\b"},
      {"/", "/a", "/a"},
      {"/p/data", "/..", std::nullopt},
      {"/p/data", "/a/../b", std::nullopt},
      {"/p/data", "/.", std::nullopt},
  };
  // Paths compare component by component, so doubled slashes make no difference here, but a
  // leftover "." or a trailing slash would.
  for (const Case& c : cases) {
    auto folder = container_path(c.data_root, c.container);
    if (c.folder)
      EXPECT_EQ(folder.value(), std::filesystem::path(*c.folder)) << c.data_root << " " << c.container;
    else
      EXPECT_FALSE(folder) << c.data_root << " " << c.container;
  }
  // Holds for a path that begins at the root, not just for the root itself.
  EXPECT_TRUE(is_root_path("/a"));
  EXPECT_FALSE(is_root_path("a/b"));
  EXPECT_FALSE(is_root_path(""));
  // Gives back an empty string when nothing is thrown, so a missing check fails the comparison
  // instead of passing unnoticed.
  auto report = [](auto f) {
    try {
      f();
    } catch (const BrokenInvariant& e) {
      return e.report();
    }
    return std::string();
  };
  // A relative path on either side is a caller's mistake and throws, unlike the refused components
  // above, which come back as an error value.
  EXPECT_EQ(report([] { (void)container_path("/p/data", "a/b"); }), "assertion failed: is_root_path(&container)");
  EXPECT_EQ(report([] { (void)container_path("p/data", "/a"); }),
            "assertion failed: data_root.as_ref().is_absolute()");
}

}  // namespace
}  // namespace zarp::daemon_client
