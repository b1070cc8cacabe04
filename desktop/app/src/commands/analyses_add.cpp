#include "desktop/app/src/commands/analyses_add.h"

#include <algorithm>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/commands/fs_transfer.h"
#include "local/project_daemon/src/client/reply_reading.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/analyses.h"
#include "platform/src/file_copy.h"
#include "platform/src/fs.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using AddAnalyses = command::analyses::error::AddAnalyses;
using UpdateAnalyses = command::analyses::error::UpdateAnalyses;

// The project's folder and its analysis folder (canonical when it exists,
// so that canonical file paths can be compared with it).
struct AnalysisProject {
  fs::path project;
  fs::path analyses;
};

Result<AnalysisProject, shell::CommandReply> find_analysis_project(const Client& db, const ResourceId& id) {
  auto found = db.project.get_by_id(id);
  if (!found.ok()) return Err{reject(Refusal::DaemonUnavailable)};
  if (!found.value()) return Err{reject(Refusal::ProjectNotFound)};
  auto& [folder, data] = *found.value();
  auto props = daemon_client::properties(data);
  if (!props.ok()) return Err{reject(Refusal::ProjectNotFound)};
  auto analyses = props.value()->analysis_folder(folder);
  if (!analyses.ok()) return Err{reject(Refusal::InvalidPath)};
  if (!analyses.value() || analyses.value()->empty())
    return Err{shell::reject_text(std::string(kNoAnalysisRoot))};
  fs::path analysis_folder = **analyses;
  if (auto canonical = platform::canonical_path(analysis_folder); canonical.ok())
    analysis_folder = std::move(canonical).value();
  return AnalysisProject{folder, std::move(analysis_folder)};
}

const fs::path& analysis_path(const AnalysisKind& a) {
  if (const Script* s = a.if_script()) return s->path;
  return a.if_template()->template_parameters.path;
}

// Registers the files inside the analysis folder; the failure record when
// "analyses.json" could not be read or written. Files without a script
// extension are refused into `refused`.
std::optional<UpdateAnalyses> register_inside(const AnalysisProject& project, const std::vector<fs::path>& inside,
                                              std::vector<FsResource>& refused) {
  return with_file_locked(local::analyses_file_path(project.project), [&]() -> std::optional<UpdateAnalyses> {
    auto loaded = local::load_analyses(project.project);
    if (!loaded.ok()) return UpdateAnalyses{loaded.error(), inside};
    local::Analyses analyses = std::move(loaded).value();
    for (const fs::path& file : inside) {
      const fs::path relative = file.lexically_relative(project.analyses);
      const bool known = std::any_of(analyses.analyses.begin(), analyses.analyses.end(), [&](const auto& entry) {
        return local::same_path(analysis_path(entry.second), relative);
      });
      if (known) continue;
      auto script = new_script_for_path(relative);
      if (!script.ok()) {
        refused.push_back(FsResource{file, IoErrorKind{ErrorKind::InvalidFilename}});
        continue;
      }
      // Same paths were skipped above: nothing else can refuse the insert.
      (void)analyses.insert(std::move(script).value());
    }
    auto saved = analyses.save();
    if (!saved.ok()) return UpdateAnalyses{IoSerde::io(saved.error().kind), inside};
    return std::nullopt;
  });
}

PathFailures transfer(const fs::path& source, const fs::path& target, FsResourceAction action) {
  // An analysis is one file: a folder or any other entry is not added.
  std::error_code ec;
  if (action == FsResourceAction::Reference || !fs::is_regular_file(source, ec))
    return one_failure(source, ErrorKind::Unsupported);
  const Claim claim = action == FsResourceAction::Move
                          ? Claim([&](const fs::path& c) { return platform::rename_no_replace(source, c); })
                          : Claim([&](const fs::path& c) { return platform::copy_file_new(source, c); });
  auto claimed = claim_free_name(target, claim, true);
  if (!claimed.ok()) return one_failure(source, claimed.error());
  return {};
}

shell::CommandReply project_add_analyses(shell::Application& app, Client& db, const ResourceId& project,
                                         const std::vector<AddFsAnalysisResourceData>& resources) {
  for (const auto& r : resources)
    if (!r.path.is_absolute() || !valid_graph_path(r.parent)) return reject(Refusal::InvalidPath);
  auto found = find_analysis_project(db, project);
  if (!found.ok()) return std::move(found).error();
  const AnalysisProject& where = found.value();

  AddAnalyses error;
  std::vector<FsResource> refused;
  std::vector<fs::path> inside;
  std::vector<std::pair<fs::path, const AddFsAnalysisResourceData*>> outside;
  for (const auto& r : resources) {
    auto canonical = platform::canonical_path(r.path);
    if (!canonical.ok()) {
      refused.push_back(FsResource{r.path, IoErrorKind{error_kind_from_errno(canonical.error().code)}});
      continue;
    }
    if (is_within(canonical.value(), where.analyses))
      inside.push_back(std::move(canonical).value());
    else
      outside.emplace_back(std::move(canonical).value(), &r);
  }
  if (!inside.empty()) error.update_analyses = register_inside(where, inside, refused);

  std::vector<TransferJob> jobs;
  for (const auto& entry : outside) {
    const fs::path& source = entry.first;
    const AddFsAnalysisResourceData* r = entry.second;
    if (!is_script_file_name(source.filename())) {
      refused.push_back(FsResource{source, IoErrorKind{ErrorKind::InvalidFilename}});
      continue;
    }
    auto folder = local::join_container_path(where.analyses, r->parent);
    if (!folder.ok()) return reject(Refusal::InvalidPath);
    fs::path target = std::move(folder).value() / source.filename();
    jobs.push_back(TransferJob{source, [source, target = std::move(target), action = r->action] {
                                 return transfer(source, target, action);
                               }});
  }
  for (PathKind& failed : run_on_blocking_pool(app.runtime(), std::move(jobs)))
    error.fs.push_back(FsResource{std::move(failed.first), failed.second});
  error.fs.insert(error.fs.end(), refused.begin(), refused.end());
  if (!error.update_analyses && error.fs.empty()) return shell::resolve_null();
  return reject_error(error);
}

}  // namespace

void register_analyses_add_command(HandlerTable& table) {
  table.set<cmd::ProjectAddAnalyses>(&project_add_analyses);
}

}  // namespace zarp::desktop::commands
