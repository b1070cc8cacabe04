// The analysis runner bound to one project on the local disk: the hooks
// (runner.h) through which a run reaches the project.
//
// `LocalRunner::create` prepares every analysis of the project once, from the
// project's data as the daemon reports it: a script's path and a template's
// workbook path are joined below the project's analysis folder, and the
// interpreters of the settings in effect replace the records' own (a Python
// script's `cmd` and a template's `python_exe` by `python_path`, an R
// script's `cmd` by `r_path`). A stored path that is absolute or holds a ".."
// component would run a file outside the project: that one analysis gets no
// command (its run reports InvalidInput for it), the others run.
//
// During the run it hands out independent copies of the prepared analyses
// by id, answers `continue_after_failure` with the settings'
// `continue_on_error` (false without settings), and, right before an
// analysis starts on a container, removes the flags that this analysis
// raised there from the container's "flags.json" (the one read-modify-write
// of local::edit_flags_file, under the file's lock, so analyses of one
// container starting together, or a flag command at the same moment, lose no
// change). That step adds no flag, creates no file, leaves a file it cannot
// read untouched and reports nothing.
//
// Threads: created by the run command, read-only afterwards; every hook may
// be called from any thread at once. Failures: `create` returns a
// `LocalRunnerError`; `get_analysis` the text "could not find analysis <id>".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/src/project/settings.h"
#include "core/src/runner/runner.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp::runner {

enum class LocalRunnerError {
  InvalidAnalysesState,    // the project's analyses did not load
  InvalidPropertiesState,  // the project's record did not load
  NoAnalysisRoot,          // the project record has no analysis root
  RootOutsideProject,      // a stored root is absolute or holds ".."
};
// The variant's name, e.g. "NoAnalysisRoot".
std::string_view error_name(LocalRunnerError e);

class LocalRunner final : public RunnerHooks {
 public:
  // The runner of the project at `project_folder` with the data `data`;
  // `settings` are the runner settings in effect (null: none). Checks, in
  // this order: the project record loaded, its data root stays inside the
  // project, the analyses loaded, there is an analysis root, and it stays
  // inside the project.
  static Result<std::shared_ptr<LocalRunner>, LocalRunnerError> create(const std::filesystem::path& project_folder,
                                                                       const ProjectData& data,
                                                                       const UserSettings* settings);

  // The absolute path of the project's data folder.
  const std::filesystem::path& data_root() const { return data_root_; }
  bool continue_on_error() const { return continue_on_error_; }

  // A new copy of the first prepared analysis with id `analysis`; the
  // project id is not looked at.
  Result<std::unique_ptr<RunnableAnalysis>, std::string> get_analysis(const ResourceId& project,
                                                                      const ResourceId& analysis) override;
  bool continue_after_failure(const RunTarget& target, int32_t exit_code, std::string_view standard_error) override;
  void remove_analysis_flags(const RunTarget& target) override;
  void analysis_succeeded(const RunTarget& target) override;
  void register_outputs(const RunTarget& target, std::vector<ResourceId> outputs) override;

  LocalRunner(std::filesystem::path data_root, bool continue_on_error,
              std::vector<std::pair<ResourceId, std::unique_ptr<RunnableAnalysis>>> analyses);

 private:
  std::filesystem::path data_root_;
  bool continue_on_error_ = false;
  std::vector<std::pair<ResourceId, std::unique_ptr<RunnableAnalysis>>> analyses_;
};

// The flags step alone: removes every flag whose source is `target.analysis`
// from the "flags.json" of the container `target.container` (a path from the
// data root, "/" for the data root itself) below `data_root`, and writes the
// file back whole, also when nothing was removed. Entries whose list becomes
// empty stay. The container's folder is reached beneath `data_root` without
// following a link, and the file changed through that folder held open; a
// container that meets a link is left alone. Never fails.
void remove_analysis_flags(const std::filesystem::path& data_root, const RunTarget& target);

}  // namespace zarp::runner
