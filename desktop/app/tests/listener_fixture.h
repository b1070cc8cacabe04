// The fixture of the listener tests: a listener on the test's thread,
// subscribed to a fake daemon (publisher and request socket on free ports),
// and the updates, users and project data the tests publish.
#pragma once

#include <gtest/gtest.h>

#include "desktop/app/tests/listener_fakes.h"
#include "local/project_daemon/tests/fixtures.h"

namespace zarp::desktop::testing {

using zarp::testing::at_noon;
using zarp::testing::rid;
using P = update::Project;

// Ids made from small fixed numbers, so an expected text can be built from the same constants as
// the published update.
inline const ResourceId kU = rid(1);
inline const ResourceId kV = rid(2);
inline const ResourceId kP1 = rid(21);
inline const ResourceId kP2 = rid(22);
inline const User kUserU{kU, at_noon(), "u@example.com", std::string("U")};
inline const User kUserV{kV, at_noon(), "v@example.com", std::nullopt};

// The active user as a test states it: its id and project list, or none.
struct UserState {
  ResourceId rid;
  ProjectPaths projects;
  bool operator==(const UserState&) const = default;
};
using Before = std::optional<UserState>;

// The wrappers below end here, so their updates all carry the id 40 unless app() is called
// directly; project() defaults to 41.
inline Update app(update::App change, int id = 40) { return Update{rid(id), rid(39), UpdateKind{UpdateKind::App{std::move(change)}}}; }
inline Update users(update::UserManifest change) { return app(update::App{update::App::UserManifest{std::move(change)}}); }
inline Update manifest(update::ProjectManifest change) { return app(update::App{update::App::ProjectManifest{std::move(change)}}); }
inline Update config(update::LocalConfig change) { return app(update::App{update::App::LocalConfig{std::move(change)}}); }
// A configuration that was read. With nullopt it names no user, which is a different update from
// LocalConfig::Error.
inline Update config_names(std::optional<ResourceId> user) { return config(update::LocalConfig{update::LocalConfig::Ok{Config{user}}}); }
inline Update project(std::optional<ResourceId> id, P change, int update_id = 41) {
  return Update{rid(update_id), rid(39), UpdateKind{UpdateKind::Project{id, "/w/p", std::move(change)}}};
}

// Without `rights` the settings are loaded but have no entry for kU. With `settings_loaded` false
// the settings are an error and `rights` is ignored.
inline ProjectData data_granting(std::optional<UserPermissions> rights, bool settings_loaded = true) {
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

// These texts are compared with the requests the fake daemon received and are the keys of its
// scripted replies, so they must match what the client sends byte for byte.
inline std::string q_projects(const ResourceId& user) { return R"({"User":{"Projects":")" + to_string(user) + R"("}})"; }
inline std::string q_info(const ResourceId& user) { return R"({"User":{"Info":")" + to_string(user) + R"("}})"; }
inline const std::string kQConfig = R"({"State":"LocalConfig"})";

// The listener has no thread of its own here: it handles a message only when deliver() calls
// receive_one(), so a test can look at state and emissions as soon as that returns.
class UpdateListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ListenerOptions options;
    options.updates_endpoint = daemon_.pub_endpoint;
    options.requests.endpoint = daemon_.rep_endpoint;
    options.requests.recv_timeout = 2000;
    listener_ = UpdateListener::create(state_, emitter_, options).value();
    // A ZeroMQ publisher drops messages for which it has no subscriber yet, so publishing before
    // the subscription has arrived would leave receive_one() without its message.
    ASSERT_EQ(daemon_.wait_for_subscriber(), "zarp://local-project-daemon");
  }

  void set_user(const Before& user) {
    // Held for the whole exchange of the old user for the new one. Passing nullopt stops after the
    // reset, which leaves nobody signed in.
    std::lock_guard lock(state_.user->mutex);
    state_.user->value.reset();
    if (user) state_.user->value = make_active_user(user->rid, user->projects);
  }
  Before user_now() {
    std::lock_guard lock(state_.user->mutex);
    if (!state_.user->value) return std::nullopt;
    // Taken after the user's mutex and inside it, because the project list is reached through the
    // user. Both are copied, so the result stays valid after the locks are released.
    std::lock_guard list(state_.user->value->projects->mutex);
    return UserState{state_.user->value->rid, state_.user->value->projects->value};
  }

  // Publishes one message and lets the listener receive and handle it.
  std::vector<Emission> deliver(const std::vector<std::string>& frames) {
    // One publish is paired with one receive; a message left unread would be taken by the next
    // deliver() instead.
    daemon_.publish(frames);
    listener_->receive_one();
    return emitter_->take();
  }
  std::vector<Emission> deliver(const UpdateBatch& batch) {
    // The topic is the same whatever the batch holds, so the project topics seen in emissions come
    // from the updates, not from this frame.
    return deliver({"zarp://local-project-daemon/app", write_update_batch(batch)});
  }

  State state_ = State::create();
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  FakeDaemon daemon_;
  // Declared last and so destroyed first, while the state, the emitter and the daemon it was set
  // up with still exist.
  std::unique_ptr<UpdateListener> listener_;
};

// The kinds of an emission's events, each as compact JSON, after checking
// the events' form.
inline std::vector<std::string> kinds_of(const Emission& e) {
  EXPECT_EQ(e.label, "fs-updates");
  std::vector<std::string> kinds;
  for (const json::Value& event : events_of(e)) {
    // The three members are id, parent and kind. An event that is not an object counts as 0 and
    // fails here, but the loop goes on and collects the remaining kinds.
    EXPECT_EQ(event.if_object() ? event.if_object()->size() : 0u, 3u) << e.json;
    kinds.push_back(text_at(event, {"kind"}));
  }
  return kinds;
}

}  // namespace zarp::desktop::testing
