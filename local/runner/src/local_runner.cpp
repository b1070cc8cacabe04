/*
 * Prepares a project's analyses for running and serves them to a run. LocalRunner::create checks
 * the project data, then passes each stored analysis through prepare, which settles its file path
 * and interpreter and wraps it in one of two private classes. get_analysis later hands out copies
 * of these, and their command() builds the process command or a refusal. A path that leaves the
 * analysis folder does not fail create; it is remembered as a flag and surfaces only when that
 * analysis is asked for its command.
 */
#include "local/runner/src/local_runner.h"

#include <algorithm>

#include "core/src/json/utf8.h"
#include "local/runner/src/template_command.h"
#include "local/src/common/confined_path.h"
#include "local/src/project/container.h"

namespace zarp::runner {
namespace {

namespace fs = std::filesystem;

// The analysis folder joined with a stored file path: relative, without
// "..". None for any other path.
std::optional<fs::path> file_in_analysis_folder(const fs::path& analysis_folder, const fs::path& stored) {
  auto joined = local::join_asset_path(analysis_folder, stored);
  if (!joined.ok()) return std::nullopt;
  return std::move(joined).value();
}

// A script together with the verdict on its path. The command is built anew on each call from
// members that do not change, so calls do not affect one another.
class PreparedScript final : public RunnableAnalysis {
 public:
  PreparedScript(Script script, bool confined) : script_(std::move(script)), confined_(confined) {}
  const ResourceId& analysis_id() const override { return script_.rid; }
  Result<ProcessCommand, CommandRefusal> command() const override {
    ProcessCommand command = script_command(script_);
    // The refusal still carries the command text, with the path as stored, so that a report can
    // show what would have been run.
    if (!confined_) return Err{CommandRefusal{command_text(command), ErrorKind::InvalidInput}};
    return command;
  }

 private:
  Script script_;  // its path made absolute when confined, else as stored
  bool confined_;
};

class PreparedTemplate final : public RunnableAnalysis {
 public:
  PreparedTemplate(ExcelTemplate analysis, bool confined) : analysis_(std::move(analysis)), confined_(confined) {}
  const ResourceId& analysis_id() const override { return analysis_.rid; }
  Result<ProcessCommand, CommandRefusal> command() const override {
    if (!confined_) {
      // Put together for display only. Going through excel_template_command could yield a
      // different refusal, such as Unsupported, and hide that the path is the reason.
      ProcessCommand shown{analysis_.python_exe.string(),
                           {"-m", std::string(kTemplateRunnerModule), analysis_.template_parameters.path.string()},
                           {}};
      return Err{CommandRefusal{command_text(shown), ErrorKind::InvalidInput}};
    }
    return excel_template_command(analysis_);
  }

 private:
  ExcelTemplate analysis_;
  bool confined_;
};

// Works on a copy, so the project data keeps its stored path and interpreter. When the join fails
// the path is left as it was and file.has_value() passes false on to the wrapper.
std::unique_ptr<RunnableAnalysis> prepare(const AnalysisKind& kind, const fs::path& analysis_folder,
                                          const UserSettings* settings) {
  if (const Script* stored = kind.if_script()) {
    Script script = *stored;
    auto file = file_in_analysis_folder(analysis_folder, script.path);
    if (file) script.path = std::move(*file);
    if (settings) {
      // Any language other than Python takes r_path. An unset path in the settings leaves the
      // record's own cmd in place.
      const auto& interpreter = script.env.language == ScriptLang::Python ? settings->python_path : settings->r_path;
      if (interpreter) script.env.cmd = json::to_utf8_lossy(interpreter->native());
    }
    return std::make_unique<PreparedScript>(std::move(script), file.has_value());
  }
  // Relies on an analysis that is not a script being a template; the pointer is dereferenced
  // without a check.
  ExcelTemplate analysis = *kind.if_template();
  auto file = file_in_analysis_folder(analysis_folder, analysis.template_parameters.path);
  if (file) analysis.template_parameters.path = std::move(*file);
  if (settings && settings->python_path) analysis.python_exe = *settings->python_path;
  return std::make_unique<PreparedTemplate>(std::move(analysis), file.has_value());
}

// Copies through the concrete class, since the interface is all the caller holds. A further
// RunnableAnalysis class would need its own branch here, or the reference cast throws
// std::bad_cast.
std::unique_ptr<RunnableAnalysis> copy_of(const RunnableAnalysis& prepared) {
  if (const auto* s = dynamic_cast<const PreparedScript*>(&prepared)) return std::make_unique<PreparedScript>(*s);
  return std::make_unique<PreparedTemplate>(dynamic_cast<const PreparedTemplate&>(prepared));
}

}  // namespace

std::string_view error_name(LocalRunnerError e) {
  switch (e) {
    case LocalRunnerError::InvalidAnalysesState:
      return "InvalidAnalysesState";
    case LocalRunnerError::InvalidPropertiesState:
      return "InvalidPropertiesState";
    case LocalRunnerError::NoAnalysisRoot:
      return "NoAnalysisRoot";
    case LocalRunnerError::RootOutsideProject:
      // Leaves the switch for the return below, so every path returns a name.
      break;
  }
  return "RootOutsideProject";
}

LocalRunner::LocalRunner(fs::path data_root, bool continue_on_error,
                         std::vector<std::pair<ResourceId, std::unique_ptr<RunnableAnalysis>>> analyses)
    : data_root_(std::move(data_root)), continue_on_error_(continue_on_error), analyses_(std::move(analyses)) {}

Result<std::shared_ptr<LocalRunner>, LocalRunnerError> LocalRunner::create(const fs::path& project_folder,
                                                                           const ProjectData& data,
                                                                           const UserSettings* settings) {
  if (!data.properties.ok()) return Err{LocalRunnerError::InvalidPropertiesState};
  const Project& project = data.properties.value();
  auto data_root = project.data_folder(project_folder);
  if (!data_root.ok()) return Err{LocalRunnerError::RootOutsideProject};
  if (!data.analyses.ok()) return Err{LocalRunnerError::InvalidAnalysesState};
  auto analysis_folder = project.analysis_folder(project_folder);
  if (!analysis_folder.ok()) return Err{LocalRunnerError::RootOutsideProject};
  // Two layers: a failed result means that the root lies outside the project, a good but empty one
  // that no root is set.
  if (!analysis_folder.value()) return Err{LocalRunnerError::NoAnalysisRoot};

  std::vector<std::pair<ResourceId, std::unique_ptr<RunnableAnalysis>>> analyses;
  analyses.reserve(data.analyses.value().size());
  for (const state::Analysis& a : data.analyses.value()) {
    auto prepared = prepare(a.properties, *analysis_folder.value(), settings);
    // Copied while prepared still owns the object that the returned reference points into.
    ResourceId id = prepared->analysis_id();
    analyses.emplace_back(id, std::move(prepared));
  }
  return std::make_shared<LocalRunner>(std::move(data_root).value(), settings && settings->continue_on_error,
                                       std::move(analyses));
}

Result<std::unique_ptr<RunnableAnalysis>, std::string> LocalRunner::get_analysis(const ResourceId&,
                                                                                 const ResourceId& analysis) {
  // Only reads the list, and each caller receives its own object, so concurrent calls share
  // nothing that changes.
  for (const auto& [id, prepared] : analyses_)
    if (id == analysis) return copy_of(*prepared);
  return Err{"could not find analysis " + to_string(analysis)};
}

bool LocalRunner::continue_after_failure(const RunTarget&, int32_t, std::string_view) { return continue_on_error_; }

// The runner:: qualifier is required: inside the class the member's name hides the free function.
void LocalRunner::remove_analysis_flags(const RunTarget& target) { runner::remove_analysis_flags(data_root_, target); }

// This hook and the next are deliberately empty bodies: neither a success nor the outputs of an
// analysis are recorded here.
void LocalRunner::analysis_succeeded(const RunTarget&) {}

void LocalRunner::register_outputs(const RunTarget&, std::vector<ResourceId>) {}

void remove_analysis_flags(const fs::path& data_root, const RunTarget& target) {
  // Through the container's folder held open, reached beneath the data
  // folder without following a link: a folder swapped for a link while the
  // analysis ran leads the edit nowhere.
  auto data = platform::OpenFolder::open(data_root);
  if (!data.ok()) return;
  auto folder = local::open_container_folder(data.value(), target.container);
  if (!folder.ok()) return;
  (void)local::edit_flags_file(folder.value(), [&](FlagMap& map) -> Result<void, IoSerde> {
    // Flags without a source are kept, as are those of other analyses: with flags from A, from B
    // and from no source, a run of A leaves the last two.
    for (auto& [path, flags] : map)
      std::erase_if(flags, [&](const Flag& f) { return f.source && f.source->script == target.analysis; });
    return {};
  });
}

}  // namespace zarp::runner
