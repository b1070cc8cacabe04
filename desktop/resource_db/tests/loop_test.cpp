// The server loop's choice between commands and update batches, and its
// life without updates.
#include <gtest/gtest.h>

#include "desktop/resource_db/src/server/store/schema.h"
#include "desktop/resource_db/tests/daemon_fixture.h"

namespace zarp::resource_db::testing {
namespace {

class ServerLoopTest : public zarp::testing::TempDirTest {
 protected:
  // Runs the loop on this thread over `commands` counting commands and
  // `batches` clearing batches, all queued before it starts; it ends once
  // the commands are served. Each command adds a project record and answers
  // the count of them: 1 when a batch came right before it, more otherwise
  // (a seed record is there at the start).
  std::vector<std::string> serve(int commands, int batches) {
    if (!database_) {
      database_.emplace(Database::open(dir_ / "db.sqlite3").value());
      apply_schema(*database_).value();
      daemon_.set_replies({{kProjectsRequest, "[]"}});
    }
    database_->execute("DELETE FROM project; INSERT INTO project (path) VALUES ('/seed')").value();
    auto [command_sender, command_receiver] = platform::channel<ServerCommand>();
    auto [update_sender, update_receiver] = platform::channel<UpdateBatch>();
    using M = update::ProjectManifest;
    const Update corrupted{rid(1), rid(2), UpdateKind{UpdateKind::App{update::App{update::App::ProjectManifest{M{M::Corrupted{}}}}}}};
    for (int i = 0; i < batches; ++i) EXPECT_TRUE(update_sender.send(UpdateBatch{corrupted}).ok());
    std::vector<platform::Receiver<Result<RawResponse, DbError>>> replies;
    for (int i = 0; i < commands; ++i) {
      auto [reply, answer] = platform::reply_channel<Result<RawResponse, DbError>>();
      EXPECT_TRUE(command_sender
                      .send(InspectDatabase{[reply = reply](Database& db) {
                        (void)reply.send(
                            db.run_raw("INSERT INTO project (path) VALUES ('/c'); SELECT count(*) FROM project"));
                      }})
                      .ok());
      replies.push_back(std::move(answer));
    }
    {
      auto closing = std::move(command_sender);
    }
    daemon_client::ClientOptions asks;
    asks.endpoint = daemon_.rep_endpoint;
    DatabaseServer server{std::make_unique<daemon_client::Client>(asks), std::move(*database_),
                          std::move(command_receiver), std::move(update_receiver)};
    resource_db_server_loop(server);
    database_.emplace(std::move(server.database));
    std::vector<std::string> counts;
    for (auto& answer : replies) {
      auto response = answer.recv().value();
      counts.push_back(response.ok() ? json::encode_compact(response->at(1).if_array()->at(0).if_object()->at(0).value).value()
                                     : describe(response.error()));
    }
    return counts;
  }

  zarp::testing::ScriptedDaemon daemon_;
  std::optional<Database> database_;
};

TEST_F(ServerLoopTest, WithABatchAndACommandWaitingEitherIsServedFirstAndOverManyBothAre) {
  int command_first = 0, batch_first = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const std::vector<std::string> counts = serve(1, 1);
    ASSERT_EQ(counts.size(), 1u);
    (counts[0] == "2" ? command_first : batch_first)++;
  }
  EXPECT_GT(command_first, 0);
  EXPECT_GT(batch_first, 0);

  // Fifty of each: batches come between the commands, not all before or
  // after them.
  const std::vector<std::string> counts = serve(50, 50);
  EXPECT_GE(std::count(counts.begin(), counts.end(), "1"), 5);
}

TEST_F(ServerLoopTest, CommandsAreServedAfterTheUpdateChannelHasClosed) {
  std::mutex mutex;
  std::optional<UpdateSender> updates;
  ResourceDbOptions options = without_daemon(dir_);
  options.feed_updates = [&](UpdateSender s) {
    std::lock_guard lock(mutex);
    updates.emplace(std::move(s));
  };
  JoinedServer server(std::move(options));
  EXPECT_EQ(first_value(sql(*server.client, "SELECT 1")), "1");
  {
    std::lock_guard lock(mutex);
    updates.reset();
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first_value(sql(*server.client, "SELECT " + std::to_string(i))), std::to_string(i));
  EXPECT_EQ(server.client->search_assets("word", "/p")->assets, std::vector<ResourceId>{});
  EXPECT_EQ(server.end(), std::nullopt);
}

}  // namespace
}  // namespace zarp::resource_db::testing
