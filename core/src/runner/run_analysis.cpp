// One analysis of one container as a child process: its status entry, the
// hooks around it, its environment, and the watch against the run state.
#include <chrono>

#include "core/src/json/error.h"
#include "core/src/json/utf8.h"
#include "core/src/runner/run_context.h"
#include "platform/src/error_kind.h"
#include "platform/src/process.h"

namespace zarp::runner {

// Quotes each part on its own, so an argument with a space stays recognizable as one: program
// python with the argument my file.py gives "python" "my file.py".
std::string command_text(const ProcessCommand& command) {
  std::string text = json::debug_quoted(command.program);
  for (const std::string& a : command.args) text += " " + json::debug_quoted(a);
  return text;
}

ProcessCommand script_command(const Script& script) {
  ProcessCommand command;
  command.program = script.env.cmd;
  command.args.push_back(script.path.string());
  // The path comes first, so the environment's arguments follow the script: cmd python, path s.py
  // and args {-v} run as python s.py -v, which hands -v to the script and not to the interpreter.
  command.args.insert(command.args.end(), script.env.args.begin(), script.env.args.end());
  command.env.assign(script.env.env.begin(), script.env.env.end());
  return command;
}

namespace {

class ScriptAnalysis final : public RunnableAnalysis {
 public:
  explicit ScriptAnalysis(Script script) : script_(std::move(script)) {}
  const ResourceId& analysis_id() const override { return script_.rid; }
  // Builds a fresh command on each call and changes no member, so concurrent calls do not disturb
  // each other.
  Result<ProcessCommand, CommandRefusal> command() const override { return script_command(script_); }

 private:
  Script script_;
};

// Holds a command made beforehand. The id is kept beside it because a ProcessCommand does not say
// which analysis it belongs to.
class CommandAnalysis final : public RunnableAnalysis {
 public:
  CommandAnalysis(ResourceId id, ProcessCommand command) : id_(id), command_(std::move(command)) {}
  const ResourceId& analysis_id() const override { return id_; }
  Result<ProcessCommand, CommandRefusal> command() const override { return command_; }

 private:
  ResourceId id_;
  ProcessCommand command_;
};

}  // namespace

std::unique_ptr<RunnableAnalysis> runnable_script(Script script) {
  return std::make_unique<ScriptAnalysis>(std::move(script));
}

std::unique_ptr<RunnableAnalysis> runnable_command(ResourceId id, ProcessCommand command) {
  return std::make_unique<CommandAnalysis>(id, std::move(command));
}

namespace detail {

namespace {

// Bounds how long a kill can go unnoticed by a running analysis: the watch looks at the run state
// again after at most this time.
constexpr std::chrono::milliseconds kWatchInterval{100};

// Both ids are needed for a match, since one analysis can be associated with several containers.
// The reference points into the guarded list, so it must not be used after the status lock is
// released.
AnalysisState& entry_of(std::vector<AnalysisState>& states, const ResourceId& container, const ResourceId& analysis) {
  for (AnalysisState& s : states)
    if (s.container == container && s.analysis == analysis) return s;
  // TreeRunner::run makes an entry for every autorun association before the run thread starts, and
  // only those analyses are run, so finding none means a broken invariant.
  assertion_failed("status entry of the analysis");
}

// Takes the status lock for this one change. The lock is a plain std::mutex, so this must not be
// called from inside another statuses.with.
void set_status(const RunContext& context, const ResourceId& container, const ResourceId& analysis,
                AnalysisStatus status) {
  context.shared->statuses.with(
      [&](std::vector<AnalysisState>& states) { entry_of(states, container, analysis).status = std::move(status); });
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The process's end when it ended by itself; none when it was killed.
Result<std::optional<platform::ProcessEnd>, AnalysisError> run_command(const RunContext& context,
                                                                       const ProcessCommand& command,
                                                                       const ResourceId& analysis_id,
                                                                       const std::filesystem::path& path,
                                                                       const ResourceId& container) {
  // Set before the process exists, so an analysis whose process cannot be started goes from
  // Running to Complete without output.
  set_status(context, container, analysis_id, AnalysisStatus::running());
  // Shared by the two ways the system can fail here, starting the process and waiting for it; both
  // become a Command error that shows the quoted command.
  auto failure = [&](const platform::OsError& e) {
    return AnalysisError{AnalysisError::Command{context.project, analysis_id, path, command_text(command),
                                                IoErrorKind{error_kind_from_errno(e.code)}}};
  };

  platform::SpawnRequest request;
  request.argv.reserve(command.args.size() + 1);
  request.argv.push_back(command.program);
  request.argv.insert(request.argv.end(), command.args.begin(), command.args.end());
  request.env = command.env;
  // After the command's own, so that these win.
  request.env.emplace_back("ZARP_PROJECT_ID", to_string(context.project));
  // Despite the variable's name, its value is the container's path, not its resource id; the other
  // two variables do carry ids.
  request.env.emplace_back("ZARP_CONTAINER_ID", path.string());
  request.env.emplace_back("ZARP_ANALYSIS_ID", to_string(analysis_id));
  // The program's own input is not the analysis's: in the headless program
  // it carries the front end's requests, which an analysis would swallow.
  request.stdin_null = true;
  // The piped text comes back in the watch outcome and ends up in the Complete status, from which
  // the outcome step takes the standard error for the failure hook.
  request.pipe_output = true;
  request.own_group = true;
  auto child = platform::spawn_process(request);
  if (!child) {
    // The analysis has ended: a caller counting what remains must see it.
    set_status(context, container, analysis_id, AnalysisStatus::complete(std::nullopt));
    return Err{failure(child.error())};
  }

  const Control& control = context.shared->control;
  platform::WatchOutcome outcome = child->watch(
      [&] {
        // StopLooking ends the polling but not the process, so a canceled analysis runs to its own
        // end. A later kill would change nothing, because only a Running state can become Killed.
        switch (control.read()) {
          case RunState::Running:
            return platform::WatchStep::Continue;
          case RunState::Canceled:
            return platform::WatchStep::StopLooking;
          case RunState::Killed:
            return platform::WatchStep::Kill;
          case RunState::Complete:
            break;
        }
        // The run is marked Complete only after every analysis returned.
        throw BrokenInvariant("invalid state");
      },
      kWatchInterval);
  // Tested before the end is read: a killed analysis is no error, and the empty optional tells
  // run_analysis to skip the outcome hooks.
  if (outcome.killed) {
    set_status(context, container, analysis_id, AnalysisStatus::killed());
    return std::optional<platform::ProcessEnd>();
  }
  if (!outcome.end) {
    set_status(context, container, analysis_id, AnalysisStatus::complete(std::nullopt));
    return Err{failure(outcome.end.error())};
  }
  platform::ProcessEnd end = outcome.end.value();
  set_status(context, container, analysis_id,
             AnalysisStatus::complete(ProcessOutput{ExitStatus{end.exit_code}, bytes_of(outcome.standard_output),
                                                    bytes_of(outcome.standard_error)}));
  return std::optional<platform::ProcessEnd>(end);
}

}  // namespace

std::optional<AnalysisError> run_analysis(const RunContext& context, const ResourceId& container,
                                          const std::filesystem::path& path, const RunnableAnalysis& analysis) {
  Control& control = context.shared->control;
  // Tasks may still be queued when the run is stopped. Returning here leaves their entries Pending
  // and reports no error.
  if (is_stop(control.read())) return std::nullopt;
  const ResourceId& analysis_id = analysis.analysis_id();
  RunTarget target{path, context.project, analysis_id};
  // An analysis without a command never starts: its flags stay as they are.
  auto command = analysis.command();
  // A refusal touches only this analysis: its entry ends Complete without output, and the others
  // of its group still run.
  if (!command) {
    set_status(context, container, analysis_id, AnalysisStatus::complete(std::nullopt));
    return AnalysisError{AnalysisError::Command{context.project, analysis_id, path, command.error().cmd,
                                                IoErrorKind{command.error().err}}};
  }
  context.hooks->remove_analysis_flags(target);

  auto ran = run_command(context, command.value(), analysis_id, path, container);
  // The status was already set by run_command, and no outcome hook is called for a process that
  // could not be started or waited for.
  if (!ran) return std::move(ran).error();
  std::optional<platform::ProcessEnd> end = ran.value();

  // The whole outcome step stays under the status lock, so the hooks of two analyses never
  // overlap. A hook that throws leaves the list marked broken.
  context.shared->statuses.with([&](std::vector<AnalysisState>& states) {
    const auto* complete =
        std::get_if<AnalysisStatus::Complete>(&entry_of(states, container, analysis_id).status.value);
    // A killed analysis leaves here: its entry is Killed, not Complete, and end is empty.
    if (!complete || !complete->output || !end) return;
    const ProcessOutput& output = *complete->output;
    context.hooks->register_outputs(target, {});
    // The code is optional, and an empty one is not equal to 0, so a process ended by a signal
    // goes on to the failure hook; signal 9 is reported there as 128 + 9 = 137.
    if (output.status.code == 0) {
      context.hooks->analysis_succeeded(target);
      return;
    }
    // A process a signal ended has no code: it is told as a shell tells it.
    int32_t code = output.status.code.value_or(128 + end->signal);
    // A process can write any bytes to its standard error, so they are turned into valid UTF-8
    // before the hook sees them.
    std::string text = json::to_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(output.standard_error.data()), output.standard_error.size()));
    // Cancels the run without recording an error: analyses already running finish, and no new ones
    // start. A kill that came in meanwhile is kept, since only Running changes.
    if (!context.hooks->continue_after_failure(target, code, text)) control.stop_if_running(RunState::Canceled);
  });
  return std::nullopt;
}

}  // namespace detail

}  // namespace zarp::runner
