/*
 * Sends commands to the desktop application as a name plus arguments and checks the exact answer
 * text, the values the handler received, and the thread and order in which things ran. Most tests
 * build a Harness, put probe handlers into its table, run the set-up that places the managed
 * values, and then invoke commands. The probes write to one shared, locked list, which a test
 * empties to compare it with what it expected. Later tests call dispatch_command directly to watch
 * when replies and releases happen. The last ones leave commands aside and check window listeners
 * and the runtime's timer.
 */
#include "desktop/app/src/commands/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "desktop/app/src/commands/reply.h"
#include "desktop/app/tests/shell_harness.h"

namespace zarp::desktop {
namespace {

using commands::cmd::Client;
using testing::Harness;
namespace cmd = commands::cmd;

// A well-formed UUID in lower case. The handlers receive it parsed into a ResourceId and write it
// back with to_string, so the expected texts can reuse this same string.
const std::string kUser = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// Probe handlers that write what they received into `seen`.
struct Probes {
  // Guards `seen`. Handlers run on the "main" loop, on workers and on the blocking pool, while the
  // test reads from its own thread.
  std::mutex mutex;
  std::vector<std::string> seen;
  void note(std::string s) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(s));
  }
  // Hands over the notes and leaves the list empty in one locked step, so that each table case
  // compares its own notes and none from the case before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

// Replaces the handlers in the harness's table with ones that record their arguments. The lambdas
// keep a reference to `probes`, so it must stay alive for as long as a command can still run.
void install_probes(Harness& h, Probes& probes) {
  auto& t = h.handlers();
  // Handlers that need the application copy this pointer. Capturing the local by reference would
  // leave them with a dangling reference once this function returns, whereas `probes` is itself a
  // reference to an object of the caller.
  shell::Application* app = &h.app();
  // The parameter order matters to the table below: with both keys missing, the error names
  // `user`, the first parameter, and not `path`.
  t.set<cmd::CreateProject>([&](const ResourceId& user, const std::filesystem::path& path) {
    probes.note("create_project " + to_string(user) + " " + path.string());
    return shell::resolve_null();
  });
  t.set<cmd::RegisterUser>([&](const std::string& email, const std::optional<std::string>& name) {
    probes.note("register_user " + email + " " + name.value_or("<none>"));
    return shell::resolve_null();
  });
  // Without parameters there is nothing to extract, which is why the table can send this command
  // raw bytes or the number 17 and still expect it to resolve.
  t.set<cmd::Logout>([&] {
    probes.note("logout");
    return shell::resolve_null();
  });
  t.set<cmd::ContainerRename>([&](Client&, const ResourceId&, const std::filesystem::path& c, const std::string& n) {
    probes.note("container_rename " + c.string() + " " + n);
    return shell::resolve_null();
  });
  t.set<cmd::ContainerRenameBulk>(
      [&](Client&, const ResourceId&, const std::vector<std::filesystem::path>& cs, const std::string& n) {
        probes.note("container_rename_bulk " + std::to_string(cs.size()) + " " + n);
        return shell::resolve_null();
      });
  // Compares addresses, not contents: the note says "managed db" only if the handler was given the
  // very object the application manages, so a copy would show up as "other db".
  t.set<cmd::UserProjects>([&probes, app](Client& db, const ResourceId& user) {
    bool managed = &db == app->managed().try_get<Client>();
    probes.note(std::string("user_projects ") + (managed ? "managed db " : "other db ") + to_string(user));
    return shell::resolve_null();
  });
  t.set<cmd::CancelAnalysis>([&probes, app](AnalyzerActionHolder& action) {
    bool managed = &action == app->managed().try_get<AnalyzerActionHolder>();
    probes.note(std::string("cancel_analysis ") + (managed ? "managed action" : "other action"));
    return shell::resolve_null();
  });
  // Needs a managed State, which makes it the command to use for checking what happens before and
  // after the set-up.
  t.set<cmd::ActiveUser>([&](State& state, Client&) {
    probes.note(std::string("active_user ") + (state.active_user() ? "user" : "no user"));
    return shell::resolve_null();
  });
  // Sends two messages over the channel before it replies. The test later reads them back by the
  // channel's id, so both their text and their order are checked.
  t.set<cmd::TriggerAnalysis>([&](Client&, State&, AnalyzerActionHolder&, const shell::FrontEndChannel& rx,
                                  const ResourceId&, const std::filesystem::path& root, DisableAnalysisAfter,
                                  shell::Application&) {
    (void)rx.send(R"({"Progress":{"completed":0,"remaining":1}})");
    (void)rx.send(R"({"Done":[]})");
    probes.note("trigger_analysis " + std::to_string(rx.id()) + " " + root.string());
    return shell::resolve_null();
  });
  // Gives its reply as JSON text that is already written, so "[1]" must come out unchanged as
  // "resolve [1]".
  t.set<cmd::FileSize>([&](const std::vector<std::filesystem::path>& paths) {
    probes.note("file_size " + std::to_string(paths.size()));
    return shell::CommandReply(std::string("[1]"));
  });
  // Opening a dialog blocks its thread, so this handler records where it ran. The pool is
  // recognised by the prefix of the thread's name; renaming those threads would turn the note into
  // "another thread".
  t.set<cmd::PickFileWithLocation>([&](shell::Application& a, const std::string& title, const std::filesystem::path& dir) {
    auto picked = a.dialogs().pick_file(title, dir);
    bool blocking_pool = platform::current_thread_name().starts_with("zarp blocking");
    probes.note(std::string("pick_file_with_location on ") + (blocking_pool ? "the blocking pool" : "another thread"));
    return commands::resolve_with(picked);
  });
  // The return type has to be spelled out: a body that only throws would otherwise be deduced to
  // return void, which is no reply.
  t.set<cmd::ProjectSettings>([&](const std::filesystem::path&) -> shell::CommandReply {
    throw BrokenInvariant("assertion failed: left == right");
  });
  // Echoes its argument, so a path that can be received but not written back as JSON fails in the
  // reply and not in the extraction.
  t.set<cmd::DeleteProject>(
      [&](shell::Application&, const std::filesystem::path& p) { return commands::resolve_with(p); });
  // Every command has its handler now: a slot of a fresh table stands for one
  // that none fills.
  t.set<cmd::KillAnalysis>(std::remove_reference_t<decltype(t)>().get<cmd::KillAnalysis>());
}

TEST(CommandDispatch, RoutingAndExtraction) {
  Harness h;
  Probes probes;
  install_probes(h, probes);
  // The probes go in first and the set-up follows. Without it there would be no State, and the
  // active_user case would be rejected.
  ASSERT_TRUE(h.setup().ok());

  // An unknown name of considerable length. The assertion pins that length, so an edit to the text
  // cannot quietly change which length the case tries.
  const std::string name44 = "container_analysis_associations_update_bulkx";
  ASSERT_EQ(name44.size(), 44u);
  // One invocation and its outcome. An empty `seen` states that no probe wrote a note, which for a
  // rejected argument means that the handler was not entered.
  struct Case {
    std::string name;
    std::string args;  // JSON text, or "raw:" and the bytes
    std::string answer;
    std::vector<std::string> seen;  // what the probes received
    std::string window = "main";
  };
  // Opens a quote that it does not close: each case appends the rest of the message and the
  // closing quote.
  const std::string invalid = "reject \"invalid args ";
  // The first names differ from real ones by case, a trailing space, an extra letter or a missing
  // one. "login " keeps its space in the message, hence the two spaces before "not found". Further
  // down, the cases pair arguments that fit with ones of a wrong type. In the trigger_analysis
  // case with "Never", `rx` is taken and the later `disableAnalysisAfter` fails, so the command is
  // rejected without its handler running. target_os has no probe and answers for itself, with a
  // text that holds on Linux.
  for (const Case& c : std::vector<Case>{
           {"Login", "{}", R"(reject "command Login not found")", {}},
           {"login ", "{}", R"(reject "command login  not found")", {}},
           {"container_renamex", "{}", R"(reject "command container_renamex not found")", {}},
           {"logi", "{}", R"(reject "command logi not found")", {}},
           {name44, "{}", "reject \"command " + name44 + " not found\"", {}},
           {"container_rename", R"({"project":")" + kUser + R"(","container":"/a","name":"b"})", "resolve null",
            {"container_rename /a b"}},
           {"container_rename_bulk", R"({"project":")" + kUser + R"(","containers":["/a","/c"],"name":"b"})",
            "resolve null", {"container_rename_bulk 2 b"}},
           // The first parameter that cannot be taken is the one reported.
           {"create_project", "{}",
            invalid + "`user` for command `create_project`: command create_project missing required key user\"",
            {}},
           {"create_project", R"({"user":")" + kUser + R"(","path":"/p q"})", "resolve null",
            {"create_project " + kUser + " /p q"}},
           {"create_project", R"({"user":"not a uuid","path":"/p"})",
            invalid + "`user` for command `create_project`: UUID parsing failed: invalid character: expected an "
                      "optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1\"",
            {}},
           {"create_project", R"({"user":")" + kUser + R"(","path":7})",
            invalid + "`path` for command `create_project`: invalid type: integer `7`, expected path string\"", {}},
           {"create_project", "[]",
            invalid + "`user` for command `create_project`: invalid type: sequence, expected a map\"", {}},
           {"create_project", "raw:\x01\x02",
            invalid + "`user` for command `create_project`: the arguments are raw bytes, not a JSON object\"", {}},
           {"register_user", R"({"email":"a@b.c"})", "resolve null", {"register_user a@b.c <none>"}},
           {"register_user", R"({"email":"a@b.c","name":null})", "resolve null", {"register_user a@b.c <none>"}},
           {"register_user", R"({"email":"a@b.c","name":"Ann"})", "resolve null", {"register_user a@b.c Ann"}},
           {"register_user", R"({"email":"a@b.c","name":5})",
            invalid + "`name` for command `register_user`: invalid type: integer `5`, expected a string\"", {}},
           {"logout", "raw:\xff not json", "resolve null", {"logout"}},
           {"logout", "17", "resolve null", {"logout"}},
           // Keys of managed values in the arguments change nothing.
           {"user_projects",
            R"({"user":")" + kUser + R"(","db":1,"state":{},"action":"Kill","analyzerAction":"Cancel","app":[]})",
            "resolve null", {"user_projects managed db " + kUser}},
           {"cancel_analysis", R"({"action":"Kill","db":null,"app":3})", "resolve null", {"cancel_analysis managed action"}},
           {"active_user", R"({"state":{"user":null}})", "resolve null", {"active_user no user"}},
           {"trigger_analysis", R"({"rx":{"channel":3},"project":")" + kUser + R"(","root":"/","disableAnalysisAfter":"Success"})",
            "resolve null", {"trigger_analysis 3 /"}},
           {"trigger_analysis", R"({"rx":"3","project":")" + kUser + R"(","root":"/","disableAnalysisAfter":"Success"})",
            invalid + "`rx` for command `trigger_analysis`: invalid type: string \\\"3\\\", expected a channel "
                      "reference\"",
            {}},
           {"trigger_analysis", R"({"rx":{"channel":4},"project":")" + kUser + R"(","root":"/","disableAnalysisAfter":"Never"})",
            invalid + "`disableAnalysisAfter` for command `trigger_analysis`: unknown variant `Never`, expected one "
                      "of `False`, `SuccessNoFlags`, `Success`, `True`\"",
            {}},
           {"file_size", R"({"paths":["/a","/b"]})", "resolve [1]", {"file_size 2"}},
           {"file_size", R"({"paths":"/a"})",
            invalid + "`paths` for command `file_size`: invalid type: string \\\"/a\\\", expected a sequence\"", {}},
           {"pick_file_with_location", R"({"title":"T","dir":"/d"})", "resolve null",
            {"pick_file_with_location on the blocking pool"}},
           // Refused before dispatch: other windows and every plugin command.
           {"logout", "{}", R"(reject "Command logout not allowed by ACL")", {}, "settings"},
           {"plugin:store|get", "{}", R"(reject "Command plugin:store|get not allowed by ACL")", {}},
           // A handler that breaks an invariant answers with the report; a
           // slot without a handler with "not yet implemented".
           {"project_settings", R"({"project":"/p"})", R"(reject "assertion failed: left == right")", {}},
           {"kill_analysis", "{}", R"(reject "not yet implemented")", {}},
           {"target_os", "raw:", R"(resolve "linux")", {}},
           // A reply whose value cannot be written rejects with the writer's text.
           {"delete_project", "{\"project\":\"/ok\"}", R"(resolve "/ok")", {}},
       }) {
    // Strips the four characters of "raw:" and passes the rest as bytes, so "raw:" alone stands
    // for an empty body. Other texts must be valid JSON, since value() is taken without a check.
    shell::InvocationArgs args = c.args.starts_with("raw:") ? shell::InvocationArgs(shell::RawBody{c.args.substr(4)})
                                                            : shell::InvocationArgs(json::parse(c.args).value());
    EXPECT_EQ(h.invoke(c.name, std::move(args), c.window), c.answer) << c.name << " " << c.args;
    // A probe writes its note before it returns its reply, so the note is already there when
    // invoke() has given the answer. Taking the list also clears it for the next case.
    EXPECT_EQ(probes.take(), c.seen) << c.name << " " << c.args;
  }
  // These come from the one trigger_analysis case that was accepted, with {"channel":3}. They must
  // be in the order in which the handler sent them.
  EXPECT_EQ(h.channel(3),
            (std::vector<std::string>{R"({"Progress":{"completed":0,"remaining":1}})", R"({"Done":[]})"}));
  // The call that named channel 4 was rejected for a later argument, so its handler sent nothing.
  EXPECT_TRUE(h.channel(4).empty());

  // The byte 0xFF occurs in no valid UTF-8 text, so the path is placed straight into a JSON value
  // without going through the parser. The handler receives it, and the failure comes when its
  // reply is written.
  shell::InvocationArgs bad_path = json::Value(json::Object{{"project", json::Value(std::string("/\xff"))}});
  EXPECT_EQ(h.invoke("delete_project", std::move(bad_path)), R"(reject "path contains invalid UTF-8 characters")");
}

TEST(CommandDispatch, ManagedValuesAndTheirAbsence) {
  Harness h;
  Probes probes;
  install_probes(h, probes);
  // Before the set-up there is no State to draw.
  EXPECT_EQ(h.invoke_json("active_user", "{}"),
            R"(reject "state not managed for field `state` on command `active_user`")");
  // The set-up places the State, after which the same call with the same arguments resolves.
  ASSERT_TRUE(h.setup().ok());
  EXPECT_EQ(h.invoke_json("active_user", "{}"), "resolve null");

  // try_get gives a null pointer for a type that is not managed, so this is asserted before the
  // pointer is followed.
  auto* pending = h.app().managed().try_get<AnalyzerActionHolder>();
  ASSERT_NE(pending, nullptr);
  // The first dereference yields the managed holder, the arrow then follows the holder to the
  // pending action. Right after the set-up no action is waiting.
  EXPECT_FALSE((*pending)->action.has_value());
  try {
    // There is one managed value per type. manage() throws on a second one, so the line after it
    // is reached only if the duplicate was accepted.
    h.app().managed().manage(State::create());
    ADD_FAILURE() << "a second State was placed";
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(e.report(), "state for type 'zarp::desktop::State' is already being managed");
  }
  // try_manage() tells of a taken type by returning false, where manage() throws.
  EXPECT_FALSE(h.app().managed().try_manage(daemon_client::Client()));
}

TEST(CommandDispatch, SetupFailureAndBrokenHook) {
  Harness failing;
  // An error returned by the hook must come out of setup() word for word.
  EXPECT_EQ(failing.setup([](shell::Application&) -> Result<void, std::string> {
                      return Err{std::string("could not connect to project daemon")};
                    }).error(),
            "could not connect to project daemon");
  Harness broken;
  // Here the hook returns no error itself. It places a value of a type that the set-up places as
  // well, and the broken invariant must come back as an error of setup(), not as an exception.
  EXPECT_EQ(broken.setup([](shell::Application& app) -> Result<void, std::string> {
                      app.managed().manage(std::make_shared<PendingAnalyzerAction>());
                      return {};
                    }).error(),
            "state for type 'std::shared_ptr<zarp::desktop::PendingAnalyzerAction>' is already being managed");
}

// A synchronous command has answered when dispatch_command returns; a task
// command returns before its arguments are looked at, and answers from the
// task.
TEST(CommandDispatch, SyncAnswersBeforeReturnTaskAfter) {
  // With a single worker, one held task is enough to keep every other task waiting, which the
  // middle of this test relies on.
  Harness h(shell::RuntimeOptions{.workers = 1, .blocking = 1});
  Probes probes;
  install_probes(h, probes);
  ASSERT_TRUE(h.setup().ok());

  std::vector<std::string> answers;
  std::mutex mutex;
  // Builds an invocation whose reply stores its text in `answers`. The reply may be called on a
  // worker, so it takes the lock; `answers` and `mutex` are captured by reference and must outlive
  // the invocation.
  auto invocation = [&](std::string name, std::string args) {
    shell::Invocation inv;
    inv.name = std::move(name);
    inv.arguments = json::parse(args).value();
    inv.reply = shell::Reply([&](shell::CommandReply r) {
      std::lock_guard lock(mutex);
      answers.push_back(testing::answer_text(r));
    });
    return inv;
  };
  // Returns a copy made under the lock, so that the comparison does not read the vector while a
  // worker appends to it.
  auto taken = [&] {
    std::lock_guard lock(mutex);
    return answers;
  };

  // No wait_idle() stands between this call and the check, so the answer must have been given
  // inside dispatch_command.
  EXPECT_TRUE(commands::dispatch_command(h.app(), invocation("logout", "{}")));
  EXPECT_EQ(taken(), std::vector<std::string>{"resolve null"});

  std::latch release(1);
  std::atomic<bool> worker_held = false;
  // Occupies the only worker until the latch opens. The loop below waits for the flag, so that the
  // worker is known to be inside this task before the next command is sent.
  h.app().runtime().spawn([&] {
    worker_held = true;
    release.wait();
  });
  while (!worker_held) std::this_thread::yield();
  // The result is true although `paths` has the wrong type: it says that the name was found, not
  // that the command will succeed.
  EXPECT_TRUE(commands::dispatch_command(h.app(), invocation("file_size", R"({"paths":5})")));
  EXPECT_EQ(taken().size(), 1u);  // the bad argument is not yet seen
  // Frees the worker; once the runtime is idle the file_size task has run, and its rejection is
  // the second answer.
  release.count_down();
  h.app().runtime().wait_idle();
  ASSERT_EQ(taken().size(), 2u);
  EXPECT_EQ(taken()[1],
            "reject \"invalid args `paths` for command `file_size`: invalid type: integer `5`, expected a sequence\"");

  // std::move is only a cast, so looking at `unknown` afterwards is meaningful here: for an
  // unknown name dispatch_command must return false and leave the name and the unanswered reply in
  // place.
  shell::Invocation unknown = invocation("nope!", "{}");
  EXPECT_FALSE(commands::dispatch_command(h.app(), std::move(unknown)));
  EXPECT_EQ(unknown.name, "nope!");  // left to the caller to reject
  EXPECT_FALSE(unknown.reply.answered());
}

// Every command is found at its own position, however many names share its
// length, and a name that differs from one by a byte is no command.
TEST(CommandDispatch, FindsEveryNameAndOnlyThose) {
  // Goes from position to name and back. Two commands with the same name, or a lookup that
  // confuses names of equal length, would return another position for at least one of them.
  for (size_t i = 0; i < commands::AllCommands::size; ++i) {
    std::string_view name = commands::command_name(i);
    EXPECT_EQ(commands::find_command(name), i) << name;
  }
  // Holds the empty name, names one character short or long, one in the wrong case and some of
  // very different length or sorting position. "logout" followed by a zero byte is built with an
  // explicit length of 7; a comparison that stopped at the zero would take it for the real
  // command.
  const std::string near_misses[] = {
      "", "a", "login_", "logi", "Login", "user_count ", "container_renam", "container_rename_bulkk",
      "search_project_asset", "zzzz_after_every_name", std::string("logout\0", 7), std::string(200, 'x')};
  for (const auto& name : near_misses) EXPECT_EQ(commands::find_command(name), std::nullopt) << name;
}

// What a front door hangs on an invocation's release runs once the command
// has answered and let go of everything it took: at once for a synchronous
// command, after the task, and after the work on the pool for blocking work.
TEST(CommandDispatch, ReleaseEndsAfterTheCommandsWork) {
  Harness h;
  Probes probes;
  install_probes(h, probes);
  ASSERT_TRUE(h.setup().ok());
  struct Case {
    std::string name;
    std::string args;
    std::string seen;
  };
  // One case for each way of running: a synchronous command, a task, and work on the blocking
  // pool. All three must give the same sequence of notes.
  for (const Case& c : std::vector<Case>{
           {"container_rename_bulk", R"({"project":")" + kUser + R"(","containers":["/a"],"name":"b"})",
            "container_rename_bulk 1 b"},
           {"file_size", R"({"paths":["/a","/b"]})", "file_size 2"},
           {"pick_file_with_location", R"({"title":"t","dir":"/d"})", "pick_file_with_location on the blocking pool"},
       }) {
    {
      // The caller owns a synchronous command's invocation, as the shell's
      // "main" loop does.
      shell::Invocation inv;
      inv.name = c.name;
      inv.arguments = json::parse(c.args).value();
      inv.reply = shell::Reply([&](shell::CommandReply) { probes.note("reply"); });
      // A shared_ptr made from a null pointer and a deleter still owns something: the deleter runs
      // when the last copy goes. That makes it a marker for the moment the invocation is let go.
      inv.release = std::shared_ptr<void>(nullptr, [&](void*) { probes.note("released"); });
      ASSERT_TRUE(commands::dispatch_command(h.app(), std::move(inv))) << c.name;
    }
    // Stands after the block, so `inv` is already gone. Tasks and pool work may still hold what
    // they took, and the notes are complete only when the runtime is idle.
    h.app().runtime().wait_idle();
    // The order is part of the check: first the handler's own note, then the reply, and the
    // release last.
    EXPECT_EQ(probes.take(), (std::vector<std::string>{c.seen, "reply", "released"})) << c.name;
  }
}

// Synchronous commands run on the "main" loop one at a time, in arrival
// order, each to its end; a task does not hold the loop.
TEST(CommandDispatch, SyncCommandsRunInOrderOnMain) {
  Harness h;
  std::vector<std::string> order;
  std::mutex mutex;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  // A count other than zero on entry means that another login is still inside the handler. "first"
  // sleeps 30 ms and the others 1 ms, so if they ran side by side the later ones would finish
  // first and `order` would show it.
  h.handlers().set<cmd::Login>([&](const std::string& email) {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(email == "first" ? 30 : 1));
    {
      std::lock_guard lock(mutex);
      order.push_back(email + " on " + platform::current_thread_name());
    }
    running.fetch_sub(1);
    return shell::resolve_null();
  });
  std::latch task_may_end(1);
  // Holds its thread until the latch opens. If file_size ran on the "main" loop, the logins behind
  // it would not be answered and the test would hang.
  h.handlers().set<cmd::FileSize>([&](const std::vector<std::filesystem::path>&) {
    task_may_end.wait();
    return shell::resolve_null();
  });
  ASSERT_TRUE(h.setup().ok());
  // send() returns a future, so the task can stay unfinished while the logins are sent after it.
  auto task = h.send("file_size", json::parse(R"({"paths":[]})").value());
  std::vector<std::future<std::string>> answers;
  for (std::string email : {"first", "second", "third"})
    answers.push_back(h.send("login", json::Value(json::Object{{"email", json::Value(email)}})));
  // All three logins must answer while the task is still held; the latch is opened only after this
  // loop.
  for (auto& a : answers) EXPECT_EQ(a.get(), "resolve null");
  task_may_end.count_down();
  EXPECT_EQ(task.get(), "resolve null");
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(order, (std::vector<std::string>{"first on main", "second on main", "third on main"}));
}

}  // namespace
}  // namespace zarp::desktop

namespace zarp::desktop {
namespace {

// The program's own listeners of a window hear the events emitted to that
// window, and only those; the front door still gets every emission. The
// set-up's listener of "fs-updates" on "main" lets its payloads go.
TEST(CommandDispatch, TheProgramsListenersOfAWindowHearWhatIsEmittedToIt) {
  Harness h;
  std::vector<std::string> heard;
  // The listener appends to `heard` without a lock, and the test reads it right after emitting, so
  // listeners have to run inside emit_to().
  ASSERT_TRUE(h.app().listen_on_window("main", "fs-updates", [&](std::string_view p) { heard.emplace_back(p); }).ok());
  auto other = h.app().listen_on_window("other", "fs-updates", [](std::string_view) {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "the window \"other\" does not exist");
  // setup() is not called in this test, so the listener registered above is the only one counted.
  // The refused registration on "other" must leave no entry behind.
  EXPECT_EQ(h.app().window_listeners("main", "fs-updates"), 1u);
  EXPECT_EQ(h.app().window_listeners("other", "fs-updates"), 0u);

  // Of the three emissions only the first matches the listener in both window and event: the
  // second has another event, the third another window label as well. All three still count in
  // events().
  EXPECT_TRUE(h.app().emitter().emit_to("main", "fs-updates", "[1]").ok());
  EXPECT_TRUE(h.app().emitter().emit_to("main", "zarp:user", "[2]").ok());
  EXPECT_TRUE(h.app().emitter().emit_to(kUpdatesLabel, "zarp:user", "[3]").ok());
  EXPECT_EQ(heard, std::vector<std::string>{"[1]"});
  EXPECT_EQ(h.events().size(), 3u);
}

// A task that waits between turns sleeps on the timer: it is posted to the
// workers once its delay has passed, in order of due time; wait_idle waits
// for it, and a runtime that goes drops what is not yet due, unrun.
TEST(ShellRuntime, TimerPostsWhenDueAndDropsWhatIsLeft) {
  using std::chrono::milliseconds;
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> ran;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration late{};
  // Declared outside the block so that it outlives the runtime and can tell whether the dropped
  // task's captures were freed.
  std::weak_ptr<int> watch;
  {
    shell::Runtime runtime;
    auto note = [&](int n) {
      std::lock_guard lock(mutex);
      ran.emplace_back(n, platform::current_thread_name());
      if (n == 2) late = std::chrono::steady_clock::now() - start;
    };
    // The later task is posted first. Finding 1 before 2 in `ran` therefore shows that the due
    // time decides, not the order of posting.
    runtime.spawn_after(milliseconds(150), [&] { note(2); });
    runtime.spawn_after(milliseconds(20), [&] { note(1); });
    // Neither task needs to be due yet at this point; wait_idle() must count sleeping tasks too,
    // or the size check below would find fewer than two.
    runtime.wait_idle();
    EXPECT_EQ(ran.size(), 2u);

    auto held = std::make_shared<int>(0);
    watch = held;
    // The task holds its own copy of the pointer. Once the local one is reset, the object lives
    // only through the waiting task, so the weak pointer shows whether the runtime still keeps it.
    runtime.spawn_after(std::chrono::seconds(30), [&, held] { note(3); });
    held.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  // Still two entries: the third task was destroyed together with the runtime and did not run.
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].first, 1);
  EXPECT_EQ(ran[1].first, 2);
  EXPECT_TRUE(ran[1].second.starts_with("zarp worker")) << ran[1].second;
  EXPECT_GE(late, milliseconds(150));
  // Far below the 30 seconds of the third task, so the runtime's destructor cannot have waited for
  // it to become due.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zarp::desktop
