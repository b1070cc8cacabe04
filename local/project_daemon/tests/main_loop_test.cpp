#include "local/project_daemon/src/server/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "local/project_daemon/tests/transport_fixture.h"
#include "local/src/project/container.h"
#include "platform/tests/wait_until.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
namespace ev = fs_daemon::event;

class MainLoopTest : public zarp::testing::DaemonEventTest {
 protected:
  void SetUp() override {
    DaemonEventTest::SetUp();
    load();
  }

  // Runs the loop on a thread of its own over the test's channel ends.
  void run(PublishUpdates publish, std::optional<platform::Receiver<int>> stop_signals = std::nullopt) {
    auto [queries, query_receiver] = platform::channel<QueryCommand>();
    auto [messages, message_receiver] = platform::channel<fs_daemon::WatcherMessage>();
    queries_.emplace(std::move(queries));
    messages_.emplace(std::move(messages));
    daemon_.emplace(Daemon{std::move(state_), config_, std::nullopt, std::move(query_receiver),
                           std::move(message_receiver), std::move(publish), std::move(stop_signals)});
    loop_ = std::thread([this] {
      MainLoopEnd end = daemon_main_loop(*daemon_);
      ended_with_ = end.report;
      ended_by_ = end.signal;
    });
  }
  // Closing the watcher's channel ends the loop.
  std::string stop() {
    messages_.reset();
    loop_.join();
    return ended_with_;
  }

  // The reply as a value tree, a reply text read back into one.
  std::optional<json::Value> ask(std::string_view text) {
    auto query = read_query(text);
    EXPECT_TRUE(query.ok()) << text;
    auto [reply, answer] = platform::reply_channel<QueryReply>();
    EXPECT_TRUE(queries_->send(QueryCommand{std::move(query).value(), std::move(reply)}).ok());
    auto got = answer.recv();
    EXPECT_TRUE(got.ok());
    if (!got.ok() || !*got) return std::nullopt;
    if (auto* value = std::get_if<json::Value>(&**got)) return std::move(*value);
    return json::parse(std::get<std::string>(**got)).value();
  }

  fs_daemon::WatcherMessage new_folder_batch(const std::string& name) {
    fs::create_directories(data_ / name);
    return fs_daemon::watcher_message::Ok{
        {zarp::testing::make_event(fs_daemon::event_kind::Graph{ev::graph::Created{}}, {data_ / name})}};
  }

  // A folder tree `levels` deep at `top` (each level holds "d", the next,
  // and two empty folders), and the batch of its arrival in one event, as a
  // copy or a move into the data tree reports it.
  static fs_daemon::WatcherMessage deep_tree_batch(const fs::path& top, int levels) {
    fs::path level = top;
    for (int i = 0; i < levels; ++i, level /= "d")
      for (const char* name : {"x", "y"}) fs::create_directories(level / name);
    fs::create_directories(level);
    return fs_daemon::watcher_message::Ok{
        {zarp::testing::make_event(fs_daemon::event_kind::Folder{fs_daemon::resource::Created{}}, {top})}};
  }

  // A plain folder made at `folder`, and the event of its creation.
  static fs_daemon::Event folder_created(const fs::path& folder) {
    fs::create_directories(folder);
    return zarp::testing::make_event(fs_daemon::event_kind::Folder{fs_daemon::resource::Created{}}, {folder});
  }

  // A batch that makes the folder "first", then takes a deep tree in: the
  // state changes before the long work.
  fs_daemon::WatcherMessage first_then_deep_batch() {
    auto batch = deep_tree_batch(data_ / "deep", 500);
    auto& events = std::get<fs_daemon::watcher_message::Ok>(batch).events;
    events.insert(events.begin(), folder_created(data_ / "first"));
    return batch;
  }

  std::string graph_text() {
    auto reply = ask(R"({"State": {"Graph": ")" + project_.string() + "\"}}");
    return reply ? json::to_compact(*reply) : "<no reply>";
  }

  std::optional<platform::Sender<QueryCommand>> queries_;
  std::optional<platform::Sender<fs_daemon::WatcherMessage>> messages_;
  std::optional<Daemon> daemon_;
  std::thread loop_;
  std::string ended_with_;
  std::optional<int> ended_by_;
};

TEST_F(MainLoopTest, AnswersTheIdentityAndSeesEveryBatchTakenBeforeTheQuery) {
  std::vector<std::size_t> published;
  run([&](const std::vector<Update>& updates) {
    published.push_back(updates.size());
    return std::vector<std::string>{};
  });
  EXPECT_EQ(ask(R"({"Config": "Id"})"), json::Value(std::string("zarp local project daemon")));

  ASSERT_TRUE(messages_->send(new_folder_batch("a")).ok());
  // Channels are served in the order sent within each; the folder arrives
  // once the watcher is quiet: wait for it by asking until its container
  // shows.
  std::string graph;
  EXPECT_TRUE(zarp::testing::wait_until([&] {
    graph = graph_text();
    return graph.find("\"a\"") != std::string::npos;
  })) << graph;
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_GE(published[0], 1u);
}

// A deep tree that arrives in one event is taken in between its folders'
// steps: a query sent meanwhile is answered from the state as it was before
// the tree came (nothing of it published yet), not once the tree is in.
TEST_F(MainLoopTest, AQuerySentWhileADeepTreeIsTakenInIsAnsweredBeforeTheTreeIsIn) {
  std::atomic<int> publishes = 0;
  run([&](const std::vector<Update>&) {
    ++publishes;
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(messages_->send(deep_tree_batch(data_ / "deep", 500)).ok());
  // Its top folder has records: the loop is taking the tree in, and has
  // most of its 1,500 folders still to do.
  ASSERT_TRUE(zarp::testing::wait_until([&] { return fs::exists(local::container_file_path(data_ / "deep")); }));
  const std::string during = graph_text();
  EXPECT_EQ(during.find("\"deep\""), std::string::npos) << "answered only once the tree was in";
  EXPECT_EQ(publishes, 0);
  std::string after;
  EXPECT_TRUE(zarp::testing::wait_until([&] {
    after = graph_text();
    return after.find("\"deep\"") != std::string::npos;
  }));
  EXPECT_EQ(publishes, 1);
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
}

// The state a query reads between two steps of long work is the one
// published: once a message has changed the state (a folder made before
// the deep tree in the same batch), a query sent during the long work waits
// for the updates of that change, published before its reply, and sees
// nothing of the tree still being taken in.
TEST_F(MainLoopTest, AQueryWaitsForTheUpdatesOfAChangeMadeBeforeTheLongWork) {
  std::atomic<int> publishes = 0;
  run([&](const std::vector<Update>&) {
    ++publishes;
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(messages_->send(first_then_deep_batch()).ok());
  ASSERT_TRUE(zarp::testing::wait_until([&] { return fs::exists(local::container_file_path(data_ / "deep")); }));
  const std::string during = graph_text();
  const int published_then = publishes;
  EXPECT_NE(during.find("\"first\""), std::string::npos) << during.substr(0, 2000);
  EXPECT_EQ(during.find("\"deep\""), std::string::npos) << "answered only once the tree was in";
  EXPECT_EQ(published_then, 1);
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
}

// A storm's batch changes the state at its first event and may take
// seconds: a query sent meanwhile is answered before the batch's end, and
// its reply shows exactly what the updates published before it describe.
// The rest of the batch's updates follow in a part of their own.
TEST_F(MainLoopTest, AQuerySentWhileABatchIsHandledIsAnsweredAfterTheUpdatesOfWhatItShows) {
  std::mutex published_mutex;
  std::string published;  // every part so far, one after the other
  int parts = 0;
  run([&](const std::vector<Update>& updates) {
    std::lock_guard lock(published_mutex);
    published += write_update_batch(updates);
    ++parts;
    return std::vector<std::string>{};
  });
  auto batch = first_then_deep_batch();
  std::get<fs_daemon::watcher_message::Ok>(batch).events.push_back(folder_created(data_ / "later"));
  ASSERT_TRUE(messages_->send(std::move(batch)).ok());
  // The deep tree is being taken in, after "first" changed the state.
  ASSERT_TRUE(zarp::testing::wait_until([&] { return fs::exists(local::container_file_path(data_ / "deep")); }));
  const std::string during = graph_text();
  std::string published_then;
  {
    std::lock_guard lock(published_mutex);
    published_then = published;
  }
  EXPECT_EQ(during.find("\"later\""), std::string::npos) << "answered only at the batch's end";
  for (const char* name : {"\"first\"", "\"deep\"", "\"later\""})
    EXPECT_EQ(during.find(name) != std::string::npos, published_then.find(name) != std::string::npos) << name;
  EXPECT_NE(during.find("\"first\""), std::string::npos) << during.substr(0, 2000);
  EXPECT_TRUE(zarp::testing::wait_until([&] { return graph_text().find("\"later\"") != std::string::npos; }));
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
  EXPECT_GE(parts, 2);
  EXPECT_NE(published.find("\"later\""), std::string::npos);
}

TEST_F(MainLoopTest, ErrorBatchesPublishNothing) {
  int publishes = 0;
  run([&](const std::vector<Update>&) {
    ++publishes;
    return std::vector<std::string>{};
  });
  ASSERT_TRUE(messages_
                  ->send(fs_daemon::watcher_message::Err{
                      {fs_daemon::watcher_error::Processing{{}, fs_daemon::ProcessingErrorKind::NotFound},
                       fs_daemon::watcher_error::Processing{{}, fs_daemon::ProcessingErrorKind::InvalidState}}})
                  .ok());
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
  EXPECT_EQ(publishes, 0);
}

TEST_F(MainLoopTest, OwedWorkIsDoneOnceTheWatcherIsQuiet) {
  // A folder that arrived while it kept changing: it could not be read, and
  // its reconciliation is owed. No change below it comes any more.
  write_file(data_ / "n" / "x.csv");
  state_.owed_records.push_back(OwedRecords{data_ / "n", OwedRecords::Kind::Reconciliation});
  std::atomic<int> publishes = 0;
  run([&](const std::vector<Update>&) {
    ++publishes;
    return std::vector<std::string>{};
  });
  // A message that changes nothing arms the wait; nothing follows it.
  ASSERT_TRUE(messages_->send(fs_daemon::watcher_message::Err{}).ok());
  std::string graph;
  zarp::testing::wait_until([&] {
    auto reply = ask(R"({"State": {"Graph": ")" + project_.string() + "\"}}");
    graph = reply ? json::to_compact(*reply) : "<no reply>";
    return graph.find("\"n\"") != std::string::npos;
  });
  EXPECT_NE(graph.find("\"n\""), std::string::npos) << graph;
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
  EXPECT_EQ(publishes, 1);
  EXPECT_TRUE(daemon_->state.owed_records.empty());
  EXPECT_TRUE(local::load_container_assets(data_ / "n").ok());
}

TEST_F(MainLoopTest, FailedPublishEndsTheLoopWithTheErrors) {
  run([](const std::vector<Update>&) { return std::vector<std::string>{"Host unreachable", "Interrupted"}; });
  ASSERT_TRUE(messages_->send(new_folder_batch("b")).ok());
  loop_.join();
  EXPECT_EQ(ended_with_, "could not send updates: [Host unreachable, Interrupted]");
}

TEST_F(MainLoopTest, StopSignalEndsTheLoopWithItsNumberWhileBatchesKeepComing) {
  auto [signals, signal_receiver] = platform::channel<int>();
  int publishes = 0;
  run(
      [&](const std::vector<Update>&) {
        ++publishes;
        return std::vector<std::string>{};
      },
      std::move(signal_receiver));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(messages_->send(new_folder_batch("s" + std::to_string(i))).ok());
  ASSERT_TRUE(signals.send(15).ok());
  loop_.join();
  EXPECT_EQ(ended_by_, 15);
  EXPECT_EQ(ended_with_, "stopped by signal 15");
  // Every batch taken was finished whole: each folder handled has all its
  // container files.
  EXPECT_LE(publishes, 20);
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = data_ / ("s" + std::to_string(i)) / ".zarp";
    if (!fs::exists(folder / "container.json")) continue;
    EXPECT_TRUE(fs::exists(folder / "assets.json")) << folder;
    EXPECT_TRUE(fs::exists(folder / "container_settings.json")) << folder;
  }
}

TEST_F(MainLoopTest, ReplyToAClosedChannelIsDropped) {
  run([](const std::vector<Update>&) { return std::vector<std::string>{}; });
  {
    auto [reply, answer] = platform::reply_channel<QueryReply>();
    (void)answer;  // dropped before the loop replies
    auto query = read_query(R"({"Config": "Id"})");
    ASSERT_TRUE(queries_->send(QueryCommand{std::move(query).value(), std::move(reply)}).ok());
  }
  EXPECT_EQ(ask(R"({"Config": "Id"})"), json::Value(std::string("zarp local project daemon")));
  stop();
}

// The daemon's own query path end to end: a client over TCP, the query
// actor, the forwarding of what reads as a query, and this loop over a loaded
// project. Running out of memory while a request is answered (a huge request
// being read, say) costs that request only: it gets its empty frame, and
// the next request is answered from the state as before.
TEST_F(MainLoopTest, QueryActorOutOfMemoryAnswersThatRequestEmptyAndServesTheNext) {
  run([](const std::vector<Update>&) { return std::vector<std::string>{}; });
  enum class Exhausted { Never, ReadingTheRequest, AfterTheLoopTookIt };
  std::atomic<Exhausted> exhaust{Exhausted::Never};
  auto actor = QueryActor::create(
      "tcp://127.0.0.1:0", [forward = forward_queries_to(*queries_), &exhaust](std::string_view text) {
        const Exhausted now = exhaust.exchange(Exhausted::Never);
        if (now == Exhausted::ReadingTheRequest) throw std::bad_alloc();
        auto answer = forward(text);
        if (now == Exhausted::AfterTheLoopTookIt) throw std::bad_alloc();
        return answer;
      });
  ASSERT_TRUE(actor) << describe(actor.error());
  const std::string endpoint = actor->endpoint();
  const QueryActorStop actor_stop = actor->stop_hook();
  platform::NamedThread actor_thread = start_query_actor_thread(std::move(*actor)).value();

  const std::string graph_query = R"({"State": {"Graph": ")" + project_.string() + "\"}}";
  const std::string graph = json::to_compact(ask(graph_query).value());
  ASSERT_NE(graph, "null");
  project_daemon::testing::TestClient client(endpoint);
  for (Exhausted when : {Exhausted::ReadingTheRequest, Exhausted::AfterTheLoopTookIt}) {
    SCOPED_TRACE(static_cast<int>(when));
    exhaust = when;
    EXPECT_EQ(client.request(graph_query), "");
    EXPECT_EQ(client.request(R"({"Config": "Id"})"), "\"zarp local project daemon\"");
    EXPECT_EQ(client.request(graph_query), graph);
  }
  actor_stop.stop();
  EXPECT_EQ(actor_thread.join(), std::nullopt);
  EXPECT_EQ(stop(), "the watcher's message channel is closed");
}

}  // namespace
}  // namespace zarp::project_daemon
