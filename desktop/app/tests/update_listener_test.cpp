// The update handling through the listener: each application and project
// update against a state before, with the daemon's answers scripted.
#include "desktop/app/tests/listener_fixture.h"

namespace zarp::desktop {
namespace {

using namespace testing;
using zarp::testing::rid;

// Sets a user, delivers one batch of updates and compares four results: the user afterwards, the
// emissions to the front end, their event kinds and the requests sent to the daemon. The cases
// share one fixture, so each puts its own user and replies in place first.
TEST_F(UpdateListenerTest, ApplicationAndProjectUpdates) {
  using UM = update::UserManifest;
  using PM = update::ProjectManifest;
  using LC = update::LocalConfig;
  // Three projects are enough to tell a removal that closes the gap by shifting from one that
  // moves the last entry into it.
  const ProjectPaths abc = {"/w/a", "/w/b", "/w/c"};
  const Before u_abc = UserState{kU, abc};
  const std::string user_u = R"({"User":)" + text_of(kUserU) + "}";
  const std::string user_v = R"({"User":)" + text_of(kUserV) + "}";
  // Signing out is announced as a user event carrying null, so the front end hears of it on the
  // same topic as a sign-in.
  const std::string signed_out = R"({"User":null})";

  // The daemon's answer to Project GetMany for /w/a ... /w/e: only /w/a
  // gives U a right (read alone).
  const std::vector<state::Project> many = {
      {"/w/a", {data_granting(UserPermissions{true, false, false})}},
      {"/w/b", {data_granting(UserPermissions::all(), false)}},
      {"/w/c", {data_granting(std::nullopt)}},
      {"/w/d", {data_granting(UserPermissions{})}},
      {"/w/e", FolderResource<ProjectData>::absent()},
  };
  // Keys the scripted reply and is also the expected request, so the paths must stand in the order
  // in which the update lists them.
  const std::string get_many = R"({"Project":{"GetMany":["/w/a","/w/b","/w/c","/w/d","/w/e"]}})";
  const std::vector<ProjectEntry> v_projects = {{"/w/v", data_granting(UserPermissions::all())}};

  struct Case {
    std::string name;
    Before before;
    // One batch may hold several updates. The case without a user delivers five at once and
    // expects no emission from them.
    UpdateBatch batch;
    // A request without an entry here fails. The case of the failed projects request relies on
    // that by leaving the map empty.
    std::map<std::string, std::string> replies;
    // A switch to another user takes effect once both the projects and the user's record have
    // arrived. If the projects request fails, or the record comes back as null, the previous user
    // stays with its projects and no emission goes out.
    Before after;
    // Kinds with the same topic share one emission: the three updates of project kP1 give one
    // entry with three kinds, while the fourth, which names no project, gives none.
    std::vector<std::pair<std::string, std::vector<std::string>>> emissions;  // topic, event kinds
    // In order of sending. A switch asks for the projects first and the user's record second, so
    // after a failed projects request the second one is missing.
    std::vector<std::string> requests;
  };
  const std::string manifest_topic = "zarp:project_manifest";
  // A removal moves the last entry into the gap: taking /w/a from [a, b, c] puts /w/c in its place
  // and gives [c, b], while taking /w/b gives [a, c]. The event lists what was really removed,
  // once and in its normalized form, so "/w//b/" is reported as "/w/b". Added projects are
  // appended after the filter on rights: of five, /w/a alone passes, and the list becomes [a, b,
  // c, a]. A configuration update that reports an error signs out, whereas a changed configuration
  // that cannot be fetched keeps the user.
  const std::vector<Case> cases = {
      {"removing A from [A, B, C] moves C into its place", u_abc, {manifest(PM{PM::Removed{{"/w/a"}}})}, {},
       UserState{kU, {"/w/c", "/w/b"}}, {{manifest_topic, {R"({"ProjectManifest":{"Removed":["/w/a"]}})"}}}, {}},
      {"a removal listing only D changes nothing", u_abc, {manifest(PM{PM::Removed{{"/w/d"}}})}, {}, u_abc, {}, {}},
      {"A listed twice is removed once", u_abc, {manifest(PM{PM::Removed{{"/w/a", "/w/a"}}})}, {},
       UserState{kU, {"/w/c", "/w/b"}}, {{manifest_topic, {R"({"ProjectManifest":{"Removed":["/w/a"]}})"}}}, {}},
      {"a trailing separator matches", u_abc, {manifest(PM{PM::Removed{{"/w//b/"}}})}, {},
       UserState{kU, {"/w/a", "/w/c"}}, {{manifest_topic, {R"({"ProjectManifest":{"Removed":["/w/b"]}})"}}}, {}},
      {"the already active user makes no request", u_abc, {config_names(kU)}, {}, u_abc, {}, {}},
      {"switching from U to V", u_abc, {config_names(kV)},
       {{q_projects(kV), text_of(v_projects)}, {q_info(kV), text_of(kUserV)}}, UserState{kV, {"/w/v"}},
       {{"zarp:user", {user_v}}}, {q_projects(kV), q_info(kV)}},
      {"signing in from no user", std::nullopt, {config_names(kU)},
       {{q_projects(kU), "[]"}, {q_info(kU), text_of(kUserU)}}, UserState{kU, {}}, {{"zarp:user", {user_u}}},
       {q_projects(kU), q_info(kU)}},
      {"a configuration without a user signs out", u_abc, {config_names(std::nullopt)}, {}, std::nullopt,
       {{"zarp:user", {signed_out}}}, {}},
      {"a changed configuration is asked for", u_abc, {config(LC{LC::Updated{}})},
       {{kQConfig, R"({"Ok":{"user":")" + to_string(kV) + R"("}})"},
        {q_projects(kV), text_of(v_projects)},
        {q_info(kV), text_of(kUserV)}},
       UserState{kV, {"/w/v"}}, {{"zarp:user", {user_v}}}, {kQConfig, q_projects(kV), q_info(kV)}},
      {"a changed configuration that does not load keeps the user", u_abc, {config(LC{LC::Updated{}})},
       {{kQConfig, R"({"Err":{"Io":"NotFound"}})"}}, u_abc, {}, {kQConfig}},
      {"a user the daemon does not know keeps the previous one", u_abc, {config_names(kV)},
       {{q_projects(kV), "[]"}, {q_info(kV), "null"}}, u_abc, {}, {q_projects(kV), q_info(kV)}},
      {"a failed projects request keeps the previous user", u_abc, {config_names(kV)}, {}, u_abc, {},
       {q_projects(kV)}},
      {"an unreadable configuration signs out", u_abc, {config(LC{LC::Error{}})}, {}, std::nullopt,
       {{"zarp:user", {signed_out}}}, {}},
      {"Corrupted with no user still yields its event", std::nullopt, {manifest(PM{PM::Corrupted{}})}, {},
       std::nullopt, {{manifest_topic, {R"({"ProjectManifest":"Corrupted"})"}}}, {}},
      {"only projects the user holds a right on are taken", u_abc,
       {manifest(PM{PM::Added{{"/w/a", "/w/b", "/w/c", "/w/d", "/w/e"}}})}, {{get_many, text_of(many)}},
       UserState{kU, {"/w/a", "/w/b", "/w/c", "/w/a"}},
       {{manifest_topic,
         {R"({"ProjectManifest":{"Added":[["/w/a",)" + text_of(many[0].fs_resource.present) +
          "]]}}"}}},
       {get_many}},
      {"a project without a right is not taken", u_abc, {manifest(PM{PM::Added{{"/w/d"}}})},
       {{R"({"Project":{"GetMany":["/w/d"]}})", text_of(std::vector<state::Project>{many[3]})}}, u_abc, {},
       {R"({"Project":{"GetMany":["/w/d"]}})"}},
      {"a repaired manifest refreshes the list", u_abc, {manifest(PM{PM::Repaired{}})},
       {{q_projects(kU), text_of(v_projects)}}, UserState{kU, {"/w/v"}},
       {{manifest_topic, {R"({"ProjectManifest":"Repaired"})"}}}, {q_projects(kU)}},
      {"removing another user keeps the active one", u_abc, {users(UM{UM::Removed{{kV}}})}, {}, u_abc, {}, {}},
      {"removing the active user signs it out", u_abc, {users(UM{UM::Removed{{kV, kU}}})}, {}, std::nullopt,
       {{"zarp:user", {signed_out}}}, {}},
      {"a listed active user yields its record", u_abc, {users(UM{UM::Updated{{kUserV, kUserU}}})}, {}, u_abc,
       {{"zarp:user", {user_u}}}, {}},
      {"an update not listing the active user yields nothing", u_abc, {users(UM{UM::Added{{kUserV}}})}, {}, u_abc,
       {}, {}},
      {"an unreadable users file keeps the user", u_abc, {users(UM{UM::Error{}})}, {}, u_abc, {}, {}},
      {"without a user nothing but Corrupted yields", std::nullopt,
       {users(UM{UM::Ok{{kUserU}}}), users(UM{UM::Removed{{kU}}}), manifest(PM{PM::Added{{"/w/a"}}}),
        manifest(PM{PM::Removed{{"/w/a"}}}), config(LC{LC::Error{}})},
       {}, std::nullopt, {}, {}},
      {"every project update is forwarded as published", std::nullopt,
       {project(kP1, P{P::FolderRemoved{}}), project(kP1, P{P::Moved{"/w/q"}}),
        project(kP1, P{P::Settings{{update::DataResource<project::Settings>::Removed{}}}}),
        project(std::nullopt, P{P::FolderRemoved{}})},
       {}, std::nullopt,
       {{"zarp:project/" + to_string(kP1),
         {R"({"Project":"FolderRemoved"})", R"({"Project":{"Moved":"/w/q"}})",
          R"({"Project":{"Settings":"Removed"}})"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_user(c.before);
    // Set before the delivery, because handling the batch may already ask the daemon.
    daemon_.set_replies(c.replies);
    std::vector<Emission> emitted = deliver(c.batch);
    // The order of the projects counts here, which is what makes the moved last entry visible.
    EXPECT_EQ(user_now(), c.after);
    // An assertion rather than an expectation, since the loop below indexes both lists with the
    // same `i`. A mismatch ends the whole test, and the cases after it do not run.
    ASSERT_EQ(emitted.size(), c.emissions.size());
    for (size_t i = 0; i < emitted.size(); ++i) {
      EXPECT_EQ(emitted[i].event, c.emissions[i].first);
      std::vector<std::string> expected;
      for (const std::string& k : c.emissions[i].second) expected.push_back(canonical(k));
      EXPECT_EQ(kinds_of(emitted[i]), expected);
    }
    // The exact list is compared, so an empty one demands that the update was handled without
    // asking the daemon at all.
    EXPECT_EQ(daemon_.take_requests(), c.requests);
  }
}

}  // namespace
}  // namespace zarp::desktop
