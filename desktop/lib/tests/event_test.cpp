/*
 * Pins the exact JSON text of events and of project resources answers, along with the ids and
 * topic names that belong to events. The tests build values in memory and hand them to the
 * writers; kind_text cuts away the event wrapper so that a case states just the text of its kind.
 * Expected texts embed what json::encode_compact gives for nested records, so those cases check
 * where a record is placed rather than its own form.
 */
#include <gtest/gtest.h>

#include "desktop/lib/src/event.h"
#include "desktop/lib/src/project_resources_answer.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::desktop {
namespace {

using event::Event;
using event::EventKind;
using zarp::testing::at_noon;
using zarp::testing::container;
using zarp::testing::rid;

// Writes the kind in a batch of one event, then cuts off the head, which ends with "kind":, and
// the last two characters, which close the event and the array. For a null user this leaves
// {"User":null}. The head check does not stop the test, so a wrong id or parent is reported and
// the cut still goes by length.
std::string kind_text(const EventKind& kind) {
  Event e = Event::create(kind, rid(1));
  std::string text = event::write_events(std::span<const Event>(&e, 1)).value();
  const std::string head = R"([{"id":")" + to_string(e.id) + R"(","parent":")" + to_string(rid(1)) + R"(","kind":)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  return text.substr(head.size(), text.size() - head.size() - 2);
}

// The tests rely on two calls with the same id encoding to the same text: one result goes into the
// value under test, the other into the expected string.
ProjectData loaded_project(int id) {
  ProjectData data;
  Project p;
  p.rid = rid(id);
  data.properties = p;
  data.settings = project::Settings{};
  data.analyses = std::vector<state::Analysis>{};
  return data;
}

TEST(FrontEndEvents, KindTexts) {
  using M = event::ProjectManifest;
  User user{rid(3), at_noon(), "u@example.com", std::nullopt};
  const std::string data = json::encode_compact(loaded_project(4)).value();
  struct Case {
    EventKind kind;
    std::string text;
  };
  // An alternative without data is written as a bare string, such as "Corrupted", and one with
  // data as an object with a single key. Added holds a list, so with no projects it still writes
  // an empty array.
  const std::vector<Case> cases = {
      {EventKind{EventKind::User{std::nullopt}}, R"({"User":null})"},
      {EventKind{EventKind::User{user}},
       R"({"User":{"rid":")" + to_string(rid(3)) + R"(","created":"2024-01-02T12:00:00Z","email":"u@example.com","name":null}})"},
      {EventKind{EventKind::App{event::App{event::App::UserManifest{{event::FileState::Corrupted{}}}}}},
       R"({"App":{"UserManifest":"Corrupted"}})"},
      {EventKind{EventKind::App{event::App{event::App::LocalConfig{{event::FileState::Repaired{}}}}}},
       R"({"App":{"LocalConfig":"Repaired"}})"},
      {EventKind{EventKind::ProjectManifest{M{M::Corrupted{}}}}, R"({"ProjectManifest":"Corrupted"})"},
      {EventKind{EventKind::ProjectManifest{M{M::Repaired{}}}}, R"({"ProjectManifest":"Repaired"})"},
      {EventKind{EventKind::ProjectManifest{M{M::Added{}}}}, R"({"ProjectManifest":{"Added":[]}})"},
      {EventKind{EventKind::ProjectManifest{M{M::Added{{{"/w/a", loaded_project(4)}}}}}},
       R"({"ProjectManifest":{"Added":[["/w/a",)" + data + "]]}}"},
      {EventKind{EventKind::ProjectManifest{M{M::Removed{{"/w/a", "/w/b"}}}}},
       R"({"ProjectManifest":{"Removed":["/w/a","/w/b"]}})"},
      {EventKind{EventKind::Project{update::Project{update::Project::Properties{
           {update::DataResource<Project>::Created{Err{IoSerde::serde("bad")}}}}}}},
       R"({"Project":{"Properties":{"Created":{"Err":{"Serde":"bad"}}}}})"},
      {EventKind{EventKind::Project{update::Project{update::Project::Subgraph{
           {update::Subgraph::Inserted{"/a", Graph{{container("d", 5)}, {{}}}}}}}}},
       R"({"Project":{"Subgraph":{"Inserted":{"parent":"/a","graph":{"nodes":[)" +
           json::encode_compact(container("d", 5)).value() + R"(],"children":[[]]}}}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_text(c.kind), c.text);
  // The data of an added project keeps its keys in declaration order.
  EXPECT_EQ(data.substr(0, 15), R"({"properties":{)");
  EXPECT_LT(data.find(R"("settings":)"), data.find(R"("analyses":)"));
}

TEST(FrontEndEvents, IdsParentsAndTopics) {
  const ResourceId parent = rid(9);
  std::vector<Event> events;
  // Ids made in a tight loop can fall in the same millisecond, which is the resolution of a
  // version 7 timestamp, so the strict order checked below cannot rest on the clock alone.
  for (int i = 0; i < 50; ++i) events.push_back(Event::create(EventKind{EventKind::User{std::nullopt}}, parent));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].parent, parent);
    EXPECT_EQ(events[i].id.version(), 7);
    if (i > 0) {
      EXPECT_LT(events[i - 1].id, events[i].id);
    }
  }
  const std::string text = event::write_events(std::span<const Event>(events.data(), 2)).value();
  EXPECT_EQ(text, R"([{"id":")" + to_string(events[0].id) + R"(","parent":")" + to_string(parent) +
                      R"(","kind":{"User":null}},{"id":")" + to_string(events[1].id) + R"(","parent":")" +
                      to_string(parent) + R"(","kind":{"User":null}}])");

  // The id is read from 32 upper-case digits without hyphens, yet the topic holds the lower-case
  // hyphenated form: 13 characters of prefix and 36 of id make the 49 checked below.
  const ResourceId upper = parse_resource_id("0189D6E27B3A7C018A0000000000ABCD").value();
  EXPECT_EQ(event::project_topic(upper), "zarp:project/0189d6e2-7b3a-7c01-8a00-00000000abcd");
  EXPECT_EQ(event::project_topic(upper).size(), 49u);

  // The byte 0xff cannot occur in UTF-8, so the path has no exact JSON form and the write fails
  // instead of altering it.
  Event bad = Event::create(EventKind{EventKind::Project{update::Project{update::Project::Moved{std::string("/q\xff")}}}},
                            parent);
  auto refused = event::write_events(std::span<const Event>(&bad, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
}

TEST(ProjectResourcesAnswer, NullAbsentAndPresentGraphs) {
  EXPECT_EQ(write_project_resources_answer(std::nullopt).value(), "null");
  const std::string data = json::encode_compact(loaded_project(4)).value();
  EXPECT_EQ(write_project_resources_answer(ProjectResourcesEntry{"/w/a", loaded_project(4), {}}).value(),
            R"(["/w/a",)" + data + R"(,"Absent"])");
  // A container name is treated differently from a path: its invalid byte is replaced by U+FFFD,
  // the bytes EF BF BD, and the answer is still written.
  state::Container odd = container("d", 5);
  odd.name = OsString{"x\xffy"};
  auto present = write_project_resources_answer(
      ProjectResourcesEntry{"/w/a", loaded_project(4), FolderResource<Graph>{Graph{{odd}, {{}}}}});
  ASSERT_TRUE(present.ok());
  EXPECT_NE(present.value().find(R"(,{"Present":{"nodes":[{"name":"x)" "\xEF\xBF\xBD" R"(y",)"), std::string::npos)
      << present.value();
  auto refused = write_project_resources_answer(ProjectResourcesEntry{std::string("/w/\xff"), loaded_project(4), {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zarp::desktop
