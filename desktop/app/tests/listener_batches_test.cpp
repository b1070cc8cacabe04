// The listener's messages: grouping by topic, whole-message drops and the
// waiters that a project update runs before its event; and the start-up
// state built from the daemon's answers.
#include "desktop/app/src/state/startup_state.h"
#include "desktop/app/tests/listener_fixture.h"

namespace zarp::desktop {
namespace {

using namespace testing;
using zarp::testing::rid;

TEST_F(UpdateListenerTest, OneEmissionPerTopicPerBatch) {
  set_user(UserState{kU, {}});
  // Four updates for three topics, with the two of kP1 first and last, so that grouping has to
  // reach across the others. The config update keeps its default id, 40.
  const UpdateBatch batch = {project(kP1, P{P::FolderRemoved{}}, 41), project(kP2, P{P::FolderRemoved{}}, 42),
                             config(update::LocalConfig{update::LocalConfig::Error{}}),
                             project(kP1, P{P::Moved{"/w/q"}}, 43)};
  std::vector<Emission> emitted = deliver(batch);
  // The groups go out in the order in which their topics first appear in the batch.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].event, "zarp:project/" + to_string(kP1));
  EXPECT_EQ(emitted[1].event, "zarp:project/" + to_string(kP2));
  EXPECT_EQ(emitted[2].event, "zarp:user");
  json::Array first = events_of(emitted[0]);
  ASSERT_EQ(first.size(), 2u);
  // An event names the update it came from as its parent, here 41 and 43, the first and last of
  // the batch.
  EXPECT_EQ(text_at(first[0], {"parent"}), to_string(rid(41)));
  EXPECT_EQ(text_at(first[1], {"parent"}), to_string(rid(43)));
  EXPECT_EQ(text_at(first[1], {"kind"}), canonical(R"({"Project":{"Moved":"/w/q"}})"));
  // Event ids increase in the order the events were made.
  json::Array second = events_of(emitted[1]);
  json::Array third = events_of(emitted[2]);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  // Ids are version 7 UUIDs, whose text sorts by time. The event of update 43 was made last but
  // travels in the first emission, so its id is greater than those in the two emissions after it:
  // events are made update by update and grouped as they stand.
  EXPECT_LT(text_at(first[0], {"id"}), text_at(second[0], {"id"}));
  EXPECT_LT(text_at(second[0], {"id"}), text_at(third[0], {"id"}));
  EXPECT_LT(text_at(third[0], {"id"}), text_at(first[1], {"id"}));

  // A group whose emission fails keeps none of the others from going out.
  emitter_->refused = "zarp:project/" + to_string(kP1);
  // The LocalConfig error in the first delivery signed the user out, so the user is put back and
  // the second delivery starts from the same state.
  set_user(UserState{kU, {}});
  emitted = deliver(batch);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "zarp:project/" + to_string(kP2));
  EXPECT_EQ(emitted[1].event, "zarp:user");
}

TEST_F(UpdateListenerTest, MessagesThatAreDroppedWhole) {
  const std::string topic = "zarp://local-project-daemon/project";
  const std::string batch = write_update_batch({project(kP1, P{P::Moved{"/w/\xC3\xA9"}})});
  // Falls between the bytes C3 and A9 of one character, and split - 1 just before it. The frames
  // joined below meet at 7 and at split - 1, so each is valid UTF-8; the first dropped message is
  // cut at `split` itself.
  const size_t split = batch.find('\xC3') + 1;
  // Split over frames, the payload is joined first.
  std::vector<Emission> joined = deliver({topic, batch.substr(0, 7), batch.substr(7, split - 8), batch.substr(split - 1)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(kinds_of(joined[0]), std::vector<std::string>{"{\"Project\":{\"Moved\":\"/w/\xC3\xA9\"}}"});

  // Gives the sign-out messages below something to change: if one were handled although it should
  // be dropped, the user would be gone.
  set_user(UserState{kU, {}});
  const std::string sign_out = write_update_batch({config(update::LocalConfig{update::LocalConfig::Error{}})});
  // The fifth message is a valid sign-out followed by an element with nothing but an id. One
  // unreadable update discards the batch, including the good one before it.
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
  // An exception of any kind while a message is handled ends only that
  // message, not the listener.
  emitter_->throws = "zarp:user";
  EXPECT_NO_THROW(EXPECT_TRUE(deliver({topic, sign_out}).empty()));
  // The user is gone although the emission threw, so the state is changed before the event is
  // emitted and is not rolled back.
  EXPECT_EQ(user_now(), std::nullopt);
  emitter_->throws.clear();
  set_user(UserState{kU, {}});
  // The same message gets through once the emitter no longer throws, which shows that the listener
  // went on working.
  EXPECT_EQ(deliver({topic, sign_out}).size(), 1u);
}

TEST_F(UpdateListenerTest, WaitersRunBeforeTheEventIsMade) {
  std::vector<std::string> ran;
  ResourceId made_before_event;
  // The returned predicate copies the id, since it is kept in the waiter list after the parameter
  // has gone. An update without a project id matches none of these.
  auto for_project = [](const ResourceId& id) {
    return [id](const Update& u) {
      const auto* p = std::get_if<UpdateKind::Project>(&u.kind.value);
      return p && p->project == id;
    };
  };
  state_.register_waiter({for_project(kP1), [&](const Update&) {
                            ran.push_back("first");
                            // An id made while the waiter runs marks that moment; the event's id
                            // is compared with it below.
                            made_before_event = ResourceId::new_v7();
                          }});
  state_.register_waiter({for_project(kP2), [&](const Update&) { ran.push_back("other"); }});
  state_.register_waiter({for_project(kP1), [&](const Update&) { ran.push_back("second"); }});
  // Accepts whatever it is offered, so it reveals any update that reaches the waiters.
  state_.register_waiter({[](const Update&) { return true; }, [&](const Update&) { ran.push_back("any"); }});

  // Application updates are never offered to waiters.
  deliver({config(update::LocalConfig{update::LocalConfig::Error{}})});
  // The catch-all waiter is still registered, so an empty list proves that the config update was
  // not offered at all.
  EXPECT_TRUE(ran.empty());

  // The waiters of an update without a project id run too.
  std::vector<Emission> emitted =
      deliver({project(std::nullopt, P{P::FolderRemoved{}}), project(kP1, P{P::Moved{"/w/q"}})});
  // The update without a project id uses up "any", which is why it does not run again for kP1. The
  // two waiters of kP1 then run in the order they were registered.
  EXPECT_EQ(ran, (std::vector<std::string>{"any", "first", "second"}));
  // The update without a project id ran its waiter but gave no emission; this one belongs to kP1.
  ASSERT_EQ(emitted.size(), 1u);
  json::Array events = events_of(emitted[0]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LT(to_string(made_before_event), text_at(events[0], {"id"}));
  // Waiters that have run are removed, which leaves the one for kP2.
  ASSERT_EQ(state_.update_waiters->value.size(), 1u);
  deliver({project(kP2, P{P::FolderRemoved{}})});
  EXPECT_EQ(ran.back(), "other");
  EXPECT_TRUE(state_.update_waiters->value.empty());
}

}  // namespace
}  // namespace zarp::desktop

namespace zarp::desktop {
namespace {

using namespace testing;

TEST(StartupState, TheUserOfTheLocalConfigurationWithItsProjects) {
  FakeDaemon daemon;
  daemon_client::ClientOptions options;
  options.endpoint = daemon.rep_endpoint;
  options.recv_timeout = 2000;
  daemon_client::Client client(options);
  // The second project's settings hold no permissions for kU, yet its path is expected in the
  // user's list: the list is not filtered by rights.
  const std::vector<ProjectEntry> two = {{"/w/a", data_granting(UserPermissions::all())},
                                         {"/w/b", data_granting(std::nullopt)}};
  struct Case {
    std::map<std::string, std::string> replies;
    Before user;  // nullopt also where the build fails
    bool fails;
    std::vector<std::string> requests;
  };
  // A configuration that cannot be read, or that names nobody, gives a state without a user and no
  // second request. In the last case the projects have no scripted answer, and then the whole
  // build fails instead of giving a user with an empty list.
  const std::vector<Case> cases = {
      {{{kQConfig, R"({"Err":{"Io":"NotFound"}})"}}, std::nullopt, false, {kQConfig}},
      {{{kQConfig, R"({"Ok":{"user":null}})"}}, std::nullopt, false, {kQConfig}},
      {{{kQConfig, R"({"Ok":{"user":")" + to_string(kU) + R"("}})"}, {q_projects(kU), "[]"}}, UserState{kU, {}},
       false, {kQConfig, q_projects(kU)}},
      {{{kQConfig, R"({"Ok":{"user":")" + to_string(kU) + R"("}})"}, {q_projects(kU), text_of(two)}},
       UserState{kU, {"/w/a", "/w/b"}}, false, {kQConfig, q_projects(kU)}},
      {{{kQConfig, R"({"Ok":{"user":")" + to_string(kU) + R"("}})"}}, std::nullopt, true, {kQConfig, q_projects(kU)}},
  };
  for (const Case& c : cases) {
    daemon.set_replies(c.replies);
    auto state = build_startup_state(client);
    EXPECT_EQ(!state.ok(), c.fails);
    if (state.ok()) {
      std::lock_guard lock(state.value().user->mutex);
      const auto& user = state.value().user->value;
      EXPECT_EQ(user ? Before(UserState{user->rid, user->projects->value}) : std::nullopt, c.user);
      EXPECT_TRUE(state.value().update_waiters->value.empty());
    }
    // Checked after a failed build as well, since the requests show how far it got.
    EXPECT_EQ(daemon.take_requests(), c.requests);
  }
}

}  // namespace
}  // namespace zarp::desktop
