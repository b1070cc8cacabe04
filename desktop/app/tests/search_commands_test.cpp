// The search commands through the harness: argument refusals, the empty
// answers of a fresh database, and a database that cannot answer.
#include <gtest/gtest.h>

#include <string>

#include "desktop/app/tests/shell_harness.h"
#include "desktop/resource_db/src/server/database/server.h"
#include "platform/tests/loopback_listener.h"
#include "platform/tests/temp_dir.h"

namespace zarp::desktop {
namespace {

// Drives the two search commands through the harness and compares their answers as text: "resolve
// " followed by the JSON result, or "reject " followed by the error. set_up_with moves a database
// client into the app's managed state and has to run before the first invoke_json. One test puts a
// started database on an empty temporary folder behind that client, the other a channel whose
// receiving end is gone.
class SearchCommandsTest : public zarp::testing::TempDirTest {
 protected:
  // Sets the harness up with `client` as the managed search client.
  void set_up_with(resource_db::Client client) {
    ASSERT_TRUE(harness_
                    .setup([&client](shell::Application& app) -> Result<void, std::string> {
                      app.managed().manage(State::create());
                      app.managed().manage(std::move(client));
                      return {};
                    })
                    .ok());
  }
  testing::Harness harness_;
};

TEST_F(SearchCommandsTest, ArgumentsAreRefusedBeforeTheSearchAndAFreshDatabaseAnswersEmptyRecords) {
  resource_db::ResourceDbOptions options;
  options.data_folder = dir_ / "data";
  // No daemon: ports on which nothing listens, and a short wait for the
  // fill's answer.
  options.daemon.endpoint = "tcp://127.0.0.1:" + std::to_string(zarp::testing::LoopbackListener().port());
  options.daemon.recv_timeout = 200;
  // The listener is a temporary that dies at the end of the statement, so only its port number is
  // kept.
  options.updates_endpoint = "tcp://127.0.0.1:" + std::to_string(zarp::testing::LoopbackListener().port());
  auto client = resource_db::start_resource_db(options);
  ASSERT_TRUE(client);
  set_up_with(std::move(client).value());

  struct Case {
    const char* command;
    const char* args;
    std::string expected;  // the whole answer, or a part of a rejection
  };
  // With both arguments wrong, as in {"query":3,"project":5}, the rejection has to name `query`.
  // Quotes, a backslash, OR and * in a query must give empty lists, not an error, and so must an
  // empty query.
  const Case cases[] = {
      {"search_project", R"({"query":"x","project":null})", "`project`"},
      {"search_project", R"({"query":"x","project":5})", "`project`"},
      {"search_project", R"({})", "`query`"},
      {"search_project_assets", R"({"query":3,"project":5})", "`query`"},
      {"search_project", R"({"query":"it's \\ \"x\" OR *","project":"/nowhere"})",
       R"(resolve {"containers":[],"assets":[],"container_scores":[],"asset_scores":[]})"},
      {"search_project", R"({"query":"","project":"/nowhere/"})",
       R"(resolve {"containers":[],"assets":[],"container_scores":[],"asset_scores":[]})"},
      {"search_project_assets", R"({"query":"x","project":"/nowhere"})", R"(resolve {"assets":[],"scores":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = harness_.invoke_json(c.command, c.args);
    // The prefix of the expected text picks the check: a "resolve" case must match in full, while
    // a rejection only has to contain the argument's name.
    if (c.expected.starts_with("resolve")) {
      EXPECT_EQ(answer, c.expected);
    } else {
      EXPECT_TRUE(answer.starts_with("reject ")) << answer;
      EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    }
  }
}

TEST_F(SearchCommandsTest, ADatabaseThatCannotAnswerRejectsWithUnavailable) {
  // The inner block moves the receiver into a local that is destroyed at its brace; left in
  // `gone`, it would live until the test ends.
  auto [commands, gone] = platform::channel<resource_db::ServerCommand>();
  { auto dropped = std::move(gone); }
  set_up_with(resource_db::Client(std::move(commands)));
  for (const char* command : {"search_project", "search_project_assets"}) {
    EXPECT_EQ(harness_.invoke_json(command, R"({"query":"x","project":"/p"})"),
              R"(reject "search database unavailable")");
  }
}

}  // namespace
}  // namespace zarp::desktop
