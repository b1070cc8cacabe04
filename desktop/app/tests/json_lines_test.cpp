/*
 * Feeds request lines to the headless shell's JSON-lines session and compares the exact text that
 * comes back. LinesFixture sends everything into one list: replies, emissions and channel messages
 * go through a shared LineWriter, and the probe handlers add their own notes, so a test can check
 * the order between them. Its run() hands over the input, waits until the replies are out and
 * takes the list, which leaves the fixture empty for the next case. Two tests go below the
 * session, one to the LineWriter with a sink that blocks and one to the RequestLineReader with a
 * temporary file.
 */
#include "desktop/app/src/shell/json_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/tests/shell_harness.h"

namespace zarp::desktop {
namespace {

namespace cmd = commands::cmd;

const std::string kProject = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// A headless shell whose lines are collected, with probe handlers.
struct LinesFixture {
  // Guards `lines`, which the writer's sink and note() both append to while a test may be waiting
  // in run().
  std::mutex mutex;
  std::vector<std::string> lines;
  // Declared before the session and the shell, which both use it, so it is destroyed after them
  // and a late line still finds a live sink.
  shell::LineWriter writer{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }};
  std::unique_ptr<shell::JsonLinesSession> session;
  std::unique_ptr<shell::HeadlessShell> headless;  // stops its runtime before the session goes

  // The handlers are replaced before start() and the state is managed before the session exists,
  // so no request can come in while either is still missing.
  LinesFixture() {
    shell::HeadlessOptions options;
    // The emitter gets the same writer as the session. With separate writers the order of an
    // emission and the reply after it could not be compared.
    options.emitter = std::make_shared<shell::JsonLinesEmitter>(writer);
    options.facilities.store = std::make_shared<testing::MemoryStore>();
    headless = std::make_unique<shell::HeadlessShell>(std::move(options));
    auto& t = headless->app().handlers();
    // A pointer that the login handler can copy: a reference to this local would dangle once the
    // constructor has returned.
    shell::Application* app = &headless->app();
    // The note shows that the handler really ran. A request turned away before its handler gives a
    // rejection without "probe logout".
    t.set<cmd::Logout>([this] {
      note("logout");
      return shell::resolve_null();
    });
    // Emits before it returns, so the event's line must precede the reply. The email is pasted
    // into the JSON unescaped, so a test has to pass one that needs no escaping.
    t.set<cmd::Login>([app](const std::string& email) {
      (void)app->emitter().emit_to(kUpdatesLabel, "zarp:user", R"([{"email":")" + email + R"("}])");
      return shell::CommandReply(std::string("{\n  \"email\": \"" + email + "\"\n}"));
    });
    t.set<cmd::TriggerAnalysis>([](commands::cmd::Client&, State&, AnalyzerActionHolder&,
                                   const shell::FrontEndChannel& rx, const ResourceId&, const std::filesystem::path&,
                                   DisableAnalysisAfter, shell::Application&) {
      // Three numbered messages, 0 to 2, sent before the null reply, so that both a swapped and a
      // lost message show.
      for (int i = 0; i < 3; ++i) (void)rx.send(R"({"Progress":{"completed":)" + std::to_string(i) + "}}");
      return shell::resolve_null();
    });
    // EXPECT, since GoogleTest's fatal assertions cannot be used in a constructor.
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
    // Waits without holding `mutex`: the replies arrive through the sink, which takes that lock,
    // so waiting under it would never end.
    session->wait_for_replies();
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// The writer's end waits for the line being written, within its patience,
// and no line goes out after it.
TEST(JsonLines, TheWritersEndLetsTheLineBeingWrittenFinish) {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, release = false;
  std::vector<std::string> out;
  // The sink stands for a slow output. It reports that it was entered, then stays inside the write
  // until `release`; the wait gives up the mutex meanwhile, so the test can take it.
  shell::LineWriter writer{[&](std::string_view line) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    out.emplace_back(line);
  }};
  std::thread slow([&] { writer.write("the long line"); });
  {
    // Before the sink is entered there is no line being written, and finish() would have nothing
    // to wait for.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(writer.finish(std::chrono::milliseconds(50))) << "a line that does not end holds it up for a while only";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // A finish() that ran out of patience can be called again. The 20 seconds are only an upper
  // bound, as the sink has been released by now.
  EXPECT_TRUE(writer.finish(std::chrono::seconds(20)));
  slow.join();
  // `release` is still true, so the sink would append this line at once if the writer let it
  // through. After the join no other thread touches `out`, which is why it is read without the
  // lock.
  writer.write("after the end");
  EXPECT_EQ(out, std::vector<std::string>{"the long line"});
}

TEST(JsonLines, EachLineKind) {
  LinesFixture f;
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Whole lists are compared, so an extra line fails a case just as a missing one does. Ids come
  // back in the form they were sent, 7 as a number and "a" as a string, and null stands in where
  // none could be read. For `not json` the parser takes the `n` as the start of `null` and stops
  // at the `o`, hence column 2.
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

// A line whose JSON breaks after its id is answered with that id; the id is
// read only from the beginning of the line.
TEST(JsonLines, BrokenLineAnsweredWithItsId) {
  LinesFixture f;
  struct Case {
    std::string in;
    std::string id;
  };
  // The id is given back as JSON, whatever its type, even `{"n":[1]}`. It must be a complete
  // member of the outermost object: the 5 inside "args", the 1 inside an array and the unfinished
  // `[1,` all give null. In the fourth case the object itself is complete and only the braces
  // after it break the line.
  for (const Case& c : std::vector<Case>{
           {R"({"id":12,"cmd":"logout",)", "12"},
           {R"({"id":"a b","cmd":"logout","args":{"x":[1,2}})", R"("a b")"},
           {R"({"cmd":"logout","window":"main","id":{"n":[1]},"args":)", R"({"n":[1]})"},
           {R"( {"id":13,"cmd":"logout"}}})", "13"},
           {R"({"cmd":"logout","args":{"id":5},)", "null"},
           {R"({"cmd":"logout", "id")", "null"},
           {R"({"id":[1,)", "null"},
           {R"([{"id":1}, )", "null"},
       }) {
    auto out = f.run({c.in});
    ASSERT_EQ(out.size(), 1u) << c.in;
    // Only the beginning is compared, because the parser's message after it differs from case to
    // case.
    EXPECT_TRUE(out[0].starts_with(R"({"id":)" + c.id + R"(,"reject":"not a request: )")) << c.in << "\n" << out[0];
  }
}

// A wrong-typed argument's rejection shows only the first 100 bytes of the
// value (whole characters), with the value's size.
TEST(JsonLines, WrongTypedArgumentIsCut) {
  LinesFixture f;
  // The two bytes of the next character are bytes 100 and 101, so a cut at 100 would split it and
  // the text shown ends after 99. The size reported is that of the whole value: 99 + 2 + 1048576 =
  // 1048677 bytes.
  const std::string shown(99, 'a');
  // The character that would straddle byte 100 is left out whole.
  const std::string value = shown + "\u00e9" + std::string(size_t{1} << 20, 'b');  // over kTrimAfterLine: answered on the release
  auto out = f.run({R"({"id":1,"cmd":"app_settings_update","args":{"update":")" + value + R"("}})"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"id":1,"reject":"invalid args `update` for command `app_settings_update`: invalid type: string \")" +
                        shown + R"(\"... (the first 99 of )" + std::to_string(value.size()) +
                        R"( bytes), expected struct Settings"})");
  // A short value is shown whole, as before.
  out = f.run({R"({"id":2,"cmd":"app_settings_update","args":{"update":"short"}})"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"id":2,"reject":"invalid args `update` for command `app_settings_update`: invalid type: string \"short\", expected struct Settings"})");
}

// Lines from a file descriptor, each cut off at the limit: a longer one is
// reported with its first bytes, and reading goes on after it.
TEST(JsonLines, RequestLinesOverTheLimit) {
  constexpr size_t kLimit = 100;
  // Long enough to pass both limits used below, 100 and 100,000, with its id at the very
  // beginning, where the kept bytes still hold it.
  const std::string huge = R"({"id":"big","cmd":"login","args":{"email":")" + std::string(200'000, 'x') + "\"}}";
  // Exactly at the limit, which is still a line; `over`, one byte longer, is not.
  const std::string just = std::string(kLimit, 'j');
  const std::string over = std::string(kLimit + 1, 'o');
  char name[] = "/tmp/zarp-lines-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Ends with an empty line, which must be reported as a line, and with "last", which has no
  // newline and must not be lost at the end of the file.
  const std::string input = "first\n" + huge + "\n" + just + "\n" + over + "\n\nlast";
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The write left the offset at the end of the file, and the reader starts from the current
  // offset.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  shell::RequestLineReader reader(fd, kLimit);
  using Got = shell::RequestLineReader::Got;
  struct Expected {
    Got got;
    std::string line;
  };
  const std::vector<Expected> expected = {
      {Got::Line, "first"},
      {Got::TooLong, huge.substr(0, shell::RequestLineReader::kKeptOfLongLine)},
      {Got::Line, just},
      {Got::TooLong, over.substr(0, std::min(over.size(), shell::RequestLineReader::kKeptOfLongLine))},
      {Got::Line, ""},
      {Got::Line, "last"},
      {Got::End, ""},
  };
  std::string line;
  // One string serves all calls, so the empty text expected for the blank line and at the end also
  // shows that next() clears what the call before left in it.
  for (const Expected& e : expected) {
    EXPECT_EQ(reader.next(line), e.got) << e.line.substr(0, 20);
    EXPECT_EQ(line, e.line);
  }
  // Under a limit that the line passes only after several reads, the head
  // kept is the same, not what had been read by then.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  // With this limit `over`, at 101 bytes, becomes an ordinary line, while `huge` is still too
  // long.
  shell::RequestLineReader later(fd, 100'000);
  const std::vector<Expected> later_expected = {
      {Got::Line, "first"}, {Got::TooLong, huge.substr(0, shell::RequestLineReader::kKeptOfLongLine)},
      {Got::Line, just},    {Got::Line, over},
      {Got::Line, ""},      {Got::Line, "last"},
      {Got::End, ""},
  };
  for (const Expected& e : later_expected) {
    EXPECT_EQ(later.next(line), e.got) << e.line.substr(0, 20);
    EXPECT_EQ(line, e.line);
  }
  close(fd);
  std::remove(name);

  // The answer carries the id read from the kept bytes.
  LinesFixture f;
  // Only the kept bytes are passed on, never the rest of the line. The second head is nothing but
  // opening braces, so no id can be read and the answer carries null.
  f.session->reject_too_long(huge.substr(0, shell::RequestLineReader::kKeptOfLongLine));
  f.session->reject_too_long(std::string(50, '{'));
  f.session->wait_for_replies();
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         R"({"id":"big","reject":"not a request: the line is longer than 67108864 bytes, the most that is read; it was not read"})",
                         R"({"id":null,"reject":"not a request: the line is longer than 67108864 bytes, the most that is read; it was not read"})"}));
}

}  // namespace
}  // namespace zarp::desktop
