/*
 * Checks the order in which a TreeRunner starts analyses, how failures and stops spread through a
 * tree, and what a handle reports afterwards. The order test is a table: each case is run to its
 * end, and its constraints are then checked against the sequence numbers that RecordingHooks gave
 * the hook calls. The control tests keep the handle themselves and stop the run from a hook or
 * from the test thread. Hooks run on the runner's threads, so those that need the handle get it
 * through a HandleSlot.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/tests/runner_test_support.h"
#include "platform/src/process.h"
#include "platform/src/thread.h"

namespace zarp::runner {
namespace {

using namespace testing;

const ProcessCommand kOk = command("true");
const ProcessCommand kSlow = command("sleep", {"0.3"});
// An absolute path that does not exist makes the start itself fail, while `false` starts and then
// exits with a nonzero code. The runner treats the two differently: only the first is an error of
// the run.
const ProcessCommand kMissing = command("/nonexistent/zarp-test-program");
const ProcessCommand kFails = command("false");

// Every container's parent, by name.
void parents_of(const NodeSpec& spec, std::map<std::string, std::string>& parents) {
  // The root gets no entry, which is what ends the upward walk in is_ancestor. Names have to be
  // unique within a tree, or a later container would replace the parent of an earlier one.
  for (const NodeSpec& c : spec.children) {
    parents[c.name] = spec.name;
    parents_of(c, parents);
  }
}
void associations_of(const NodeSpec& spec, std::vector<std::pair<std::string, AnalysisAssociation>>& out) {
  // A container's own associations come before those of its children, the same pre-order in which
  // tree_of lays out its entries.
  for (const AnalysisAssociation& a : spec.analyses) out.emplace_back(spec.name, a);
  for (const NodeSpec& c : spec.children) associations_of(c, out);
}

// One tree and what its run must show. The checks key start and end times by analysis name alone,
// so an analysis may appear on only one container of a case.
struct OrderCase {
  const char* what;
  NodeSpec root;
  std::map<std::string, ProcessCommand> commands;  // by analysis name; the rest run `true`
  unsigned threads = 4;
  bool continue_after_failure = true;
  std::set<std::string> never_start;  // analyses that stay Pending
  std::vector<std::string> errors;    // the start failures, in the result's order
  std::vector<std::string> parallel;  // started before any of them ended
  bool one_at_a_time = false;         // no two processes overlap
};

TEST(RunnerOrder, TreesRunChildrenFirstAndGroupsInOrder) {
  const ProcessCommand nap = command("sleep", {"0.05"});
  // In the first case A's groups run as a2 (-1), a4 (0), then a1 and a3 together (3), all after c1
  // in the child C and before r1 in the root. In the second, "ok" shares the group of "bad" and
  // still runs, whereas "late" and the root's r1 stay Pending and B's sub-tree is untouched.
  std::vector<OrderCase> cases = {
      {.what = "children before parents, groups from the lowest priority, a group in parallel",
       .root = {"R",
                {runs("r1")},
                {{"A", {runs("a1", 3), runs("a2", -1), runs("a3", 3), runs("a4", 0)}, {{"C", {runs("c1")}, {}}}},
                 {"B", {runs("b1")}, {}}}},
       .commands = {{"a1", kSlow}, {"a3", kSlow}},
       .parallel = {"a1", "a3"}},
      {.what = "a start failure stops its container and its ancestors, not a sibling sub-tree",
       .root = {"R",
                {runs("r1")},
                {{"A", {runs("bad", 0), runs("ok", 0), runs("late", 1)}, {}},
                 {"B", {runs("b1")}, {{"D", {runs("d1")}, {}}}}}},
       .commands = {{"bad", kMissing}, {"b1", kSlow}},
       .never_start = {"r1", "late"},
       .errors = {"bad"}},
      {.what = "errors of sibling sub-trees in the order of the children",
       .root = {"R", {runs("r1")}, {{"A", {runs("a0", 0), runs("x1", 1)}, {}}, {"B", {runs("x2")}, {}}}},
       .commands = {{"a0", kSlow}, {"x1", kMissing}, {"x2", kMissing}},
       .never_start = {"r1"},
       .errors = {"x1", "x2"}},
      {.what = "a failure the hooks do not tolerate starts nothing further, and is no error",
       .root = {"R", {runs("f", 0), runs("g", 1)}, {}},
       .commands = {{"f", kFails}},
       .continue_after_failure = false,
       .never_start = {"g"}},
      {.what = "an association not run automatically is asked for and has no entry",
       .root = {"R", {runs("manual", 0, false), runs("r1")}, {}}},
      {.what = "one thread runs one analysis at a time",
       .root = {"R", {runs("r1"), runs("r2")}, {{"A", {runs("a1"), runs("a2")}, {}}, {"B", {runs("b1"), runs("b2")}, {}}}},
       .commands = {{"r1", nap}, {"a1", nap}, {"b1", nap}},
       .threads = 1,
       .one_at_a_time = true},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto hooks = std::make_shared<RecordingHooks>();
    hooks->continue_answer = c.continue_after_failure;
    std::vector<std::pair<std::string, AnalysisAssociation>> associations;
    associations_of(c.root, associations);
    // Each analysis first gets a command that succeeds; the case's own commands then replace some
    // of these, so this order of the two loops matters.
    for (const auto& [container, a] : associations) hooks->commands[a.analysis] = kOk;
    for (const auto& [name, cmd] : c.commands) hooks->commands[id_of(name)] = cmd;
    Ran ran = run_to_end(hooks, c.root, c.threads);

    // Every analysis asked for once, in id order; entries in tree order.
    std::vector<ResourceId> ids;
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::pair<std::string, int32_t>> where;  // analysis: container, priority
    for (const auto& [container, a] : associations) {
      ids.push_back(a.analysis);
      // An association without autorun is still asked for, so its id stays in `ids`, but it must
      // have no entry in the states.
      if (a.autorun) entries.emplace_back(container, name_of(a.analysis));
      where[name_of(a.analysis)] = {container, a.priority};
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Sorting and removing duplicates gives the expected requests: one per analysis, in id order,
    // whatever the shape of the tree.
    EXPECT_EQ(hooks->asked(), ids);
    ASSERT_EQ(ran.states.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& [container, analysis] = entries[i];
      EXPECT_EQ(ran.states[i].container, id_of(container));
      EXPECT_EQ(ran.states[i].analysis, id_of(analysis));
      bool starts = !c.never_start.contains(analysis);
      // A failed start counts as complete too. What sets it apart is the missing output, checked
      // below.
      EXPECT_EQ(ran.states[i].status.is_complete(), starts) << analysis;
      bool failed_start = std::find(c.errors.begin(), c.errors.end(), analysis) != c.errors.end();
      if (starts) {
        EXPECT_EQ(std::get<AnalysisStatus::Complete>(ran.states[i].status.value).output.has_value(), !failed_start)
            << analysis;
      }
    }

    // The result: the start failures, in order.
    if (c.errors.empty()) {
      EXPECT_TRUE(ran.result.ok());
    } else {
      ASSERT_FALSE(ran.result.ok());
      // The order follows the tree, not time: in the third case x2 fails while a0 still sleeps for
      // 0.3 s, yet x1, which starts only after a0, is listed first.
      const auto& failures = std::get<RunError::Evaluation>(std::get<RunError>(ran.result.error()).value).value;
      ASSERT_EQ(failures.size(), c.errors.size());
      for (size_t i = 0; i < failures.size(); ++i) {
        const auto& e = std::get<AnalysisError::Command>(failures[i].value);
        EXPECT_EQ(e.analysis, id_of(c.errors[i]));
        EXPECT_EQ(e.err.kind, ErrorKind::NotFound);
      }
    }

    // Start (flags removed) and end (outputs registered) of each analysis.
    std::map<std::string, int64_t> start, end;
    for (const Call& call : hooks->calls()) {
      EXPECT_EQ(call.thread, "zarp runner thread");
      std::string name = name_of(call.target.analysis);
      if (call.hook == "flags") start[name] = call.seq;
      if (call.hook == "outputs") end[name] = call.seq;
    }
    // Analyses are fetched on a thread of their own, apart from the pool threads that call the
    // other hooks.
    EXPECT_EQ(hooks->analysis_threads(), std::set<std::string>{"zarp analyzer"});
    std::map<std::string, std::string> parents;
    parents_of(c.root, parents);
    // Both names are taken by value because the walk overwrites `of` with its parent until it
    // meets `up` or reaches the root.
    auto is_ancestor = [&](std::string up, std::string of) {
      while (parents.contains(of))
        if ((of = parents[of]) == up) return true;
      return false;
    };
    // For each x that ended and each y that started, x must end first if y's container lies above
    // x's, whatever their priorities, or if both share a container and x has the lower priority.
    // Sibling sub-trees and equal priorities set no order.
    for (const auto& [x, x_end] : end)
      for (const auto& [y, y_start] : start) {
        const auto& [cx, px] = where[x];
        const auto& [cy, py] = where[y];
        if (is_ancestor(cy, cx) || (cx == cy && px < py)) {
          EXPECT_LT(x_end, y_start) << x << " before " << y;
        }
        // With one thread, whichever of two analyses started first must also have ended before the
        // other started.
        if (c.one_at_a_time && x != y && start[x] < y_start) {
          EXPECT_LT(x_end, y_start) << x << " alone";
        }
      }
    // Each one starting before any of them ends means that all of them overlapped at some moment.
    // The 0.3 s sleeps leave room for that.
    for (const std::string& x : c.parallel)
      for (const std::string& y : c.parallel) EXPECT_LT(start[x], end[y]) << x << " with " << y;
  }
}

TEST(RunnerOrder, AnAnalysisThatCannotBeHadStopsTheRunBeforeAnything) {
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->commands[id_of("c")] = kOk;
  hooks->load_errors[id_of("b")] = "gone b";
  hooks->load_errors[id_of("a")] = "gone a";
  // The root asks for c and b and its child for a and b, so b is wanted twice, and the child's c
  // is not run automatically. That leaves four entries but three distinct requests.
  NodeSpec root{"R", {runs("c"), runs("b")}, {{"A", {runs("a"), runs("b"), runs("c", 0, false)}, {}}}};
  Ran ran = run_to_end(hooks, root, 2);
  ASSERT_FALSE(ran.result.ok());
  // Both load errors are reported, once each and in id order, although the tree names b before a.
  EXPECT_EQ(std::get<RunError>(ran.result.error()),
            (RunError{RunError::LoadAnalyses{{{id_of("a"), "gone a"}, {id_of("b"), "gone b"}}}}));
  EXPECT_EQ(hooks->asked(), (std::vector<ResourceId>{id_of("a"), id_of("b"), id_of("c")}));
  EXPECT_EQ(ran.states.size(), 4u);
  for (const AnalysisState& s : ran.states) EXPECT_EQ(s.status, AnalysisStatus::pending());
  EXPECT_TRUE(hooks->calls().empty());
}

TEST(RunnerStart, AStartOutsideTheTreeOrAThreadThatCannotStartIsAnError) {
  auto hooks = std::make_shared<RecordingHooks>();
  auto runner = TreeRunner::create(hooks, 1).value();
  // An unknown start is refused by run() itself, before any analysis is asked for.
  auto missing = runner.run(kProject, tree_of({"R", {runs("r1")}, {}}), id_of("nowhere"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::get<StartNotFound>(missing.error()).start, id_of("nowhere"));
  EXPECT_TRUE(hooks->asked().empty());

  // The pool already exists here, so the failing start is that of a thread which run() needs for
  // itself. The failure comes back as an error value with no handle.
  platform::fail_thread_starts_for_tests(1);
  auto no_thread = runner.run(kProject, tree_of({"R", {runs("r1")}, {}}), id_of("R"));
  ASSERT_FALSE(no_thread.ok());
  EXPECT_EQ(std::get<platform::OsError>(no_thread.error()).code, EAGAIN);
  platform::fail_thread_starts_for_tests(1);
  // One thread of three that cannot start is enough to make create fail as a whole.
  EXPECT_FALSE(TreeRunner::create(hooks, 3).ok());
  platform::fail_thread_starts_for_tests(0);

  // hardware_concurrency may return 0 when the number is unknown, so the default must still come
  // to at least one thread.
  EXPECT_EQ(TreeRunner::create(hooks, std::nullopt).value().threads(),
            std::max(1U, std::thread::hardware_concurrency()));
  EXPECT_EQ(TreeRunner::create(hooks, 3).value().threads(), 3u);
}

// The handle of the run in progress, for hooks that act on it.
struct HandleSlot {
  // A hook can fire on a pool thread before run() has returned to the test, so get() spins until
  // the test has stored the pointer. The handle it points to must stay in place until the run is
  // over.
  std::atomic<RunnerHandle*> handle{nullptr};
  RunnerHandle& get() {
    while (!handle.load()) std::this_thread::yield();
    return *handle.load();
  }
};

TEST(RunnerControl, ACancelLetsTheRunningAnalysisFinishAndStartsNothingNew) {
  auto hooks = std::make_shared<RecordingHooks>();
  for (const char* a : {"s1", "s2", "s3", "c1"}) hooks->commands[id_of(a)] = command("sleep", {"0.1"});
  HandleSlot slot;
  // The stop arrives after the analysis was picked but before its process starts; such an analysis
  // counts as running and still goes to its end.
  hooks->on_remove_flags = [&](const RunTarget&) {
    slot.get().cancel();
    slot.get().kill();  // refused: the first stop holds
    EXPECT_EQ(slot.get().state(), RunState::Canceled);
  };
  auto runner = TreeRunner::create(hooks, 1).value();
  auto handle = runner.run(kProject, tree_of({"R", {runs("s1"), runs("s2"), runs("s3", 1)}, {}}), id_of("R")).value();
  slot.handle = &handle;
  ASSERT_TRUE(wait_complete(handle));
  EXPECT_TRUE(handle.join().ok());
  // Stopping a run that is over must change nothing.
  handle.cancel();
  handle.kill();
  EXPECT_TRUE(handle.is_complete());

  // The one analysis that started ran to its end and was reported.
  std::vector<AnalysisState> states = handle.results();
  int complete = 0;
  for (const AnalysisState& s : states) {
    if (!s.status.is_complete()) {
      EXPECT_EQ(s.status, AnalysisStatus::pending());
      continue;
    }
    ++complete;
    // s1 and s2 share the lowest priority, so either may be the one that ran; s3 belongs to a
    // later group and cannot be.
    EXPECT_NE(s.analysis, id_of("s3"));
    EXPECT_EQ(std::get<AnalysisStatus::Complete>(s.status.value).output->status.code, 0);
  }
  EXPECT_EQ(complete, 1);
  std::vector<std::string> hooks_called;
  for (const Call& c : hooks->calls()) hooks_called.push_back(c.hook);
  EXPECT_EQ(hooks_called, (std::vector<std::string>{"flags", "outputs", "succeeded"}));
}

// Whether `pid` ends within `bound`.
bool becomes_gone(pid_t pid, std::chrono::milliseconds bound = zarp::testing::kPatience) {
  return zarp::testing::wait_until([&] { return platform::process_has_ended(pid); }, bound);
}

TEST(RunnerControl, AKillEndsTheAnalysisAndWhatItStarted) {
  struct Case {
    const char* what;
    const char* before;      // Python run before the analysis starts its child
    bool child_in_group;     // its child stays in the analysis's group
  };
  for (const Case& c : std::vector<Case>{
           {"in the group it was started in", "", true},
           // Into the group of the runner's own process: no longer reached
           // through its group, only by its pid.
           {"after it left its group", "os.setpgid(0, os.getpgid(os.getppid()))\n", false},
       }) {
    SCOPED_TRACE(c.what);
    auto dir = std::filesystem::temp_directory_path() / ("zarp-runner-kill-" + std::to_string(::getpid()));
    // Both cases use the same directory, as its name holds only the process id. A pids file left
    // behind would make the wait below end too early and supply old pids.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string pids = (dir / "pids").string();
    auto hooks = std::make_shared<RecordingHooks>();
    // The pids are written under another name and then renamed, so the test sees either no file or
    // a complete one.
    hooks->commands[id_of("k")] = python(std::string("import os, subprocess, sys, time\n") + c.before +
                                         "p = subprocess.Popen(['sleep', '30'])\n"
                                         "open(sys.argv[1] + '.new', 'w').write(f'{os.getpid()} {p.pid}')\n"
                                         "os.rename(sys.argv[1] + '.new', sys.argv[1])\n"
                                         "time.sleep(30)\n");
    // Arguments after the -c code reach Python as sys.argv[1] onwards.
    hooks->commands[id_of("k")].args.push_back(pids);
    hooks->commands[id_of("later")] = kOk;
    auto runner = TreeRunner::create(hooks, 2).value();
    auto handle = runner.run(kProject, tree_of({"R", {runs("k"), runs("later", 1)}, {}}), id_of("R")).value();
    // Also ends when the run does, so a Python that fails early shows up in the next assertion
    // instead of using up the whole wait.
    zarp::testing::wait_until([&] { return std::filesystem::exists(pids) || handle.is_complete(); });
    pid_t child = 0, grandchild = 0;
    std::ifstream(pids) >> child >> grandchild;
    // The pid stays 0 if the file could not be read. Stopping here matters because kill with pid 0
    // signals the caller's whole process group, which is the test itself.
    ASSERT_GT(grandchild, 0);
    handle.kill();
    // Gone at once, not when its 30 s sleep ends.
    EXPECT_TRUE(becomes_gone(child, std::chrono::seconds(20)));
    // In the second case Python moves into the test's own group before it starts sleep, which
    // inherits that group. The kill does not reach sleep there, so the test ends it itself.
    if (c.child_in_group) {
      EXPECT_TRUE(becomes_gone(grandchild));
    } else {
      ::kill(grandchild, SIGKILL);
    }
    ASSERT_TRUE(wait_complete(handle));
    EXPECT_TRUE(handle.join().ok());
    EXPECT_EQ(*status_of(handle.results(), "R", "k"), AnalysisStatus::killed());
    EXPECT_EQ(*status_of(handle.results(), "R", "later"), AnalysisStatus::pending());
    // No outcome hook for a killed analysis.
    EXPECT_EQ(hooks->calls().size(), 1u);
    std::filesystem::remove_all(dir);
  }
}

TEST(RunnerControl, AFailureJustAfterAKillLeavesTheRunKilled) {
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->commands[id_of("long")] = command("sleep", {"20"});
  // The short sleep gives "long" time to start on the other thread, so that a process is there to
  // be killed when the failure hook runs.
  hooks->commands[id_of("fails")] = python("import sys, time; time.sleep(0.2); sys.exit(3)");
  hooks->continue_answer = false;
  HandleSlot slot;
  // The hook kills the run and then answers that it must not continue, so two reasons to stop
  // meet. The kill came first and holds: "long" ends as killed, while "fails", which had already
  // exited, keeps its code 3.
  hooks->on_failure = [&](const RunTarget&) { slot.get().kill(); };
  auto runner = TreeRunner::create(hooks, 2).value();
  auto handle = runner.run(kProject, tree_of({"R", {runs("long"), runs("fails")}, {}}), id_of("R")).value();
  slot.handle = &handle;
  ASSERT_TRUE(wait_complete(handle));
  EXPECT_TRUE(handle.join().ok());
  EXPECT_EQ(*status_of(handle.results(), "R", "long"), AnalysisStatus::killed());
  EXPECT_EQ(std::get<AnalysisStatus::Complete>(status_of(handle.results(), "R", "fails")->value).output->status.code,
            3);
}

TEST(RunnerControl, ABrokenInvariantInAPoolJobStillEndsTheRunComplete) {
  struct Case {
    const char* what;
    // Whether the hook breaks while the runner holds the lock on the statuses. If so, results()
    // throws afterwards instead of returning states that may be half updated; if not, the entry is
    // still readable and Pending.
    bool under_status_lock;
  };
  for (const Case& c : {Case{"before the process", false}, Case{"in an outcome hook", true}}) {
    SCOPED_TRACE(c.what);
    auto hooks = std::make_shared<RecordingHooks>();
    hooks->commands[id_of("r1")] = kOk;
    auto broken = [](const RunTarget&) { assertion_failed("hook"); };
    (c.under_status_lock ? hooks->on_outputs : hooks->on_remove_flags) = broken;
    auto runner = TreeRunner::create(hooks, 2).value();
    auto handle = runner.run(kProject, tree_of({"R", {}, {{"A", {runs("r1")}, {}}}}), id_of("R")).value();
    // The broken job must still be counted as finished, or this wait would run out. The failure
    // then comes out of join() as a BrokenRun with the assertion's text.
    ASSERT_TRUE(wait_complete(handle));
    auto result = handle.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(std::get<BrokenRun>(result.error()).report, "assertion failed: hook");
    if (c.under_status_lock)
      EXPECT_THROW((void)handle.results(), BrokenInvariant);
    else
      EXPECT_EQ(*status_of(handle.results(), "A", "r1"), AnalysisStatus::pending());
  }
}

}  // namespace
}  // namespace zarp::runner
