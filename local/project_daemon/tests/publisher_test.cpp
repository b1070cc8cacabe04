/*
 * Checks how a batch of updates is sorted into topics and sent over a ZeroMQ PUB socket on
 * loopback. The plain tests call the topic and grouping functions directly; the fixture tests
 * publish a batch and compare what a subscriber in the same process got. They depend on the
 * subscription being live before the first real publish, and on a marker message that tells the
 * reader where to stop. A derived fixture adds a forked subscriber running as another user,
 * steered through two pipes, which must receive nothing.
 */
#include "local/project_daemon/src/service/publisher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "local/project_daemon/tests/fixtures.h"
#include "local/project_daemon/tests/transport_fixture.h"
#include "platform/tests/as_nobody.h"

namespace zarp::project_daemon {
namespace {

using zarp::testing::rid;
using testing::TestClient;

// A missing project id leads to the "project/unknown" topic. The file path ends up in the JSON
// payload, so a path that is not UTF-8 gives an update that cannot be written.
Update project_update(int id, std::optional<ResourceId> project, std::filesystem::path file) {
  return Update{rid(id), rid(90), UpdateKind{UpdateKind::Project{
                                       project, "/p", update::Project{update::Project::AnalysisFile{
                                                          update::AnalysisFile{update::AnalysisFile::Created{file}}}}}}};
}

Update app_update(int id, update::App change) { return Update{rid(id), rid(90), UpdateKind{UpdateKind::App{change}}}; }

// Only the id varies, so updates with different ids have different payloads. The fixture relies on
// this to tell its probe (99) and marker (98) from a test's own updates.
Update user_manifest_update(int id) {
  return app_update(id, update::App{update::App::UserManifest{update::UserManifest{update::UserManifest::Error{}}}});
}

TEST(UpdateTopic, NamesWhatTheUpdateConcerns) {
  using App = update::App;
  const std::vector<std::pair<Update, std::string>> cases = {
      {user_manifest_update(1), "app/user_manifest"},
      {app_update(2, App{App::ProjectManifest{update::ProjectManifest{update::ProjectManifest::Repaired{}}}}),
       "app/project_manifest"},
      {app_update(3, App{App::LocalConfig{update::LocalConfig{update::LocalConfig::Updated{}}}}), "app/local_config"},
      {project_update(4, rid(7), "/p/a.py"), "project/" + to_string(rid(7))},
      {project_update(5, std::nullopt, "/p/a.py"), "project/unknown"},
  };
  for (const auto& [u, topic] : cases) EXPECT_EQ(update_topic(u), topic);
  // "project/" is 8 characters and the text form of the id 36, so the topic is 44 long whatever
  // the file path is.
  EXPECT_EQ(update_topic(project_update(6, rid(7), "/x")).size(), 8u + 36u);
}

TEST(UpdateTopic, GroupsByReferenceKeepingBatchOrderWithinATopic) {
  const std::vector<Update> batch = {project_update(1, rid(7), "/a"), user_manifest_update(2),
                                     project_update(3, rid(8), "/b"), project_update(4, rid(7), "/c")};
  // Groups come in order of first appearance: project 7 leads because of batch[0], although its
  // second update is the last of the batch. They hold pointers into the batch, which must
  // therefore outlive them.
  const auto groups = group_updates_by_topic(batch);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].topic, "project/" + to_string(rid(7)));
  EXPECT_EQ(groups[0].updates, (std::vector<const Update*>{&batch[0], &batch[3]}));
  EXPECT_EQ(groups[1].updates, (std::vector<const Update*>{&batch[1]}));
  EXPECT_EQ(groups[2].updates, (std::vector<const Update*>{&batch[2]}));
  EXPECT_TRUE(group_updates_by_topic({}).empty());
}

// A publisher on a free port and a subscriber to every daemon topic that is
// known to be connected (a PUB socket drops what it sends before that).
class PublisherTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the subscriber has to ask the publisher for the
  // real endpoint. The subscription matches on the leading bytes of a message, which is why the
  // topic is sent as the first frame.
  void SetUp() override {
    publisher_.emplace(Publisher::create("tcp://127.0.0.1:0").value());
    subscriber_.emplace(publisher_->endpoint(), ZMQ_SUB);
    zmq_setsockopt(subscriber_->socket(), ZMQ_SUBSCRIBE, kUpdateTopicPrefix.data(), kUpdateTopicPrefix.size());
    const std::vector<Update> probe = {user_manifest_update(99)};
    ASSERT_TRUE(testing::await_subscription(*subscriber_, [&] { return publish_batch(*publisher_, probe).empty(); }));
  }

  // Every message published before the call, in order, with its frames:
  // a marker is published after them and received last (one connection
  // keeps the order), so no wait decides what counted as sent, however
  // loaded the machine; probes left over from SetUp are dropped.
  std::vector<std::pair<std::string, std::vector<std::string>>> receive_all() {
    const std::vector<Update> marker = {user_manifest_update(98)};
    const std::string marker_payload = write_update_batch(marker);
    const std::string probe_payload = write_update_batch({user_manifest_update(99)});
    EXPECT_TRUE(publish_batch(*publisher_, marker).empty());
    // An upper bound in milliseconds for a lost marker; a passing run leaves the loop as soon as
    // the marker arrives.
    const int long_wait = 30'000;
    zmq_setsockopt(subscriber_->socket(), ZMQ_RCVTIMEO, &long_wait, sizeof long_wait);
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (;;) {
      std::vector<std::string> frames;
      bool more = true;
      while (more) {
        auto frame = subscriber_->recv(&more);
        if (!frame) {
          ADD_FAILURE() << "the marker published after the messages never arrived";
          return out;
        }
        frames.push_back(*frame);
      }
      // Marker and probe are recognised by payload alone. A message with any other number of
      // frames falls through to the result, where a test can see it.
      if (frames.size() == 2 && frames[1] == marker_payload) return out;
      if (frames.size() == 2 && frames[1] == probe_payload) continue;
      // The topic stays in the frame list too, so the payload is at index 1.
      out.emplace_back(frames.front(), frames);
    }
  }

  std::optional<Publisher> publisher_;
  std::optional<TestClient> subscriber_;
};

TEST_F(PublisherTest, MixedBatchSendsOneTwoFrameMessagePerTopicInEventOrder) {
  const std::vector<Update> batch = {project_update(1, rid(7), "/a"), user_manifest_update(2),
                                     project_update(3, rid(8), "/b"), project_update(4, rid(7), "/c")};
  ASSERT_TRUE(publish_batch(*publisher_, batch).empty());
  // Keyed by topic, so the checks below do not depend on the order in which the topics were sent.
  std::map<std::string, std::string> payloads;
  for (const auto& [topic, frames] : receive_all()) {
    ASSERT_EQ(frames.size(), 2u) << topic;
    payloads[topic] = frames[1];
  }
  const std::string prefix = "zarp://local-project-daemon/";
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[prefix + "project/" + to_string(rid(7))], write_update_batch({batch[0], batch[3]}));
  EXPECT_EQ(payloads[prefix + "project/" + to_string(rid(8))], write_update_batch({batch[2]}));
  EXPECT_EQ(payloads[prefix + "app/user_manifest"], write_update_batch({batch[1]}));
}

TEST_F(PublisherTest, OneUpdateIsABracketedArrayAndAnEmptyBatchSendsNothing) {
  const std::vector<Update> one = {project_update(1, std::nullopt, "/a")};
  ASSERT_TRUE(publish_batch(*publisher_, one).empty());
  // Had the empty batch sent anything, even "[]", a second message would show up below.
  ASSERT_TRUE(publish_batch(*publisher_, {}).empty());
  const auto messages = receive_all();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "zarp://local-project-daemon/project/unknown");
  EXPECT_EQ(messages[0].second.at(1), "[" + json::encode_compact(one[0]).value() + "]");
}

TEST_F(PublisherTest, UpdateWithANonUtf8PathIsLeftOutAndTheRestSent) {
  // The byte 0xff never occurs in UTF-8, so the middle update cannot be encoded. The publish still
  // reports no failure, and the remaining two share one array without a gap.
  const std::vector<Update> batch = {project_update(1, rid(7), "/a"), project_update(2, rid(7), "/bad\xff"),
                                     project_update(3, rid(7), "/c")};
  ASSERT_TRUE(publish_batch(*publisher_, batch).empty());
  const auto messages = receive_all();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second.at(1),
            "[" + json::encode_compact(batch[0]).value() + "," + json::encode_compact(batch[2]).value() + "]");
}

// The child of user "nobody" is forked before the publisher's threads exist.
// It subscribes with a context of its own, and exits 0 as soon as it
// receives anything, 1 when the parent has finished publishing.
class PublisherForeignSubscriberTest : public PublisherTest {
 protected:
  // The order matters: the pipes must exist before the fork so that both processes inherit them,
  // and the endpoint is known only after the base SetUp, so the child is handed it last.
  void SetUp() override {
    ASSERT_EQ(pipe(ready_), 0);
    ASSERT_EQ(pipe(done_), 0);
    if (getuid() == 0)
      child_.emplace([this](const std::string& endpoint) {
        close(ready_[0]);
        // The child must drop its own copy of the write end, or the pipe would never hang up and
        // the poll below would never see the parent finish.
        close(done_[1]);
        TestClient foreign(endpoint, ZMQ_SUB);
        zmq_setsockopt(foreign.socket(), ZMQ_SUBSCRIBE, "", 0);
        // Keeps each receive short, so the loop gets back to checking whether the parent is done.
        const int short_wait = 50;
        zmq_setsockopt(foreign.socket(), ZMQ_RCVTIMEO, &short_wait, sizeof short_wait);
        (void)!write(ready_[1], "r", 1);
        pollfd finished{done_[0], POLLIN, 0};
        for (;;) {
          if (foreign.recv()) return 0;
          // Nothing is ever written to this pipe; poll reports the hangup once the parent closes
          // its end.
          if (poll(&finished, 1, 0) != 0) return 1;
        }
      });
    PublisherTest::SetUp();
    // With the parent's write end closed, a child that dies before reporting ready makes the
    // test's read return 0 instead of blocking.
    close(ready_[1]);
    close(done_[0]);
    if (child_) child_->start(publisher_->endpoint());
  }
  // The test sets done_[1] to -1 after closing it, which prevents a second close here. If the test
  // stopped earlier, this close is what tells the child to finish.
  void TearDown() override {
    close(ready_[0]);
    if (done_[1] >= 0) close(done_[1]);
  }

  int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
  std::optional<zarp::testing::WaitingNobodyChild> child_;
};

TEST_F(PublisherForeignSubscriberTest, SubscriberOfAnotherUserReceivesNothing) {
  if (!child_) GTEST_SKIP() << "needs root to run a subscriber as another user";
  ASSERT_TRUE(child_->started());
  char byte;
  ASSERT_EQ(read(ready_[0], &byte, 1), 1);
  // Each round leaves the foreign subscriber time to connect again and again.
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(publish_batch(*publisher_, {user_manifest_update(round)}).empty());
    // Shows that the update really went out, so silence at the foreign subscriber is not just a
    // publisher that sent nothing.
    EXPECT_EQ(receive_all().size(), 1u) << "this user's subscriber, round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Must come before the wait: a child that received nothing loops until this end closes.
  close(done_[1]);
  done_[1] = -1;
  EXPECT_EQ(child_->wait(), 1) << "0: the foreign subscriber received an update; 2: could not change user";
}

TEST_F(PublisherTest, TopicWhoseUpdatesAllFailToBeWrittenSendsNothing) {
  // Both updates of project 7 are unwritable, so only project 8 has something to send.
  const std::vector<Update> batch = {project_update(1, rid(7), "/bad\xff"), project_update(2, rid(8), "/b"),
                                     project_update(3, rid(7), "/worse\xfe")};
  ASSERT_TRUE(publish_batch(*publisher_, batch).empty());
  const auto messages = receive_all();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "zarp://local-project-daemon/project/" + to_string(rid(8)));
  ASSERT_TRUE(publish_batch(*publisher_, {batch[0]}).empty());
  EXPECT_TRUE(receive_all().empty());
}

TEST(PublisherCreate, TakenPortIsAnErrorValue) {
  auto first = Publisher::create("tcp://127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first publisher is still alive and holds its port, and its endpoint names the actual port
  // rather than 0, so this bind must collide.
  auto second = Publisher::create(first->endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
}

}  // namespace
}  // namespace zarp::project_daemon
