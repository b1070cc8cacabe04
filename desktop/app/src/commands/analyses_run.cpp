#include "desktop/app/src/commands/analyses_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "core/src/project/run_status.h"
#include "desktop/app/src/commands/common.h"
#include "local/runner/src/graph_tree.h"
#include "local/runner/src/local_runner.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/file_locks.h"
#include "local/src/common/layout.h"
#include "local/src/project/container.h"
#include "local/src/project/project_settings_files.h"
#include "local/src/system/user_settings_files.h"
#include "platform/src/error_kind.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using TriggerError = command::project::error::TriggerAnalysis;

constexpr std::chrono::milliseconds kTurn{100};

// Where the containers of a run are found afterwards, for the clearing of
// autorun: the data folder and each container's graph path by id.
struct ClearingPlan {
  fs::path data_folder;
  std::vector<std::pair<ResourceId, fs::path>> containers;
};

// Whether an analysis with this final status loses autorun under `after`
// (SuccessNoFlags is decided by the container's flags instead).
bool qualifies_by_status(DisableAnalysisAfter after, const AnalysisStatus& status) {
  if (after == DisableAnalysisAfter::True) return true;
  const auto* complete = std::get_if<AnalysisStatus::Complete>(&status.value);
  if (!complete || !complete->output) return true;
  return complete->output->status.code == 0;
}

// The analyses that some flag of the container names as its source; none
// when the flags cannot be read.
std::optional<std::set<ResourceId>> flag_sources(const platform::OpenFolder& folder) {
  auto flags = local::load_container_flags(folder);
  if (!flags.ok()) return std::nullopt;
  std::set<ResourceId> sources;
  for (const auto& [path, list] : flags.value())
    for (const Flag& f : list)
      if (f.source) sources.insert(f.source->script);
  return sources;
}

// Sets autorun false on the associations of the qualifying analyses, per
// container of the run, as `after` asks. Reports nothing.
void clear_autorun(const ClearingPlan& plan, const std::vector<AnalysisState>& states, DisableAnalysisAfter after) {
  // The containers in the order of their first record.
  std::vector<ResourceId> order;
  for (const AnalysisState& s : states)
    if (std::find(order.begin(), order.end(), s.container) == order.end()) order.push_back(s.container);

  // The run may have taken long enough for any folder of the tree to be
  // swapped for a link: each container is reached again beneath the data
  // folder without following one, and changed through its folder held open.
  auto data = platform::OpenFolder::open(plan.data_folder);
  if (!data.ok()) return;
  for (const ResourceId& container : order) {
    auto planned = std::find_if(plan.containers.begin(), plan.containers.end(),
                                [&](const auto& entry) { return entry.first == container; });
    if (planned == plan.containers.end()) continue;
    auto folder = local::open_container_folder(data.value(), planned->second);
    if (!folder.ok()) continue;

    std::optional<std::set<ResourceId>> flagged;
    if (after == DisableAnalysisAfter::SuccessNoFlags) {
      flagged = flag_sources(folder.value());
      if (!flagged) continue;
    }
    std::set<ResourceId> qualifying;
    for (const AnalysisState& s : states) {
      if (s.container != container) continue;
      bool yes = flagged ? !flagged->contains(s.analysis) : qualifies_by_status(after, s.status);
      if (yes) qualifying.insert(s.analysis);
    }
    if (qualifying.empty()) continue;

    auto lock = local::lock_project_file(local::container_file_path(folder->shown()));
    auto stored = local::load_container_properties(folder.value());
    if (!stored.ok()) continue;
    StoredProperties record = std::move(stored).value();
    for (AnalysisAssociation& a : record.analyses)
      if (qualifying.contains(a.analysis)) a.autorun = false;
    (void)local::save_container_properties(record, folder.value());
  }
}

// One run's controller. The run counts as going while the controller lives:
// its end (after the last turn, or when the runtime drops a turn not yet
// due) takes the run off the holder's count.
class Controller {
 public:
  Controller(std::optional<ClearingPlan> plan, runner::RunnerHandle handle, shell::FrontEndChannel channel,
             AnalyzerActionHolder actions, DisableAnalysisAfter after, shell::Runtime& runtime)
      : plan_(std::move(plan)),
        handle_(std::move(handle)),
        channel_(std::move(channel)),
        actions_(std::move(actions)),
        after_(after),
        runtime_(runtime) {}
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller() {
    std::lock_guard lock(actions_->mutex);
    if (actions_->runs > 0) --actions_->runs;
    if (actions_->runs == 0) actions_->action.reset();
  }

  static void turn(const std::shared_ptr<Controller>& self) {
    if (self->handle_.is_complete()) {
      self->finish();
      return;
    }
    self->send(zarp::event::analysis::to_message(
        zarp::event::analysis::Update::progress(zarp::event::analysis::progress_of(self->handle_.results()))));
    self->pass_on_request();
    self->runtime_.spawn_after(kTurn, [self] { turn(self); });
  }

 private:
  void finish() {
    std::vector<AnalysisState> states = handle_.results();
    if (plan_) clear_autorun(*plan_, states, after_);
    send(zarp::event::analysis::to_message(zarp::event::analysis::Update::done(std::move(states))));
    // The run thread has marked the run complete and is ending.
    auto ended = handle_.join();
    if (!ended.ok())
      if (const auto* broken = std::get_if<runner::BrokenRun>(&ended.error()))
        platform::log_error("an analysis run broke an invariant: " + broken->report);
  }

  void pass_on_request() {
    std::optional<AnalyzerAction> action;
    {
      std::lock_guard lock(actions_->mutex);
      action.swap(actions_->action);
    }
    if (action == AnalyzerAction::Cancel) handle_.cancel();
    if (action == AnalyzerAction::Kill) handle_.kill();
  }

  void send(const std::string& message) {
    if (channel_gone_) return;
    if (!channel_.send(message).ok()) channel_gone_ = true;
  }

  std::optional<ClearingPlan> plan_;
  runner::RunnerHandle handle_;
  shell::FrontEndChannel channel_;
  AnalyzerActionHolder actions_;
  DisableAnalysisAfter after_;
  shell::Runtime& runtime_;
  bool channel_gone_ = false;
};

TriggerError tree_error(runner::GraphTreeError e) {
  switch (e) {
    case runner::GraphTreeError::InvalidContainer:
      return TriggerError{TriggerError::InvalidContainer{}};
    case runner::GraphTreeError::InvalidTree:
      return TriggerError{TriggerError::InvalidTree{}};
    case runner::GraphTreeError::NoRoot:
      break;
  }
  return TriggerError{TriggerError::NoRoot{}};
}

TriggerError creation_error(runner::LocalRunnerError e) {
  using From = TriggerError::From;
  From from{From::NoAnalysisRoot{}};
  if (e == runner::LocalRunnerError::InvalidAnalysesState) from = From{From::InvalidAnalysesState{}};
  if (e == runner::LocalRunnerError::InvalidPropertiesState) from = From{From::InvalidPropertiesState{}};
  return TriggerError{TriggerError::RunnerCreation{from}};
}

// The settings that reach the run: continue_on_error (the project's over the
// active user's, false without either) and the project's thread count. The
// interpreters of the settings files do not reach it.
std::pair<runner::UserSettings, std::optional<uint64_t>> settings_in_effect(const State& state,
                                                                             const fs::path& project_folder) {
  runner::UserSettings settings;
  {
    std::lock_guard lock(state.user->mutex);
    if (state.user->value) {
      auto user = local::load_runner_settings_for_user(state.user->value->rid);
      if (user.ok()) settings.continue_on_error = user.value().continue_on_error;
    }
  }
  std::optional<uint64_t> threads;
  auto project = local::load_project_runner_settings_file(project_folder);
  if (project.ok()) {
    if (project.value().continue_on_error) settings.continue_on_error = *project.value().continue_on_error;
    if (project.value().max_tasks) threads = project.value().max_tasks->value;
  }
  return {settings, threads};
}

shell::CommandReply trigger_analysis(Client& db, State& state, AnalyzerActionHolder& actions,
                                     shell::FrontEndChannel rx, const ResourceId& project, const fs::path& root,
                                     DisableAnalysisAfter after, shell::Application& app) {
  if (!valid_graph_path(root)) return reject(Refusal::InvalidPath);
  auto resources = db.project.resources(project);
  if (!resources.ok()) return reject(Refusal::DaemonUnavailable);
  if (!resources.value()) return reject(Refusal::ProjectNotFound);
  const auto& [project_folder, data, graph] = *resources.value();
  if (!graph.present) return reject_error(TriggerError{TriggerError::GraphAbsent{}});

  auto tree = runner::build_runner_tree(*graph.present);
  if (!tree.ok()) return reject_error(tree_error(tree.error()));
  runner::NodeRef start = runner::find_graph_path(tree.value(), root);
  if (!start) return reject(Refusal::InvalidPath);

  auto [settings, threads] = settings_in_effect(state, project_folder);
  auto hooks = runner::LocalRunner::create(project_folder, data, &settings);
  if (!hooks.ok()) {
    if (hooks.error() == runner::LocalRunnerError::RootOutsideProject) return reject(Refusal::InvalidPath);
    return reject_error(creation_error(hooks.error()));
  }

  std::optional<ClearingPlan> plan;
  if (after != DisableAnalysisAfter::False) {
    plan.emplace();
    plan->data_folder = hooks.value()->data_root();
    for (const runner::NodeRef& node : tree.value().descendants(start.get()))
      plan->containers.emplace_back(node->rid, tree.value().path(node.get()).value_or("/"));
  }

  auto runner = runner::TreeRunner::create(hooks.value(), threads);
  if (!runner.ok()) return shell::reject_text("could not start the analysis runner: " + describe(runner.error()));
  auto handle = runner.value().run(project, std::move(tree).value(), start->rid);
  if (!handle.ok()) {
    if (const auto* os = std::get_if<platform::OsError>(&handle.error()))
      return shell::reject_text("could not start the analysis run: " + describe(*os));
    throw BrokenInvariant("assertion failed: the run's root is a container of its tree");
  }
  {
    std::lock_guard lock(actions->mutex);
    ++actions->runs;
  }
  auto controller = std::make_shared<Controller>(std::move(plan), std::move(handle).value(), std::move(rx), actions,
                                                 after, app.runtime());
  app.runtime().spawn([controller] { Controller::turn(controller); });
  return shell::resolve_null();
}

// Stores a stop request for the runs going; none going: nothing is stored.
shell::CommandReply request_stop(AnalyzerActionHolder& actions, AnalyzerAction action) {
  std::lock_guard lock(actions->mutex);
  if (actions->runs > 0) actions->action = action;
  return shell::resolve_null();
}

}  // namespace

void register_analysis_run_commands(HandlerTable& table) {
  table.set<cmd::TriggerAnalysis>(&trigger_analysis);
  table.set<cmd::CancelAnalysis>(
      [](AnalyzerActionHolder& actions) { return request_stop(actions, AnalyzerAction::Cancel); });
  table.set<cmd::KillAnalysis>([](AnalyzerActionHolder& actions) { return request_stop(actions, AnalyzerAction::Kill); });
}

}  // namespace zarp::desktop::commands
