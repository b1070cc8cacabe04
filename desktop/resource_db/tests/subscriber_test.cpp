// The search database's subscriber: each message one batch, what cannot be
// read skipped, and a daemon that comes up after it.
#include <gtest/gtest.h>

#include "desktop/resource_db/src/server/project_daemon_actor/subscriber.h"
#include "desktop/resource_db/tests/daemon_fixture.h"

namespace zarp::resource_db::testing {
namespace {

// Builds the update that says projects were added to the manifest. It carries only their paths,
// not their contents, and its ids are fixed so that the written text is the same each time.
Update added(update::Paths paths) {
  using M = update::ProjectManifest;
  return Update{rid(90), rid(91), UpdateKind{UpdateKind::App{update::App{update::App::ProjectManifest{M{M::Added{std::move(paths)}}}}}}};
}

TEST(ResourceDbSubscriber, EachMessageIsOneBatchAndWhatCannotBeReadIsSkipped) {
  zarp::testing::ScriptedDaemon daemon;
  auto subscription = daemon_client::UpdateSubscription::open(daemon.pub_endpoint).value();
  // Publishing must wait for the subscription to arrive, since an earlier message would have no
  // subscriber to go to. The text returned is the prefix subscribed to, which the longer topics
  // below begin with.
  ASSERT_EQ(daemon.wait_for_subscriber(), "zarp://local-project-daemon");
  // By name: a lambda cannot capture a structured binding under clang.
  auto channel = platform::channel<UpdateBatch>();
  UpdateSender sender = std::move(channel.first);
  platform::Receiver<UpdateBatch> receiver = std::move(channel.second);
  // The thread uses the subscription and the sender by reference, so it has to be joined before
  // these locals go out of scope.
  platform::NamedThread thread =
      platform::spawn_thread("test subscriber", [&subscription, &sender] { subscribe_project_daemon(subscription, sender); })
          .value();

  const std::string topic = "zarp://local-project-daemon/app";
  const Update one = added({"/w/a"});
  const std::string update = json::encode_compact(one).value();
  struct Case {
    std::vector<std::string> frames;
    std::optional<std::string> batch;  // the batch received, as the daemon writes it; none: skipped
  };
  // The first frame is the topic and the rest are joined into one text: "[", the update and "]"
  // make a batch of one. White space around the array is accepted, but other text after it spoils
  // the whole message, as does a byte that is not UTF-8, even in the topic.
  const std::vector<Case> cases = {
      {{topic, "[]"}, "[]"},
      {{topic, "[", update, "]"}, "[" + update + "]"},
      {{topic, "not json"}, std::nullopt},
      {{topic, "{}"}, std::nullopt},
      {{topic}, std::nullopt},
      {{topic, "[", "\xff", "]"}, std::nullopt},
      {{"zarp://local-project-daemon/\xff", "[]"}, std::nullopt},
      {{topic, "[" + update + "] x"}, std::nullopt},
      {{"zarp://local-project-daemon/project/p", " [" + update + "," + update + "]\n"}, "[" + update + "," + update + "]"},
  };
  // All messages are sent before any is received. Three of the nine give a batch, so a bad message
  // that was not skipped would shift the order and fail a later comparison.
  for (const Case& c : cases) daemon.publish(c.frames);
  for (const Case& c : cases) {
    if (!c.batch) continue;
    auto batch = receiver.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(batch.ok()) << c.frames.back();
    EXPECT_EQ(write_update_batch(*batch), *c.batch) << c.frames.back();
  }
  // Shows that no batch is left over after the expected ones.
  EXPECT_EQ(receiver.recv_timeout(std::chrono::milliseconds(200)).error(), platform::RecvError::TimedOut);

  // Once the loop is gone, the next message ends the thread.
  { auto gone = std::move(receiver); }
  // The message has to be a readable one: the thread notices the closed channel only when it has a
  // batch to send.
  daemon.publish({topic, "[]"});
  EXPECT_EQ(thread.join(), std::nullopt);
}

class LateDaemonTest : public FilledServerTest {};

TEST_F(LateDaemonTest, ASubscriberStartedBeforeTheDaemonFollowsItsUpdates) {
  // Each listener is a temporary that is gone at the end of its line. What remains is a port
  // number on which nothing listens, kept for the daemon that starts later.
  const uint16_t requests = zarp::testing::LoopbackListener().port();
  const uint16_t updates = zarp::testing::LoopbackListener().port();
  ResourceDbOptions options;
  options.data_folder = dir_;
  options.daemon.endpoint = "tcp://127.0.0.1:" + std::to_string(requests);
  // Kept short because the first fill has to wait this out with no daemon there.
  options.daemon.recv_timeout = 300;
  options.updates_endpoint = "tcp://127.0.0.1:" + std::to_string(updates);
  server_.emplace(std::move(options));
  ASSERT_EQ(value("SELECT count(*) FROM project"), "0") << "the fill found no daemon";

  zarp::testing::ScriptedDaemon late("tcp://127.0.0.1:" + std::to_string(requests),
                                     "tcp://127.0.0.1:" + std::to_string(updates));
  ASSERT_TRUE(late.bound);
  // The project is put in place before the update goes out, because the message names only the
  // path and the server must ask the daemon for the records.
  hold(late, {project_p3()}, 0);
  ASSERT_EQ(late.wait_for_subscriber(), "zarp://local-project-daemon");
  late.publish({"zarp://local-project-daemon/app", write_update_batch({added({"/w/p3"})})});
  EXPECT_TRUE(wait_for("SELECT group_concat(path) FROM project", "\"/w/p3\""));
  // Read without another wait: the asset must already be there once the project shows.
  EXPECT_EQ(value("SELECT count(*) FROM asset"), "1");
}

}  // namespace
}  // namespace zarp::resource_db::testing
