// The runner, its handle, and the run's walk over the container tree.
#include "core/src/runner/runner.h"

#include <algorithm>
#include <thread>

#include "core/src/runner/run_context.h"
#include "platform/src/task_pool.h"

namespace zarp::runner {

namespace detail {
namespace {

using Errors = std::vector<AnalysisError>;

// Declared ahead because it and run_children call each other, one level of the tree per round.
Errors run_container_node(const RunContext& context, const ContainerNode& node, const AnalysisMap& analyses);

// The child sub-trees in parallel; their errors in the order of the list.
Errors run_children(const RunContext& context, const std::vector<NodeRef>& children, const AnalysisMap& analyses) {
  // Each task writes only its own slot, so no lock is needed, and the order of the errors does not
  // depend on which child ends first.
  std::vector<Errors> found(children.size());
  platform::TaskGroup group(*context.pool);
  for (size_t i = 0; i < children.size(); ++i)
    group.run([&, i] {
      // A sub-tree whose task starts after a stop is skipped and leaves its slot empty, which
      // counts as no error.
      if (is_stop(context.shared->control.read())) return;
      found[i] = run_container_node(context, *children[i], analyses);
    });
  // The tasks refer to locals of this function, so it must not return before they have ended.
  group.wait();
  Errors errors;
  for (Errors& e : found) std::move(e.begin(), e.end(), std::back_inserter(errors));
  return errors;
}

// The container's own analyses, group by group.
Errors run_container_analyses(const RunContext& context, const ContainerNode& node, const AnalysisMap& analyses) {
  // The map's ascending keys give the order of the groups: priorities 2, 0, 0 make a group 0 of
  // two members, then a group 2 of one.
  std::map<int32_t, std::vector<const AnalysisAssociation*>> groups;
  for (const AnalysisAssociation& a : node.analyses) groups[a.priority].push_back(&a);
  // Looked up once, for the first group that has something to run, and reused for the later ones.
  std::optional<std::filesystem::path> path;
  for (const auto& [priority, members] : groups) {
    // An empty result loses nothing, as a group with errors would already have returned them.
    if (is_stop(context.shared->control.read())) return {};
    std::vector<const RunnableAnalysis*> runnable;
    for (const AnalysisAssociation* a : members) {
      if (!a->autorun) continue;
      auto it = analyses.find(a->analysis);
      // Holds because run_tree asks for every id named in the sub-tree and starts no walk if one
      // could not be had.
      ZARP_ASSERT(it != analyses.end());
      runnable.push_back(it->second.get());
    }
    if (runnable.empty()) continue;
    if (!path) path = context.tree.path(&node);
    ZARP_ASSERT(path.has_value());
    std::vector<std::optional<AnalysisError>> found(runnable.size());
    platform::TaskGroup group(*context.pool);
    for (size_t i = 0; i < runnable.size(); ++i)
      group.run([&, i] { found[i] = run_analysis(context, node.rid, *path, *runnable[i]); });
    group.wait();
    Errors errors;
    for (auto& e : found)
      if (e) errors.push_back(std::move(*e));
    // The whole group has finished by now; later groups are not started, so their entries stay
    // Pending.
    if (!errors.empty()) return errors;
  }
  return {};
}

// Works from the leaves up. Errors from the children are handed up before this container's own
// analyses are reached, so each ancestor stops in the same way.
Errors run_container_node(const RunContext& context, const ContainerNode& node, const AnalysisMap& analyses) {
  const std::vector<NodeRef>* children = context.tree.children(&node);
  ZARP_ASSERT(children != nullptr);
  if (!children->empty()) {
    Errors errors = run_children(context, *children, analyses);
    if (!errors.empty()) return errors;
  }
  return run_container_analyses(context, node, analyses);
}

Result<void, RunError> run_tree(const RunContext& context) {
  std::vector<ResourceId> ids;
  // Collects associations without regard to autorun, so an analysis that cannot be loaded fails
  // the run even if nothing would have run it.
  for (const NodeRef& n : context.tree.descendants(context.start.get()))
    for (const AnalysisAssociation& a : n->analyses) ids.push_back(a.analysis);
  // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  AnalysisMap analyses;
  std::vector<AnalysisLoadFailure> failures;
  for (const ResourceId& id : ids) {
    auto got = context.hooks->get_analysis(context.project, id);
    if (got)
      analyses.emplace(id, std::move(got).value());
    else
      failures.emplace_back(id, std::move(got).error());
  }
  // Tested after the loop, so the error names every analysis that could not be loaded, not just
  // the first.
  if (!failures.empty()) return Err{RunError{RunError::LoadAnalyses{std::move(failures)}}};

  Errors errors;
  platform::TaskGroup group(*context.pool);
  // The walk itself runs as a pool task, while the run thread only waits. errors is written by
  // that task and read once the wait is over.
  group.run([&] { errors = run_container_node(context, *context.start, analyses); });
  group.wait_outside();
  if (!errors.empty()) return Err{RunError{RunError::Evaluation{std::move(errors)}}};
  return {};
}

// Marks the run Complete on every way out of the run thread.
struct CompleteOnExit {
  Control& control;
  ~CompleteOnExit() { control.complete(); }
};

}  // namespace
}  // namespace detail

// ------------------------------------------------------------------ handle

RunnerHandle::RunnerHandle(RunnerHandle&&) noexcept = default;
RunnerHandle& RunnerHandle::operator=(RunnerHandle&&) noexcept = default;
RunnerHandle::~RunnerHandle() = default;

RunState RunnerHandle::state() const { return shared_->control.read(); }
bool RunnerHandle::is_complete() const { return state() == RunState::Complete; }
void RunnerHandle::cancel() { shared_->control.stop_if_running(RunState::Canceled); }
void RunnerHandle::kill() { shared_->control.stop_if_running(RunState::Killed); }

// The lambda returns by value, so the list is copied while the lock is held and the caller can
// read it freely afterwards.
std::vector<AnalysisState> RunnerHandle::results() const {
  return shared_->statuses.with([](std::vector<AnalysisState>& states) { return states; });
}

// The report is looked at first, because a run thread ended by an exception never stored a result.
// Without a report the result has been set, which the assertion relies on.
Result<void, RunFailure> RunnerHandle::join() {
  std::optional<std::string> report = thread_.join();
  if (report) return Err{RunFailure{BrokenRun{*report}}};
  ZARP_ASSERT(shared_->result.has_value());
  if (!*shared_->result) return Err{RunFailure{shared_->result->error()}};
  return {};
}

// ------------------------------------------------------------------ runner

Result<TreeRunner, platform::OsError> TreeRunner::create(std::shared_ptr<RunnerHooks> hooks,
                                                         std::optional<uint64_t> max_tasks) {
  // The cap is applied in 64 bits, before the cast: 4294967296 becomes 65536, where a bare cast to
  // a 32-bit unsigned would give 0. hardware_concurrency may return 0 when the count is unknown,
  // hence the floor of 1.
  unsigned threads = max_tasks && *max_tasks > 0
                         ? static_cast<unsigned>(std::min<uint64_t>(*max_tasks, 1U << 16))
                         : std::max(1U, std::thread::hardware_concurrency());
  auto pool = platform::TaskPool::start(threads, "zarp runner thread");
  if (!pool) return Err{pool.error()};
  TreeRunner runner;
  runner.hooks_ = std::move(hooks);
  runner.pool_ = std::move(pool).value();
  return runner;
}

unsigned TreeRunner::threads() const { return pool_->workers(); }

Result<RunnerHandle, RunStartError> TreeRunner::run(const ResourceId& project, Tree tree,
                                                    const ResourceId& start) const {
  // Both this lookup and the status list below need the tree, so they come before it is moved into
  // the context.
  NodeRef start_node = tree.find(start);
  if (!start_node) return Err{RunStartError{StartNotFound{start}}};

  std::vector<AnalysisState> states;
  for (const NodeRef& n : tree.descendants(start_node.get()))
    for (const AnalysisAssociation& a : n->analyses)
      if (a.autorun) states.push_back(AnalysisState{n->rid, a.analysis, AnalysisStatus::pending()});
  // The list is complete before the thread starts, so results() shows every entry as Pending from
  // the first moment.
  auto shared = std::make_shared<detail::RunShared>(std::move(states));

  auto context = std::make_shared<detail::RunContext>(
      detail::RunContext{std::move(tree), std::move(start_node), pool_, hooks_, shared, project});
  auto thread = platform::spawn_thread("zarp analyzer", [context]() mutable {
    // The context goes with the thread: the last release of the pool ends
    // its threads here, never on one of them.
    std::shared_ptr<detail::RunContext> owned = std::move(context);
    // A holder of its own, so that the shared state outlives the context released below.
    std::shared_ptr<detail::RunShared> shared = owned->shared;
    {
      // The inner scope fixes the order: the result is stored, then the run is marked Complete,
      // and only then is the context released.
      detail::CompleteOnExit complete{shared->control};
      shared->result = detail::run_tree(*owned);
    }
    owned.reset();
  });
  if (!thread) return Err{RunStartError{thread.error()}};
  RunnerHandle handle;
  handle.thread_ = std::move(thread).value();
  // The handle shares the control state, statuses and result, not the context, so keeping a handle
  // does not keep the tree or the pool alive.
  handle.shared_ = std::move(shared);
  return handle;
}

}  // namespace zarp::runner
