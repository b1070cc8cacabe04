#include "desktop/app/src/shell/json_lines.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/tests/shell_harness.h"

namespace zarp::desktop {
namespace {

namespace cmd = commands::cmd;

const std::string kProject = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// A headless shell whose lines are collected, with probe handlers.
struct LinesFixture {
  std::mutex mutex;
  std::vector<std::string> lines;
  shell::LineWriter writer{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }};
  std::unique_ptr<shell::JsonLinesSession> session;
  std::unique_ptr<shell::HeadlessShell> headless;  // stops its runtime before the session goes

  LinesFixture() {
    shell::HeadlessOptions options;
    options.emitter = std::make_shared<shell::JsonLinesEmitter>(writer);
    options.facilities.store = std::make_shared<testing::MemoryStore>();
    headless = std::make_unique<shell::HeadlessShell>(std::move(options));
    auto& t = headless->app().handlers();
    shell::Application* app = &headless->app();
    t.set<cmd::Logout>([this] {
      note("logout");
      return shell::resolve_null();
    });
    t.set<cmd::Login>([app](const std::string& email) {
      (void)app->emitter().emit_to(kUpdatesLabel, "zarp:user", R"([{"email":")" + email + R"("}])");
      return shell::CommandReply(std::string("{\n  \"email\": \"" + email + "\"\n}"));
    });
    t.set<cmd::TriggerAnalysis>([](commands::cmd::Client&, State&, AnalyzerActionHolder&,
                                   const shell::FrontEndChannel& rx, const ResourceId&, const std::filesystem::path&,
                                   DisableAnalysisAfter, shell::Application&) {
      for (int i = 0; i < 3; ++i) (void)rx.send(R"({"Progress":{"completed":)" + std::to_string(i) + "}}");
      return shell::resolve_null();
    });
    EXPECT_TRUE(headless->shell().start().ok());
    headless->app().managed().manage(State::create());
    session = std::make_unique<shell::JsonLinesSession>(headless->shell(), writer);
  }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    lines.push_back("probe " + s);
  }
  std::vector<std::string> run(const std::vector<std::string>& input) {
    for (const auto& line : input) session->handle_line(line);
    session->wait_for_replies();
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

TEST(JsonLines, EachLineKind) {
  LinesFixture f;
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  for (const Case& c : std::vector<Case>{
           {{R"({"id":7,"cmd":"logout","args":{},"window":"main"})"}, {"probe logout", R"({"id":7,"resolve":null})"}},
           // "window" and "args" may be left out; a raw body reaches logout.
           {{R"({"id":"a","cmd":"logout"})"}, {"probe logout", R"({"id":"a","resolve":null})"}},
           {{R"({"id":1,"cmd":"logout","args":{"raw":"aGk="}})"}, {"probe logout", R"({"id":1,"resolve":null})"}},
           {{R"({"id":2,"cmd":"logout","window":"other"})"},
            {R"({"id":2,"reject":"Command logout not allowed by ACL"})"}},
           {{R"({"id":3,"cmd":"plugin:updater|check"})"},
            {R"({"id":3,"reject":"plugin command not available in this build"})"}},
           {{R"({"id":3,"cmd":"plugin:store|get"})"},
            {R"({"id":3,"reject":"Command plugin:store|get not allowed by ACL"})"}},
           {{R"({"id":5,"cmd":"logout","origin":"https://example.com"})"},
            {R"({"id":5,"reject":"Command logout not allowed by ACL"})"}},
           {{R"({"id":5,"cmd":"logout","origin":"zarp://localhost"})"}, {"probe logout", R"({"id":5,"resolve":null})"}},
           {{R"({"id":4,"cmd":"nope"})"}, {R"({"id":4,"reject":"command nope not found"})"}},
           {{R"({"id":5,"cmd":"create_project","args":{"raw":"AAE="}})"},
            {R"({"id":5,"reject":"invalid args `user` for command `create_project`: the arguments are raw bytes, not a JSON object"})"}},
           // An emission, then the reply written on one line.
           {{R"({"id":6,"cmd":"login","args":{"email":"e@x.y"}})"},
            {R"({"event":"zarp:user","payload":[{"email":"e@x.y"}]})", R"({"id":6,"resolve":{"email":"e@x.y"}})"}},
           // Channel messages in send order, before the reply of their task.
           {{R"({"id":8,"cmd":"trigger_analysis","args":{"rx":{"channel":3},"project":")" + kProject +
             R"(","root":"/","disableAnalysisAfter":"True"}})"},
            {R"({"channel":3,"message":{"Progress":{"completed":0}}})",
             R"({"channel":3,"message":{"Progress":{"completed":1}}})",
             R"({"channel":3,"message":{"Progress":{"completed":2}}})", R"({"id":8,"resolve":null})"}},
           // Lines that are not requests.
           {{"not json"}, {R"({"id":null,"reject":"not a request: expected ident at line 1 column 2"})"}},
           {{"[1]"}, {R"({"id":null,"reject":"not a request: the line is not a JSON object"})"}},
           {{R"({"cmd":"logout"})"}, {R"({"id":null,"reject":"not a request: \"id\" is missing"})"}},
           {{R"({"id":9})"}, {R"({"id":9,"reject":"not a request: \"cmd\" is not a string"})"}},
           {{R"({"id":10,"cmd":"logout","window":1})"},
            {R"({"id":10,"reject":"not a request: \"window\" is not a string"})"}},
           {{R"({"id":10,"cmd":"logout","origin":null})"},
            {R"({"id":10,"reject":"not a request: \"origin\" is not a string"})"}},
           {{R"({"id":11,"cmd":"logout","args":{"raw":"a!"}})"},
            {R"({"id":11,"reject":"not a request: \"raw\" is not base64 text"})"}},
           {{"", "   "}, {}},
       })
    EXPECT_EQ(f.run(c.in), c.out) << c.in.front();
}

}  // namespace
}  // namespace zarp::desktop
