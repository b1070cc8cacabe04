/*
 * Checks how reply texts are read into typed values and how the client's helpers take those values
 * apart. The first test sends replies of several types through one table, comparing either success
 * or the start of the error message. The others cover the accepted spellings of an id, the paths
 * worked out from a Graph's child lists, and the accessors that hand out a loaded part or the
 * error that took its place.
 */
#include "local/project_daemon/src/client/reply_reading.h"

#include <gtest/gtest.h>

#include "core/src/json/record.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::daemon_client {
namespace {

using zarp::testing::rid;

// What one reply text reads as: nullopt when it is read, else the error's
// message.
template <class R>
std::optional<std::string> refusal(const std::string& reply) {
  // The value that was read is discarded; a test that cares about the content has to call
  // read_reply itself.
  auto read = read_reply<R>(reply);
  if (read) return std::nullopt;
  return read.error().message;
}

TEST(ReplyReading, RecordsEnvelopesAndMarkersFollowTheReadingRules) {
  using Projects = std::vector<state::Project>;
  // Encoded by the project's own JSON code, so the "Present" row stays in step when ProjectData
  // gains or loses fields.
  const std::string data = json::encode_compact(ProjectData{}).value();
  struct Case {
    const char* name;
    // A pointer to one instance of refusal. Every instance has this signature whatever its R,
    // which lets rows for different reply types share the table.
    std::optional<std::string> (*read)(const std::string&);
    std::string reply;
    // Empty when the reply must be read; otherwise the text the error message must start with.
    std::optional<std::string> error;
  };
  // A record may be an object or an array of exactly its fields in order. A marker without content
  // may be "Absent" or {"Absent":null}, but Present needs its record. A result must have a single
  // key, so {} and an object with both Ok and Err give the same message.
  const std::vector<Case> cases = {
      {"an extra key is skipped", refusal<Projects>, R"([{"path":"/p","fs_resource":"Absent","x":[1]}])", {}},
      {"a missing key", refusal<Projects>, R"([{"path":"/p"}])", "missing field `fs_resource`"},
      {"the array form", refusal<Projects>, R"([["/p","Absent"]])", {}},
      {"an array of one element", refusal<Projects>, R"([["/p"]])",
       "invalid length 1, expected struct Project with 2 elements"},
      {"too many elements", refusal<Projects>, R"([["/p","Absent",1]])",
       "invalid length 3, expected fewer elements in array"},
      {"a number for a record", refusal<Projects>, "[1]", "invalid type: integer `1`, expected struct Project"},
      {"Absent as an object", refusal<Projects>, R"([{"path":"/p","fs_resource":{"Absent":null}}])", {}},
      {"Present with its record", refusal<Projects>, R"([{"path":"/p","fs_resource":{"Present":)" + data + "}}]", {}},
      {"Present alone", refusal<Projects>, R"([{"path":"/p","fs_resource":"Present"}])",
       "invalid type: unit variant, expected newtype variant"},
      {"a path that is no text", refusal<Projects>, R"([{"path":1,"fs_resource":"Absent"}])", {"invalid type"}},
      {"Ok", refusal<DataResource<Config>>, R"({"Ok":{"user":null}})", {}},
      {"Err with an I/O kind", refusal<DataResource<Config>>, R"({"Err":{"Io":"NotFound"}})", {}},
      {"Err with a message", refusal<DataResource<Config>>, R"({"Err":{"Serde":"bad"}})", {}},
      {"Ok and Err at once", refusal<DataResource<Config>>, R"({"Ok":{"user":null},"Err":{"Io":"Other"}})",
       "invalid value: map, expected map with a single key"},
      {"an empty object", refusal<DataResource<Config>>, "{}", "invalid value: map, expected map with a single key"},
      {"a kind without a name", refusal<DataResource<Config>>, R"({"Err":{"Io":"Uncategorized"}})",
       {"unknown variant `Uncategorized`"}},
      {"Io alone", refusal<DataResource<Config>>, R"({"Err":"Io"})",
       "invalid type: unit variant, expected newtype variant"},
      {"null for a result", refusal<DataResource<Config>>, "null", "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    const auto error = c.read(c.reply);
    // Three outcomes are told apart: an unexpected error, an unexpected success, and an error
    // whose beginning must match. Because only the beginning counts, a row may stop early, as the
    // "invalid type" row does for a path given as a number.
    if (!c.error)
      EXPECT_EQ(error, std::nullopt) << c.name;
    else if (!error)
      ADD_FAILURE() << c.name << ": read";
    else
      EXPECT_TRUE(error->starts_with(*c.error)) << c.name << ": " << *error;
  }
}

TEST(ReplyReading, IdsInAnyAcceptedFormReadAsTheSameId) {
  const std::string lower = to_string(rid(12));
  std::string upper = lower, plain;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits and hyphens come through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char ch : lower)
    if (ch != '-') plain += ch;
  // Five spellings of one id: lower case, upper case, without hyphens, in braces, and with the
  // urn:uuid: prefix.
  for (const std::string& form : {lower, upper, plain, "{" + lower + "}", "urn:uuid:" + lower}) {
    auto user = read_reply<std::optional<User>>(R"({"rid":")" + form +
                                                R"(","created":"2024-01-02T12:00:00Z","email":"a@b.c","name":null})");
    // Two checks are needed before the id can be used: this one that the reply was read, the next
    // that the optional inside it holds a user.
    ASSERT_TRUE(user) << form << ": " << user.error().message;
    ASSERT_TRUE(*user);
    EXPECT_EQ((*user)->rid, rid(12)) << form;
  }
}

// Nodes and children are parallel lists: children[i] holds the indices of the nodes directly
// inside node i, and node 0 is the root in these graphs.
TEST(ReplyReading, NodePathsFollowTheTreeFromTheRoot) {
  Graph one;
  one.nodes = {zarp::testing::container("data", 1)};
  one.children = {{}};
  EXPECT_EQ(node_paths(one), std::vector<std::filesystem::path>{"data"});
  Graph three;
  three.nodes = {zarp::testing::container("data", 1), zarp::testing::container("b", 3),
                 zarp::testing::container("a", 2)};
  three.children = {{2}, {}, {1}};  // b (node 1) inside a (node 2)
  // The paths come back in node order, not tree order. Node 0 leads to node 2, which leads to node
  // 1, so entry 1 is "data/a/b" although its parent "data/a" is entry 2. Code that built each path
  // from an earlier entry would fail here.
  EXPECT_EQ(node_paths(three), (std::vector<std::filesystem::path>{"data", "data/a/b", "data/a"}));
  // A graph without nodes has no root to start from and must give an empty list.
  EXPECT_TRUE(node_paths(Graph{}).empty());
}

TEST(ReplyReading, AccessorsAndTheContainerRecordLendWhatLoaded) {
  state::Container container = zarp::testing::container("c", 4);
  // The file is marked Absent to show further down that the asset still enters the record.
  container.assets = std::vector<state::Asset>{{zarp::testing::asset(5, "x.csv"), FileResource::Absent}};
  // Settings and flags hold errors from here on, while properties and assets are loaded; the
  // record depends only on the latter two.
  container.settings = Err{IoSerde::serde("bad")};
  container.flags = Err{IoSerde::io(ErrorKind::NotFound)};
  ASSERT_TRUE(properties_rid(container));
  // The first star opens the returned wrapper and the second follows the pointer inside it.
  EXPECT_EQ(**properties_rid(container), rid(4));
  EXPECT_EQ(settings(container).error(), IoSerde::serde("bad"));
  // Comparing addresses shows that the accessor lends the container's own list and does not copy
  // it, so the pointer must not outlive the container.
  EXPECT_EQ(assets(container).value(), &*container.assets);
  const auto record = container_record_from_state(container);
  ASSERT_TRUE(record) << "settings and flags are not consulted";
  EXPECT_EQ(record->rid, rid(4));
  EXPECT_EQ(record->properties, container.properties->properties);
  // The record's assets are the plain ones, without the file state that the container keeps beside
  // each.
  EXPECT_EQ(record->assets, std::vector<zarp::Asset>{zarp::testing::asset(5, "x.csv")});

  // Each copy breaks one required part of the container that worked above, so the missing record
  // can be traced to that part alone.
  state::Container no_assets = container;
  no_assets.assets = Err{IoSerde::io(ErrorKind::NotFound)};
  EXPECT_EQ(container_record_from_state(no_assets), std::nullopt);
  state::Container no_properties = container;
  no_properties.properties = Err{IoSerde::io(ErrorKind::NotFound)};
  EXPECT_EQ(container_record_from_state(no_properties), std::nullopt);
  // With properties failed there is no id to point to, and the accessor reports that instead of
  // returning a default id.
  EXPECT_FALSE(properties_rid(no_properties));

  const ProjectData data;  // nothing loaded
  // A default ProjectData reports its properties as NotFound, the same error a failed load can
  // carry, so callers need no separate case for data that was never loaded.
  EXPECT_EQ(properties(data).error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_FALSE(analyses(data));
}

}  // namespace
}  // namespace zarp::daemon_client
