// Hooks that record what the runner tells them, analyses made of plain
// commands, and trees built from names, for the runner's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/src/runner/runner.h"
#include "platform/src/thread.h"
#include "platform/tests/wait_until.h"

namespace zarp::runner::testing {

// A readable id per name: the same name gives the same id in every test.
inline ResourceId id_of(const std::string& name) {
  ResourceId id;
  for (size_t i = 0; i < name.size() && i < 15; ++i) id.bytes[i] = static_cast<uint8_t>(name[i]);
  id.bytes[15] = static_cast<uint8_t>(name.size());
  return id;
}

// The name of an id_of id.
inline std::string name_of(const ResourceId& id) {
  return std::string(id.bytes.begin(), id.bytes.begin() + std::min<size_t>(id.bytes[15], 15));
}

inline const ResourceId kProject = id_of("project");

// What happened to one analysis on one container, in the order of a
// counter shared by all calls.
struct Call {
  std::string hook;
  RunTarget target;
  int32_t code = 0;
  std::string text;
  std::string thread;
  int64_t seq = 0;
};

class RecordingHooks final : public RunnerHooks {
 public:
  // The command of each analysis, by id; an id without one cannot be had.
  std::map<ResourceId, ProcessCommand> commands;
  std::map<ResourceId, Script> scripts;  // looked up before commands
  std::map<ResourceId, std::string> load_errors;
  bool continue_answer = true;
  // Called from the hook of that name, if set.
  std::function<void(const RunTarget&)> on_remove_flags;
  std::function<void(const RunTarget&)> on_outputs;
  std::function<void(const RunTarget&)> on_failure;

  Result<std::unique_ptr<RunnableAnalysis>, std::string> get_analysis(const ResourceId& project,
                                                                      const ResourceId& analysis) override {
    EXPECT_EQ(project, kProject);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(analysis);
      analysis_threads_.insert(platform::current_thread_name());
    }
    if (auto e = load_errors.find(analysis); e != load_errors.end()) return Err{e->second};
    if (auto s = scripts.find(analysis); s != scripts.end()) return runnable_script(s->second);
    auto c = commands.find(analysis);
    if (c == commands.end()) return Err{std::string("no command")};
    return runnable_command(analysis, c->second);
  }
  bool continue_after_failure(const RunTarget& target, int32_t code, std::string_view text) override {
    record("failure", target, code, std::string(text));
    if (on_failure) on_failure(target);
    return continue_answer;
  }
  void remove_analysis_flags(const RunTarget& target) override {
    record("flags", target);
    if (on_remove_flags) on_remove_flags(target);
  }
  void analysis_succeeded(const RunTarget& target) override { record("succeeded", target); }
  void register_outputs(const RunTarget& target, std::vector<ResourceId> outputs) override {
    EXPECT_TRUE(outputs.empty());
    record("outputs", target);
    if (on_outputs) on_outputs(target);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ResourceId> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::set<std::string> analysis_threads() const {
    std::lock_guard lock(mutex_);
    return analysis_threads_;
  }

 private:
  void record(std::string hook, const RunTarget& target, int32_t code = 0, std::string text = {}) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(hook), target, code, std::move(text), platform::current_thread_name(),
                          static_cast<int64_t>(calls_.size())});
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<ResourceId> asked_;
  std::set<std::string> analysis_threads_;
};

// A container of the tree in the making: its name (its id is id_of(name)),
// its associations and its children.
struct NodeSpec {
  std::string name;
  std::vector<AnalysisAssociation> analyses;
  std::vector<NodeSpec> children;
};

inline AnalysisAssociation runs(const std::string& analysis, int32_t priority = 0, bool autorun = true) {
  return AnalysisAssociation{id_of(analysis), autorun, priority};
}

// The tree of `root`, entries in pre-order.
inline Tree tree_of(const NodeSpec& root) {
  std::vector<TreeEntry> entries;
  std::function<NodeRef(const NodeSpec&)> add = [&](const NodeSpec& spec) {
    auto node = std::make_shared<ContainerNode>();
    node->rid = id_of(spec.name);
    node->properties.name = spec.name;
    node->analyses = spec.analyses;
    size_t at = entries.size();
    entries.push_back(TreeEntry{node, {}});
    std::vector<NodeRef> children;
    for (const NodeSpec& c : spec.children) children.push_back(add(c));
    entries[at].children = std::move(children);
    return node;
  };
  add(root);
  return Tree::create(std::move(entries)).value();
}

inline ProcessCommand command(std::string program, std::vector<std::string> args = {}) {
  return ProcessCommand{std::move(program), std::move(args), {}};
}
inline ProcessCommand python(const std::string& code) { return command("python3", {"-c", code}); }

// Waits for the run to be complete; whether it was.
inline bool wait_complete(const RunnerHandle& handle) {
  return zarp::testing::wait_until([&] { return handle.is_complete(); });
}

// The status of the entry (container, analysis) in `states`.
inline const AnalysisStatus* status_of(const std::vector<AnalysisState>& states, const std::string& container,
                                       const std::string& analysis) {
  for (const AnalysisState& s : states)
    if (s.container == id_of(container) && s.analysis == id_of(analysis)) return &s.status;
  return nullptr;
}

// Runs `root` from `start` with `threads` pool threads to its end.
struct Ran {
  std::vector<AnalysisState> states;
  Result<void, RunFailure> result = {};
};
inline Ran run_to_end(const std::shared_ptr<RecordingHooks>& hooks, const NodeSpec& root, unsigned threads,
                      const std::string& start = "") {
  auto runner = TreeRunner::create(hooks, threads).value();
  auto handle = runner.run(kProject, tree_of(root), id_of(start.empty() ? root.name : start)).value();
  EXPECT_TRUE(wait_complete(handle));
  Ran ran;
  ran.result = handle.join();
  ran.states = handle.results();
  return ran;
}

}  // namespace zarp::runner::testing
