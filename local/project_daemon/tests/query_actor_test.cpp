#include "local/project_daemon/src/service/query_actor.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/src/json/daemon_reply.h"
#include "platform/src/tcp_table.h"
#include "platform/tests/as_nobody.h"
#include "local/project_daemon/tests/transport_fixture.h"

namespace zarp::project_daemon {
namespace {

using testing::TestClient;
using Answer = std::optional<QueryAnswer>;

// What the fake main loop is asked to do with one request.
struct Command {
  std::string text;
  platform::Sender<Answer> reply;
};

// A query actor on a free port, in front of a main-loop thread that answers
// "identity" with the daemon's name, "object" with an object built out of
// key order, "text" with a reply text written already, "unbuildable" with
// nullopt, and drops "dropped" unanswered.
// Every other text is not a query.
class QueryActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [commands, inbox] = platform::channel<Command>();
    main_loop_ = std::thread([inbox = std::move(inbox)]() mutable {
      while (auto cmd = inbox.recv()) {
        if (cmd->text == "dropped") continue;
        Answer answer;
        if (cmd->text == "identity") answer = json::Value("zarp local project daemon");
        if (cmd->text == "object") answer = json::parse_daemon_reply(R"({"b":[1,{"z":null,"y":"\n"}],"a":"x"})").value();
        if (cmd->text.starts_with("echo ")) answer = json::Value(cmd->text.substr(5));
        if (cmd->text == "text") answer = std::string(R"({"b":1,"a":"written already"})");
        (void)cmd->reply.send(std::move(answer));
      }
    });
    auto actor = QueryActor::create("tcp://127.0.0.1:0", [this, commands = commands](std::string_view text) {
      forwarded_.fetch_add(1);
      std::optional<platform::Receiver<Answer>> none;
      const bool query = text == "identity" || text == "object" || text == "unbuildable" || text == "dropped" || text == "text" ||
                         text.starts_with("echo ");
      if (!query) return none;
      auto [reply, answer] = platform::reply_channel<Answer>();
      (void)commands.send(Command{std::string(text), std::move(reply)});
      return std::optional(std::move(answer));
    });
    ASSERT_TRUE(actor) << describe(actor.error());
    endpoint_ = actor->endpoint();
    stop_.emplace(actor->stop_hook());
    thread_ = start_query_actor_thread(std::move(*actor)).value();
  }

  void TearDown() override {
    if (stop_) stop_->stop();
    if (thread_.joinable()) {
      EXPECT_EQ(thread_.join(), std::nullopt);
    }
    stop_.reset();
    // The actor's forwarding function held the last sender: the loop ends.
    if (main_loop_.joinable()) main_loop_.join();
  }

  std::string endpoint_;
  std::optional<QueryActorStop> stop_;
  platform::NamedThread thread_;
  std::thread main_loop_;
  std::atomic<int> forwarded_{0};
};

TEST_F(QueryActorTest, ServesAValidRequestAsCompactSortedJson) {
  TestClient client(endpoint_);
  EXPECT_EQ(client.request("identity"), "\"zarp local project daemon\"");
  EXPECT_EQ(client.request("object"), R"({"a":"x","b":[1,{"y":"\n","z":null}]})");
  // A reply text the main loop wrote already goes out as it is.
  EXPECT_EQ(client.request("text"), R"({"b":1,"a":"written already"})");
}

TEST_F(QueryActorTest, EveryBadRequestGetsOneEmptyFrameAndTheNextIsServed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty message", ""},
      {"empty object", "{}"},
      {"null", "null"},
      {"not UTF-8", "{\"Config\": \"\xff\xfe\"}"},
      {"lone continuation byte", "\x80"},
      {"unknown kind", R"({"Config":"Nope"})"},
      {"reply could not be built", "unbuildable"},
      {"reply channel closed without an answer", "dropped"},
  };
  TestClient client(endpoint_);
  for (const Case& c : cases) {
    EXPECT_EQ(client.request(c.bytes), "") << c.name;
    EXPECT_EQ(client.request("identity"), "\"zarp local project daemon\"") << "after " << c.name;
  }
}

TEST_F(QueryActorTest, RequestOfSeveralFramesGetsOneEmptyFrameAndTheNextIsServed) {
  // A reply is owed only once every frame is read; answering the first
  // frame alone would fail and end the actor.
  TestClient client(endpoint_);
  ASSERT_TRUE(client.send("identity", ZMQ_SNDMORE));
  ASSERT_TRUE(client.send("second", ZMQ_SNDMORE));
  ASSERT_TRUE(client.send("third"));
  bool more = true;
  EXPECT_EQ(client.recv(&more), "");
  EXPECT_FALSE(more);
  EXPECT_EQ(forwarded_.load(), 0);
  EXPECT_EQ(client.request("identity"), "\"zarp local project daemon\"");
}

TEST_F(QueryActorTest, TextThatIsNotUtf8NeverReachesTheMainLoop) {
  TestClient client(endpoint_);
  EXPECT_EQ(client.request("\xc3\x28"), "");
  EXPECT_EQ(forwarded_.load(), 0);
}

TEST_F(QueryActorTest, ClientsOneAfterTheOtherEachGetTheirOwnReply) {
  TestClient first(endpoint_);
  TestClient second(endpoint_);
  // Both requests are queued on the socket before either is answered.
  ASSERT_TRUE(first.send("echo first"));
  ASSERT_TRUE(second.send("echo second"));
  EXPECT_EQ(second.recv(), "\"second\"");
  EXPECT_EQ(first.recv(), "\"first\"");
  EXPECT_EQ(first.request("echo again"), "\"again\"");
}

TEST_F(QueryActorTest, ClientOfThisUserPassesTheConnectionCheck) {
  // A client on a new connection, after one that went away: the check sees
  // only live connections, all of them this user's.
  { TestClient gone(endpoint_); EXPECT_EQ(gone.request("echo 1"), "\"1\""); }
  TestClient client(endpoint_);
  EXPECT_EQ(client.request("echo 2"), "\"2\"");
}

// The child of user "nobody" is forked before the actor's threads exist. It
// holds a bare TCP connection to the port and, once told, asks with a
// context of its own; it exits 0 when it got any reply.
class QueryActorForeignClientTest : public QueryActorTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(ready_), 0);
    ASSERT_EQ(pipe(go_), 0);
    if (getuid() == 0)
      child_.emplace([this](const std::string& endpoint) {
        close(ready_[0]);
        close(go_[1]);
        const auto server = platform::parse_tcp_endpoint(endpoint);
        if (!server) return 3;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server->port);
        const int held = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
        (void)!write(ready_[1], "h", 1);
        char byte;
        (void)!read(go_[0], &byte, 1);
        TestClient foreign(endpoint);
        const int wait_ms = 1000;
        zmq_setsockopt(foreign.socket(), ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        return foreign.request("identity") ? 0 : 1;
      });
    QueryActorTest::SetUp();
    close(ready_[1]);
    close(go_[0]);
    if (child_) child_->start(endpoint_);
  }
  void TearDown() override {
    close(ready_[0]);
    close(go_[1]);
    QueryActorTest::TearDown();
  }

  int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
  std::optional<zarp::testing::WaitingNobodyChild> child_;
};

TEST_F(QueryActorForeignClientTest, ClientOfAnotherUserIsRefusedWhileThisUsersClientsAreServed) {
  if (!child_) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_TRUE(child_->started());
  char byte;
  ASSERT_EQ(read(ready_[0], &byte, 1), 1);
  {
    TestClient own(endpoint_);
    EXPECT_EQ(own.request("identity"), "\"zarp local project daemon\"") << "while the foreign connection is open";
  }
  ASSERT_EQ(write(go_[1], "g", 1), 1);
  EXPECT_EQ(child_->wait(), 1) << "0: the foreign client was served; 2: could not change user";
  TestClient own(endpoint_);
  EXPECT_EQ(own.request("identity"), "\"zarp local project daemon\"");
}

TEST(QueryActorCreate, TakenPortIsAnErrorValue) {
  auto none = [](std::string_view) { return std::optional<platform::Receiver<Answer>>(); };
  auto first = QueryActor::create("tcp://127.0.0.1:0", none);
  ASSERT_TRUE(first) << describe(first.error());
  auto second = QueryActor::create(first->endpoint(), none);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_EQ(describe(second.error()), "Address already in use");
}

TEST(QueryActorCreate, StopEndsRunAndNamesTheThread) {
  std::string thread_name;
  auto actor = QueryActor::create("tcp://127.0.0.1:0", [&](std::string_view) {
    thread_name = platform::current_thread_name();
    return std::optional<platform::Receiver<Answer>>();
  });
  ASSERT_TRUE(actor);
  const std::string endpoint = actor->endpoint();
  auto stop = actor->stop_hook();
  auto thread = start_query_actor_thread(std::move(*actor)).value();
  {
    TestClient client(endpoint);
    EXPECT_EQ(client.request("x"), "");
  }
  EXPECT_EQ(thread_name, "zarp local database query actor");
  // A stop is a normal end: it is told, not warned of.
  ::testing::internal::CaptureStderr();
  stop.stop();
  EXPECT_EQ(thread.join(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO [zarp local database query actor] query actor stopped\n");
}

}  // namespace
}  // namespace zarp::project_daemon
