/*
 * Runs the application set-up and its update check against in-memory fakes and checks the order of
 * steps and the error handed back. A run is arranged by scripting probe answers, daemon replies
 * and failure switches, then started through `run()` and read from the journal, the placed State
 * and the daemon's request list. The expected order is update check, probe, a launch with further
 * probes if needed, placing the State, listener, search database, main window. The update-check
 * tests call `check_for_updates` directly with a store and updater of their own.
 */
#include "desktop/app/src/setup/setup.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop/app/tests/listener_fixture.h"
#include "desktop/app/tests/setup_fakes.h"

namespace zarp::desktop::setup {
namespace {

using namespace desktop::testing;
using std::chrono::milliseconds;

const std::string kNoUser = R"({"Ok":{"user":null}})";

// One set-up run against fakes: the probe answers as scripted (false once
// the script is used up), every call lands in one journal.
struct SetupRun {
  explicit SetupRun(std::deque<bool> answers) : answers(std::move(answers)) {
    options.endpoint = daemon.rep_endpoint;
    options.recv_timeout = 2000;
    daemon.set_replies({{kQConfig, kNoUser}});
  }

  // The callbacks capture this object by reference and `client` is a local, so the dependencies
  // must not be used after this call returns.
  Result<void, std::string> run() {
    daemon_client::Client client(options);
    SetupDeps deps{
        .store = store,
        .updater = updater,
        .side = side,
        .update = UpdateCheckConfig{"https://updates.test", "key"},
        .probe =
            [&] {
              // Journaled before the script is consulted, so probes past its end count too. That
              // lets the script {false} stand for a daemon that stays silent through 52 probes.
              journal.add("probe");
              if (answers.empty()) return false;
              bool answer = answers.front();
              answers.pop_front();
              return answer;
            },
        .sleep =
            [&](milliseconds pause) {
              journal.add("sleep");
              pauses.push_back(pause);
            },
        .client = client,
        .on_daemon_launched = [&](pid_t pid) { journal.add("launched " + std::to_string(pid)); },
        .place_state =
            [&](State state) {
              journal.add("place");
              placed = state;
            },
        .start_listener =
            [&](State state) -> Result<void, std::string> {
              journal.add("listener");
              // The State must be placed before the listener starts, and both must share one user
              // object; otherwise the listener would change a user that the placed State does not
              // see.
              EXPECT_TRUE(placed && placed->user == state.user);
              if (listener_fails) return Err{std::string("no listener today")};
              return {};
            },
        .start_search_database = nullptr,
        .listen_on_main_window =
            [&]() -> Result<void, std::string> {
              journal.add("window");
              if (no_window) return Err{std::string("the window \"main\" does not exist")};
              return {};
            },
    };
    // Without a search database the callback stays null, and set-up must go from the listener
    // straight to the window instead of calling it.
    if (with_search)
      deps.start_search_database = [&]() -> Result<void, std::string> {
        journal.add("search");
        if (search_fails) return Err{std::string("no search today")};
        return {};
      };
    return setup_app(deps);
  }

  FakeDaemon daemon;
  daemon_client::ClientOptions options;
  // Declared before the updater and the side process, which are built with it: members are
  // destroyed in reverse order, so the journal outlives both.
  Journal journal;
  MemoryStore store;
  ScriptedUpdater updater{&journal};
  ScriptedSideProcess side{journal};
  std::deque<bool> answers;
  std::vector<milliseconds> pauses;
  std::optional<State> placed;
  bool listener_fails = false;
  bool with_search = true;
  bool search_fails = false;
  bool no_window = false;
};

std::string failure_of(const Result<void, std::string>& r) { return r.ok() ? "" : r.error(); }

// The first probe tells whether a daemon is running already, and the program is spawned if it
// fails. After the launch a failed probe is followed by an attempt to reap the child and a pause,
// until a probe succeeds or the limit is reached.
TEST(SetupApp, FindsOrLaunchesTheDaemonThenPlacesTheStateBeforeTheListener) {
  const std::string spawn = "spawn zarp-project-daemon";
  const std::vector<std::string> started = {"place", "listener", "search", "window"};
  auto after_launch = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = {"check", spawn, "launched 4242"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  struct Case {
    std::string name;
    std::deque<bool> answers;
    std::function<void(SetupRun&)> arrange;
    std::string failure;
    std::vector<std::string> milestones;
    // One probe precedes the launch. Five failures and then a success make 1 + 5 = 6 probes; the
    // four failed ones after the launch bring 4 reaps and 4 pauses. A silent daemon gets 1 + 51 =
    // 52 probes and 51 reaps but 50 pauses, as none follows the last probe. When the child ends at
    // the second reap, reaping stops at 2 while probing goes on.
    size_t probes, pauses, reaps;
  };
  const std::deque<bool> at_first = {false, true};
  const std::vector<Case> cases = {
      {"already running", {true}, nullptr, "", {"check", "place", "listener", "search", "window"}, 1, 0, 0},
      {"answers at the first probe after the launch", at_first, nullptr, "", after_launch(started), 2, 0, 0},
      {"answers at the fifth probe", {false, false, false, false, false, true}, nullptr, "", after_launch(started), 6,
       4, 4},
      // The launched one lost the race for the port and ended; another
      // daemon answers later. It is reaped once, never again.
      {"the launched daemon ends while probed",
       {false, false, false, false, true},
       [](SetupRun& r) { r.side.ends_at_reap = 2; },
       "",
       after_launch(started),
       5,
       3,
       2},
      {"never answers", {false}, nullptr, "could not connect to project daemon", after_launch({}), 52, 50, 51},
      {"no such program",
       {false},
       [](SetupRun& r) { r.side.spawned = Err{std::string("failed to create `zarp-project-daemon` binary command")}; },
       "failed to create `zarp-project-daemon` binary command",
       {"check", spawn},
       1,
       0,
       0},
      {"cannot start it",
       {false},
       [](SetupRun& r) { r.side.spawned = Err{std::string("failed to spawn sidecar")}; },
       "failed to spawn sidecar",
       {"check", spawn},
       1,
       0,
       0},
      {"listener fails", {true}, [](SetupRun& r) { r.listener_fails = true; }, "no listener today",
       {"check", "place", "listener"}, 1, 0, 0},
      {"search database fails", {true}, [](SetupRun& r) { r.search_fails = true; }, "no search today",
       {"check", "place", "listener", "search"}, 1, 0, 0},
      {"no search database yet", {true}, [](SetupRun& r) { r.with_search = false; }, "",
       {"check", "place", "listener", "window"}, 1, 0, 0},
      // The listener of "fs-updates" goes on the window "main" last; without
      // that window the set-up fails.
      {"no window main", {true}, [](SetupRun& r) { r.no_window = true; }, "the window \"main\" does not exist",
       {"check", "place", "listener", "search", "window"}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run(c.answers);
    if (c.arrange) c.arrange(run);
    EXPECT_EQ(failure_of(run.run()), c.failure);
    EXPECT_EQ(run.journal.milestones(), c.milestones);
    EXPECT_EQ(run.journal.count("probe"), c.probes);
    EXPECT_EQ(run.journal.count("sleep"), c.pauses);
    EXPECT_EQ(run.journal.count("reap"), c.reaps);
    // Compares with `c.pauses` copies of 100 ms, which fixes both the number of pauses and their
    // length.
    EXPECT_EQ(run.pauses, std::vector<milliseconds>(c.pauses, milliseconds(100)));
    for (pid_t pid : run.side.reaped_pids) EXPECT_EQ(pid, 4242);
    // A reap follows a failed probe after the launch, never anything else.
    const auto& e = run.journal.entries;
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i] == "reap") {
        // Indices 0 to 3 are check, first probe, spawn and launched, and 4 is the first probe
        // after the launch, so the earliest reap stands at 5.
        EXPECT_TRUE(e[i - 1] == "probe" && i > 3) << i;
      }
  }
}

// A configuration that did not load counts as one without a user, and set-up still succeeds. Once
// a user is named, a failed projects request makes set-up fail before a State is placed.
TEST(SetupApp, AskedTheDaemonForTheUserOnlyWhenTheConfigurationNamesOne) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> replies;
    std::string failure_prefix;  // empty: success
    Before user;
    std::vector<std::string> requests;
  };
  const std::string names_u = R"({"Ok":{"user":")" + to_string(kU) + R"("}})";
  const std::vector<Case> cases = {
      {"configuration not loaded", {{kQConfig, R"({"Err":{"Io":"NotFound"}})"}}, "", std::nullopt, {kQConfig}},
      {"no user", {{kQConfig, kNoUser}}, "", std::nullopt, {kQConfig}},
      {"a user with projects",
       {{kQConfig, names_u}, {q_projects(kU), text_of(std::vector<ProjectEntry>{{"/w/a", data_granting(std::nullopt)}})}},
       "",
       UserState{kU, {"/w/a"}},
       {kQConfig, q_projects(kU)}},
      {"the projects request fails",
       {{kQConfig, names_u}},
       "called `Result::unwrap()` on an `Err` value: malformed reply",
       std::nullopt,
       {kQConfig, q_projects(kU)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run({true});
    run.daemon.set_replies(c.replies);
    auto result = run.run();
    EXPECT_EQ(run.daemon.take_requests(), c.requests);
    if (!c.failure_prefix.empty()) {
      // `rfind` with position 0 can match at the start alone and then yields 0, which makes this a
      // starts-with test; the rest of the message is left open.
      EXPECT_EQ(failure_of(result).rfind(c.failure_prefix, 0), 0u) << failure_of(result);
      EXPECT_FALSE(run.placed);
      EXPECT_EQ(run.journal.count("listener"), 0u);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(run.placed);
    // The user is shared with other holders of the State, so its value is read under its mutex.
    std::lock_guard lock(run.placed->user->mutex);
    const auto& user = run.placed->user->value;
    EXPECT_EQ(user ? Before(UserState{user->rid, user->projects->value}) : std::nullopt, c.user);
  }
}

// The updater's exception must come back as the error of set-up instead of escaping. The probe is
// scripted to succeed, so its absence from the journal shows that the check runs first.
TEST(SetupApp, ABrokenUpdateCheckStopsTheStartBeforeAnyProbe) {
  SetupRun run({true});
  run.updater.throws = true;
  EXPECT_EQ(failure_of(run.run()), "assertion failed: the updater is broken");
  EXPECT_EQ(run.journal.entries, std::vector<std::string>{"check"});
}

// An absent entry, an unknown name, a value of another type and an unreadable store all fall back
// to "stable". The unreadable store holds "none" to show that its content does not count then; a
// readable "none" turns the check off.
TEST(UpdateCheck, TheChannelOfTheStoreChoosesTheURL) {
  struct Case {
    std::string name;
    std::optional<json::Value> entry;
    bool unreadable;
    std::optional<std::string> channel;  // nullopt: no request
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, "stable"},
      {"stable", json::Value("stable"), false, "stable"},
      {"debug", json::Value("debug"), false, "debug"},
      {"none", json::Value("none"), false, std::nullopt},
      {"unknown name", json::Value("nightly"), false, "stable"},
      {"not a text", json::Value::boolean(true), false, "stable"},
      {"unreadable store", json::Value("none"), true, "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    if (c.entry) store.entries["update_channel"] = *c.entry;
    store.unreadable = c.unreadable;
    ScriptedUpdater updater;
    check_for_updates(store, updater, UpdateCheckConfig{"https://u.test", "KEY"});
    if (!c.channel) {
      EXPECT_TRUE(updater.checked.empty());
      continue;
    }
    ASSERT_EQ(updater.checked.size(), 1u);
    // The parts in double braces reach the updater unfilled. Set-up's own share is the host in
    // front and the channel at the end, such as `&channel=debug`.
    EXPECT_EQ(updater.checked[0].endpoint,
              "https://u.test/check?system={{target}}&arch={{arch}}&version={{current_version}}&channel=" +
                  *c.channel);
    EXPECT_EQ(updater.checked[0].timeout, milliseconds(10000));
    EXPECT_EQ(updater.checked[0].public_key, "KEY");
    EXPECT_TRUE(updater.downloaded.empty());
  }
}

// A host name whose last label is `invalid`, a top-level domain reserved for names that do not
// resolve, means that no server is set, as does an empty setting. A port or path behind the name
// changes nothing.
TEST(UpdateCheck, ABuildWithoutAnUpdateServerAsksNone) {
  for (const char* host : {"", "https://updates.zarp.invalid", "https://a.invalid:8443/base", "invalid"}) {
    MemoryStore store;
    ScriptedUpdater updater;
    check_for_updates(store, updater, UpdateCheckConfig{host, "KEY"});
    EXPECT_TRUE(updater.checked.empty()) << host;
  }
  // Here `invalid` is the first label or part of the path, so the request goes out. A plain search
  // for the word would suppress it.
  for (const char* host : {"http://127.0.0.1:9", "https://invalid.example.org", "https://u.test/invalid"}) {
    MemoryStore store;
    ScriptedUpdater updater;
    check_for_updates(store, updater, UpdateCheckConfig{host, "KEY"});
    EXPECT_EQ(updater.checked.size(), 1u) << host;
  }
}

TEST(UpdateCheck, AnOfferedUpdateIsDownloadedAndVerifiedButOnlyReported) {
  struct Case {
    Result<uint64_t, std::string> download;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {uint64_t{1234}, "version 2.0.0 is available (1234 bytes downloaded, signature verified)"},
      {Err{std::string("signature does not match")}, "its download failed: signature does not match"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    ScriptedUpdater updater;
    updater.offered = std::optional<shell::AvailableUpdate>(shell::AvailableUpdate{"2.0.0", "https://u.test/z", "sig"});
    updater.download = c.download;
    ::testing::internal::CaptureStderr();
    check_for_updates(store, updater, UpdateCheckConfig{"https://u.test", "KEY"});
    // Fetches the log and gives stderr back, which has to happen before the next case starts a new
    // capture.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(updater.downloaded, std::vector<std::string>{"https://u.test/z"});
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST(UpdateCheck, TheBuildSettingsAreCompiledIn) {
  const UpdateCheckConfig config = build_update_check_config();
  EXPECT_FALSE(config.host.empty());
  // The check appends `/check?...` to the host, so a trailing slash would give `//check`.
  EXPECT_NE(config.host.back(), '/');
  EXPECT_EQ(config.public_key.size(), 152u);
  EXPECT_FALSE(build_program_version().empty());
}

}  // namespace
}  // namespace zarp::desktop::setup
