#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app/tests/listener_fakes.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::desktop {
namespace {

using testing::Emission;
using testing::FakeDaemon;
using testing::RecordingEmitter;
using zarp::testing::at_noon;
using zarp::testing::rid;
using P = update::Project;

const ResourceId kU = rid(1);
const ResourceId kV = rid(2);
const ResourceId kP1 = rid(21);
const ResourceId kP2 = rid(22);
const User kUserU{kU, at_noon(), "u@example.com", std::string("U")};
const User kUserV{kV, at_noon(), "v@example.com", std::nullopt};

// The active user as a test states it: its id and project list, or none.
struct UserState {
  ResourceId rid;
  ProjectPaths projects;
  bool operator==(const UserState&) const = default;
};
using Before = std::optional<UserState>;

Update app(update::App change, int id = 40) { return Update{rid(id), rid(39), UpdateKind{UpdateKind::App{std::move(change)}}}; }
Update users(update::UserManifest change) { return app(update::App{update::App::UserManifest{std::move(change)}}); }
Update manifest(update::ProjectManifest change) { return app(update::App{update::App::ProjectManifest{std::move(change)}}); }
Update config(update::LocalConfig change) { return app(update::App{update::App::LocalConfig{std::move(change)}}); }
Update config_names(std::optional<ResourceId> user) { return config(update::LocalConfig{update::LocalConfig::Ok{Config{user}}}); }
Update project(std::optional<ResourceId> id, P change, int update_id = 41) {
  return Update{rid(update_id), rid(39), UpdateKind{UpdateKind::Project{id, "/w/p", std::move(change)}}};
}

ProjectData data_granting(std::optional<UserPermissions> rights, bool settings_loaded = true) {
  ProjectData data;
  Project properties;
  properties.rid = rid(30);
  properties.name = "p";
  data.properties = properties;
  data.analyses = std::vector<state::Analysis>{};
  if (settings_loaded) {
    project::Settings settings;
    settings.created = at_noon();
    if (rights) settings.permissions[kU] = *rights;
    data.settings = settings;
  } else {
    data.settings = Err{IoSerde::serde("bad settings")};
  }
  return data;
}

template <class T>
std::string text_of(const T& value) {
  return json::encode_compact(value).value();
}

std::string q_projects(const ResourceId& user) { return R"({"User":{"Projects":")" + to_string(user) + R"("}})"; }
std::string q_info(const ResourceId& user) { return R"({"User":{"Info":")" + to_string(user) + R"("}})"; }
const std::string kQConfig = R"({"State":"LocalConfig"})";

class UpdateListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ListenerOptions options;
    options.updates_endpoint = daemon_.pub_endpoint;
    options.requests.endpoint = daemon_.rep_endpoint;
    listener_ = UpdateListener::create(state_, emitter_, options).value();
    ASSERT_EQ(daemon_.wait_for_subscriber(), "zarp://local-project-daemon");
  }

  void set_user(const Before& user) {
    std::lock_guard lock(state_.user->mutex);
    state_.user->value.reset();
    if (user) state_.user->value = make_active_user(user->rid, user->projects);
  }
  Before user_now() {
    std::lock_guard lock(state_.user->mutex);
    if (!state_.user->value) return std::nullopt;
    std::lock_guard list(state_.user->value->projects->mutex);
    return UserState{state_.user->value->rid, state_.user->value->projects->value};
  }

  // Publishes one message and lets the listener receive and handle it.
  std::vector<Emission> deliver(const std::vector<std::string>& frames) {
    daemon_.publish(frames);
    listener_->receive_one();
    return emitter_->take();
  }
  std::vector<Emission> deliver(const UpdateBatch& batch) {
    return deliver({"zarp://local-project-daemon/app", write_update_batch(batch)});
  }

  State state_ = State::create();
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  FakeDaemon daemon_;
  std::unique_ptr<UpdateListener> listener_;
};

// The kinds of an emission's events, each as compact JSON, after checking
// the events' form.
std::vector<std::string> kinds_of(const Emission& e) {
  EXPECT_EQ(e.label, "fs-updates");
  std::vector<std::string> kinds;
  for (const auto& event : nlohmann::json::parse(e.json)) {
    EXPECT_EQ(event.size(), 3u) << e.json;
    kinds.push_back(event.at("kind").dump());
  }
  return kinds;
}

TEST_F(UpdateListenerTest, ApplicationAndProjectUpdates) {
  using UM = update::UserManifest;
  using PM = update::ProjectManifest;
  using LC = update::LocalConfig;
  const ProjectPaths abc = {"/w/a", "/w/b", "/w/c"};
  const Before u_abc = UserState{kU, abc};
  const std::string user_u = R"({"User":)" + text_of(kUserU) + "}";
  const std::string user_v = R"({"User":)" + text_of(kUserV) + "}";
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
  const std::string get_many = R"({"Project":{"GetMany":["/w/a","/w/b","/w/c","/w/d","/w/e"]}})";
  const std::vector<ProjectEntry> v_projects = {{"/w/v", data_granting(UserPermissions::all())}};

  struct Case {
    std::string name;
    Before before;
    UpdateBatch batch;
    std::map<std::string, std::string> replies;
    Before after;
    std::vector<std::pair<std::string, std::vector<std::string>>> emissions;  // topic, event kinds
    std::vector<std::string> requests;
  };
  const std::string manifest_topic = "zarp:project_manifest";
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
         {R"({"ProjectManifest":{"Added":[["/w/a",)" + nlohmann::json::parse(text_of(many[0].fs_resource.present)).dump() +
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
    daemon_.set_replies(c.replies);
    std::vector<Emission> emitted = deliver(c.batch);
    EXPECT_EQ(user_now(), c.after);
    ASSERT_EQ(emitted.size(), c.emissions.size());
    for (size_t i = 0; i < emitted.size(); ++i) {
      EXPECT_EQ(emitted[i].event, c.emissions[i].first);
      std::vector<std::string> expected;
      for (const std::string& k : c.emissions[i].second) expected.push_back(nlohmann::json::parse(k).dump());
      EXPECT_EQ(kinds_of(emitted[i]), expected);
    }
    EXPECT_EQ(daemon_.take_requests(), c.requests);
  }
}

TEST_F(UpdateListenerTest, OneEmissionPerTopicPerBatch) {
  set_user(UserState{kU, {}});
  const UpdateBatch batch = {project(kP1, P{P::FolderRemoved{}}, 41), project(kP2, P{P::FolderRemoved{}}, 42),
                             config(update::LocalConfig{update::LocalConfig::Error{}}),
                             project(kP1, P{P::Moved{"/w/q"}}, 43)};
  std::vector<Emission> emitted = deliver(batch);
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].event, "zarp:project/" + to_string(kP1));
  EXPECT_EQ(emitted[1].event, "zarp:project/" + to_string(kP2));
  EXPECT_EQ(emitted[2].event, "zarp:user");
  auto first = nlohmann::json::parse(emitted[0].json);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["parent"], to_string(rid(41)));
  EXPECT_EQ(first[1]["parent"], to_string(rid(43)));
  EXPECT_EQ(first[1]["kind"].dump(), R"({"Project":{"Moved":"/w/q"}})");
  // Event ids increase in the order the events were made.
  auto second = nlohmann::json::parse(emitted[1].json);
  auto third = nlohmann::json::parse(emitted[2].json);
  EXPECT_LT(first[0]["id"].get<std::string>(), second[0]["id"].get<std::string>());
  EXPECT_LT(second[0]["id"].get<std::string>(), third[0]["id"].get<std::string>());
  EXPECT_LT(third[0]["id"].get<std::string>(), first[1]["id"].get<std::string>());

  // A group whose emission fails keeps none of the others from going out.
  emitter_->refused = "zarp:project/" + to_string(kP1);
  set_user(UserState{kU, {}});
  emitted = deliver(batch);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "zarp:project/" + to_string(kP2));
  EXPECT_EQ(emitted[1].event, "zarp:user");
}

TEST_F(UpdateListenerTest, MessagesThatAreDroppedWhole) {
  const std::string topic = "zarp://local-project-daemon/project";
  const std::string batch = write_update_batch({project(kP1, P{P::Moved{"/w/\xC3\xA9"}})});
  const size_t split = batch.find('\xC3') + 1;
  // Split over frames, the payload is joined first.
  std::vector<Emission> joined = deliver({topic, batch.substr(0, 7), batch.substr(7, split - 8), batch.substr(split - 1)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(kinds_of(joined[0]), std::vector<std::string>{"{\"Project\":{\"Moved\":\"/w/\xC3\xA9\"}}"});

  set_user(UserState{kU, {}});
  const std::string sign_out = write_update_batch({config(update::LocalConfig{update::LocalConfig::Error{}})});
  const std::vector<std::vector<std::string>> dropped = {
      {topic, batch.substr(0, split), batch.substr(split)},  // a frame that is not UTF-8 by itself
      {topic},
      {topic, "[]"},
      {"zarp://local-project-daemon/\xff", sign_out},
      {topic, sign_out.substr(0, sign_out.size() - 1) + R"(,{"id":")" + to_string(rid(1)) + "\"}]"},
      {topic, "{}"},
  };
  for (const auto& frames : dropped) EXPECT_TRUE(deliver(frames).empty()) << frames.back();
  EXPECT_EQ(user_now(), (UserState{kU, {}}));
  EXPECT_EQ(deliver({topic, sign_out}).size(), 1u);
}

TEST_F(UpdateListenerTest, WaitersRunBeforeTheEventIsMade) {
  std::vector<std::string> ran;
  ResourceId made_before_event;
  auto for_project = [](const ResourceId& id) {
    return [id](const Update& u) {
      const auto* p = std::get_if<UpdateKind::Project>(&u.kind.value);
      return p && p->project == id;
    };
  };
  state_.register_waiter({for_project(kP1), [&](const Update&) {
                            ran.push_back("first");
                            made_before_event = ResourceId::new_v7();
                          }});
  state_.register_waiter({for_project(kP2), [&](const Update&) { ran.push_back("other"); }});
  state_.register_waiter({for_project(kP1), [&](const Update&) { ran.push_back("second"); }});
  state_.register_waiter({[](const Update&) { return true; }, [&](const Update&) { ran.push_back("any"); }});

  // Application updates are never offered to waiters.
  deliver({config(update::LocalConfig{update::LocalConfig::Error{}})});
  EXPECT_TRUE(ran.empty());

  // The waiters of an update without a project id run too.
  std::vector<Emission> emitted =
      deliver({project(std::nullopt, P{P::FolderRemoved{}}), project(kP1, P{P::Moved{"/w/q"}})});
  EXPECT_EQ(ran, (std::vector<std::string>{"any", "first", "second"}));
  ASSERT_EQ(emitted.size(), 1u);
  auto events = nlohmann::json::parse(emitted[0].json);
  EXPECT_LT(to_string(made_before_event), events[0]["id"].get<std::string>());
  ASSERT_EQ(state_.update_waiters->value.size(), 1u);
  deliver({project(kP2, P{P::FolderRemoved{}})});
  EXPECT_EQ(ran.back(), "other");
  EXPECT_TRUE(state_.update_waiters->value.empty());
}

}  // namespace
}  // namespace zarp::desktop
