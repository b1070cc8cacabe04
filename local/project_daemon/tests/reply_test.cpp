/*
 * Builds one reply per query kind, turns it into compact JSON and compares the text with a
 * literal. Inputs come from the fixture helpers with fixed ids and times, so the literals can be
 * written out in full. Three behaviours are covered in turn: the shape of each reply, what happens
 * to records holding bytes that are not UTF-8, and reading a reply back into typed values. The
 * tests share no state beyond the id text and the helper that renders a built reply.
 */
#include <gtest/gtest.h>

#include "local/project_daemon/src/state/reply.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp {
namespace {

using testing::asset;
using testing::container;
using testing::rid;

// Folds both outcomes into one string, so a failed build shows as a text mismatch that carries its
// message. The prefix cannot be confused with a reply, since no JSON text begins with the letter
// e.
std::string text(const reply::Built& built) {
  return built.ok() ? json::to_compact(built.value()) : "error: " + built.error().message;
}

// The text form of rid(1), spliced into the expected literals; the number passed to rid ends up in
// the last digits.
const std::string kId1 = "00000000-0000-4000-8000-000000000001";

TEST(ReplyValues, OnePerQueryKindWithKeysSorted) {
  ProjectData data;
  data.properties = Project{rid(1), "P", std::nullopt, "data", std::nullopt, 65535};
  // One field fails while its neighbours load, so the expected text shows that each field carries
  // its own Ok or Err and one failure leaves the others readable.
  data.settings = Err{IoSerde::serde("bad at line 1 column 2")};
  data.analyses = std::vector<state::Analysis>{};
  // The keys stand in alphabetical order, while the initializer above begins with the rid and the
  // name. A writer that kept declaration order would fail here.
  const std::string data_text =
      R"({"analyses":{"Ok":[]},"properties":{"Ok":{"analysis_root":null,"data_root":"data","description":null,)"
      R"("meta_level":65535,"name":"P","rid":")" + kId1 + R"("}},"settings":{"Err":{"Serde":"bad at line 1 column 2"}}})";
  state::Project present{"/p", {data}};
  state::Project gone{"/gone", FolderResource<ProjectData>::absent()};
  // One node and, parallel to it, one empty list of children.
  Graph graph{{container("d", 2)}, {{}}};
  // Taken from the serializer itself, so the case that uses it checks where the graph sits in the
  // reply and not how a graph is written.
  const std::string graph_text = json::to_compact(json::to_value(graph).value());
  ContainerSummary summary{rid(3), ContainerProperties::named("c"), {asset(4, "x.csv")}};
  const std::string summary_text =
      R"({"assets":[{"path":"x.csv","properties":{"created":"2024-01-02T12:00:00Z","creator":{"User":null},)"
      R"("description":null,"kind":null,"metadata":{},"name":null,"tags":[]},"rid":"00000000-0000-4000-8000-000000000004"}],)"
      R"("properties":{"description":null,"kind":null,"metadata":{},"name":"c","tags":[]},)"
      R"("rid":"00000000-0000-4000-8000-000000000003"})";
  CorruptState corrupt{"/a", IoSerde::io(ErrorKind::NotFound)};

  // The query name only labels a failure; the built reply and the expected text are what is
  // compared.
  struct Case {
    std::string query;
    reply::Built built;
    std::string expected;
  };
  // Three kinds of nothing must stay apart: a plain null for an empty optional, {"Ok":null} for a
  // lookup that succeeded and found nothing, and {"Err":null} for an error without detail. A
  // client tells them apart by this wrapping alone.
  const std::vector<Case> cases = {
      {"Config", reply::config(), R"("zarp local project daemon")"},
      {"State UserManifest", reply::user_manifest(Err{IoSerde::io(ErrorKind::NotFound)}), R"({"Err":{"Io":"NotFound"}})"},
      {"State ProjectManifest", reply::project_manifest(std::vector<std::filesystem::path>{}), R"({"Ok":[]})"},
      {"State LocalConfig", reply::local_config(Config{rid(1)}), R"({"Ok":{"user":")" + kId1 + R"("}})"},
      {"State Projects", reply::projects({gone, present}),
       R"([{"fs_resource":"Absent","path":"/gone"},{"fs_resource":{"Present":)" + data_text + R"(},"path":"/p"}])"},
      {"State Graph", reply::graph(std::nullopt), "null"},
      {"State Asset", reply::asset_state(state::Asset{asset(4, "x.csv"), FileResource::Present}),
       R"({"fs_resource":"Present","inner":{"path":"x.csv",)"},
      {"User Info", reply::user(std::nullopt), "null"},
      {"User Projects", reply::project_entries({{"/p", data}}), R"([["/p",)" + data_text + "]]"},
      {"Project Get", reply::project(gone), R"({"fs_resource":"Absent","path":"/gone"})"},
      {"Project GetById", reply::project_entry(ProjectEntry{"/p", data}), R"(["/p",)" + data_text + "]"},
      {"Project Path", reply::path(std::filesystem::path("/p")), R"("/p")"},
      {"Project Resources", reply::project_resources(ProjectResourcesEntry{"/p", data, FolderResource<Graph>::absent()}),
       R"(["/p",)" + data_text + R"(,"Absent"])"},
      {"Project Resources with graph", reply::project_resources(ProjectResourcesEntry{"/p", data, {graph}}),
       R"(["/p",)" + data_text + R"(,{"Present":)" + graph_text + "}]"},
      {"Graph Children", reply::children(Err{error::Children{error::Children::ProjectDoesNotExist{}}}),
       R"({"Err":"ProjectDoesNotExist"})"},
      {"Graph Parent", reply::graph_parent(std::optional<ContainerSummary>(summary)), R"({"Ok":)" + summary_text + "}"},
      {"Container Get", reply::container(Err{NoDetail{}}), R"({"Err":null})"},
      {"Container GetById", reply::container_by_id(std::nullopt), "null"},
      {"Container GetForAnalysis", reply::container_for_analysis(std::optional<ContainerForAnalysis>()), R"({"Ok":null})"},
      {"Container GetByIdForAnalysis",
       reply::container_by_id_for_analysis(ContainerForAnalysis(Err{InheritanceErrors{std::nullopt, IoSerde::io(ErrorKind::NotFound)}})),
       R"({"Err":[null,{"Io":"NotFound"}]})"},
      {"Container SystemPathById", reply::path(std::nullopt), "null"},
      {"Container Search", reply::container_search(Err{error::Search{error::Search::Inheritance{{corrupt}}}}),
       R"({"Err":{"Inheritance":[{"err":{"Io":"NotFound"},"path":"/a"}]}})"},
      {"Asset Parent", reply::asset_parent(Err{error::Parent{error::Parent::InvalidRootPath{}}}), R"({"Err":"InvalidRootPath"})"},
      {"Asset Search", reply::asset_search(std::vector<Asset>{}), R"({"Ok":[]})"},
  };
  for (const Case& c : cases) {
    std::string got = text(c.built);
    // Only as many characters as the expected text has are compared, which lets the State Asset
    // case stop after the path. Text beyond that length is not checked, so a literal has to be
    // complete wherever its ending matters.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.query;
  }
}

// List replies leave out a record that cannot be written and note the reason in the dropped list,
// whereas a reply made of a single record fails as a whole.
TEST(ReplyValues, ARecordThatCannotBeWrittenFailsOnlyItself) {
  state::Project good{"/p", FolderResource<ProjectData>::absent()};
  // The byte 0xFF never occurs in valid UTF-8, so this path has no JSON string form.
  state::Project bad{std::string("/q\xff"), FolderResource<ProjectData>::absent()};
  Dropped dropped;
  // The bad record stands between two good ones, which shows that writing goes on after it and
  // that the order is kept.
  EXPECT_EQ(text(reply::projects({good, bad, good}, &dropped)),
            R"([{"fs_resource":"Absent","path":"/p"},{"fs_resource":"Absent","path":"/p"}])");
  EXPECT_EQ(dropped, Dropped{"path contains invalid UTF-8 characters"});

  // The bad path belongs to an asset inside the summary, yet the whole summary is dropped: one
  // record in, an empty Ok list out.
  ContainerSummary s{rid(3), ContainerProperties::named("c"), {asset(4, std::string("x\xff"))}};
  // Cleared so that the count below covers this call alone.
  dropped.clear();
  EXPECT_EQ(text(reply::container_search(std::vector<ContainerSummary>{s}, &dropped)), R"({"Ok":[]})");
  EXPECT_EQ(dropped.size(), 1u);

  // With no list to be left out of, the same record turns into the error of the entire reply.
  EXPECT_EQ(text(reply::project(bad)), "error: path contains invalid UTF-8 characters");
  // A folder name is never a reason to fail.
  std::string named = text(reply::container_by_id(container(std::string("n\xff"), 1)));
  EXPECT_EQ(named.substr(0, 8), R"({"assets)");
  // The three bytes EF BF BD are U+FFFD, the replacement character, which takes the place of the
  // invalid byte in the name.
  EXPECT_NE(named.find("\"name\":\"n\xEF\xBF\xBD\""), std::string::npos);
}

TEST(ReplyValues, TheDesktopReadsThemBack) {
  ProjectData data;
  data.analyses = std::vector<state::Analysis>{};
  auto value = reply::project_resources(ProjectResourcesEntry{"/p", data, FolderResource<Graph>::absent()}).value();
  auto back = json::from_value<reply::ProjectResourcesReply>(value);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The first dereference opens the result, the second the optional that the reply type is;
  // element 1 of the tuple is the project data.
  EXPECT_EQ(std::get<1>(**back), data);
  // A default JSON value reads as an empty optional, which is how a client sees that no project
  // was found.
  EXPECT_EQ(json::from_value<reply::ProjectReply>(json::Value()).value(), std::nullopt);
  // Three elements where the entry is a pair of path and data: the surplus must be an error and
  // not be ignored.
  auto wrong = json::from_value<reply::ProjectEntryReply>(json::parse(R"(["/p",)" + json::encode_compact(data).value() + ",1]").value());
  EXPECT_EQ(wrong.error().message, "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace zarp
