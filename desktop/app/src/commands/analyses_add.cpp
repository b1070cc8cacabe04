#include "desktop/app/src/commands/analyses_add.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/commands/fs_transfer.h"
#include "local/project_daemon/src/client/reply_reading.h"
#include "local/src/common/confined_path.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/analyses.h"
#include "local/src/common/names.h"
#include "platform/src/confined_folder.h"
#include "platform/src/fs.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using AddAnalyses = command::analyses::error::AddAnalyses;
using UpdateAnalyses = command::analyses::error::UpdateAnalyses;

// The project's folder and its analysis folder, resolved once with links
// allowed (canonical when it exists, so that canonical file paths can be
// compared with it): what lies below it is opened without following one.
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
  auto analyses = stored_analysis_folder(*props.value(), folder);
  if (!analyses.ok()) return Err{reject(analyses.error())};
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

// One resource's failure, kept at its place in the request.
using Slots = std::vector<std::optional<FsResource>>;

// Registers the files inside the analysis folder (each with its index in
// the request), appended to the list as it stands, which keeps its order;
// the failure record when "analyses.json" could not be read or written.
// Files without a script extension are refused into their slots.
std::optional<UpdateAnalyses> register_inside(const AnalysisProject& project,
                                              const std::vector<std::pair<fs::path, size_t>>& inside, Slots& slots) {
  std::vector<fs::path> paths;
  for (const auto& entry : inside) paths.push_back(entry.first);
  return with_file_locked(local::analyses_file_path(project.project), [&]() -> std::optional<UpdateAnalyses> {
    auto loaded = local::load_analysis_list(project.project);
    if (!loaded.ok()) return UpdateAnalyses{loaded.error(), paths};
    AnalysisList list = std::move(loaded).value();
    for (const auto& [file, index] : inside) {
      const fs::path relative = file.lexically_relative(project.analyses);
      const bool known = std::any_of(list.begin(), list.end(), [&](const AnalysisKind& entry) {
        return local::same_path(analysis_path(entry), relative);
      });
      if (known) continue;
      auto script = new_script_for_path(relative);
      if (!script.ok()) {
        slots[index] = FsResource{file, IoErrorKind{ErrorKind::InvalidFilename}};
        continue;
      }
      list.push_back(AnalysisKind{std::move(script).value()});
    }
    auto saved = local::save_analysis_list(list, project.project);
    if (!saved.ok()) return UpdateAnalyses{IoSerde::io(saved.error().kind), paths};
    return std::nullopt;
  });
}

// One file brought into the folder `parent` of the analysis folder: opened
// beneath the project's folder without following a link, and filled
// through that descriptor. A move takes the entry itself (a link is a link,
// and only regular files are analyses); a copy is made whole before it takes
// its free name.
PathFailures transfer(const AnalysisProject& project, const fs::path& source, const fs::path& parent,
                      FsResourceAction action) {
  struct stat st {};
  const bool regular = ::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (action == FsResourceAction::Reference || !regular) return one_failure(source, ErrorKind::Unsupported);
  auto relative = local::join_container_path({}, parent);
  if (!relative.ok()) return one_failure(source, ErrorKind::InvalidInput);
  auto into = open_in_project(project.analyses, relative.value());
  if (!into.ok()) return one_failure(source, error_kind_from_errno(into.error().code));
  const fs::path target = into->path() / source.filename();
  Result<fs::path, ErrorKind> claimed = Err{ErrorKind::Other};
  if (action == FsResourceAction::Move) {
    claimed = claim_free_name(
        target, [&](const fs::path& c) { return platform::rename_no_replace(source, c); }, true);
  } else {
    auto copied = platform::UnnamedCopy::copy(source, into.value(), local::tmp_file_name());
    if (!copied.ok()) return one_failure(source, error_kind_from_errno(copied.error().code));
    claimed = claim_free_name(
        target, [&](const fs::path& c) { return copied->name(c.filename().native()); }, true);
  }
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
  // Every destination folder is looked at before anything is touched: one
  // that meets a link (or leaves the project) refuses the call.
  for (const auto& r : resources) {
    auto relative = local::join_container_path({}, r.parent);
    if (!relative.ok()) return reject(Refusal::InvalidPath);
    auto opened = open_in_project(where.analyses, relative.value());
    if (!opened.ok() && confinement_refused(opened.error())) return reject(Refusal::InvalidPath);
  }

  AddAnalyses error;
  Slots slots(resources.size());
  std::vector<std::pair<fs::path, size_t>> inside;
  std::vector<TransferJob> jobs;
  std::vector<std::pair<fs::path, size_t>> outside;
  for (size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    auto canonical = platform::canonical_path(r.path);
    if (!canonical.ok()) {
      slots[i] = FsResource{r.path, IoErrorKind{error_kind_from_errno(canonical.error().code)}};
      continue;
    }
    if (is_within(canonical.value(), where.analyses)) {
      inside.emplace_back(std::move(canonical).value(), i);
      continue;
    }
    // A move takes the dropped entry itself, a link as the link; a copy
    // copies what it names.
    fs::path source = std::move(canonical).value();
    if (r.action == FsResourceAction::Move)
      if (auto own = platform::canonical_parent_path(r.path); own.ok()) source = std::move(own).value();
    if (!is_script_file_name(source.filename())) {
      slots[i] = FsResource{source, IoErrorKind{ErrorKind::InvalidFilename}};
      continue;
    }
    outside.emplace_back(std::move(source), i);
  }
  if (!inside.empty()) error.update_analyses = register_inside(where, inside, slots);

  // Each transfer fills its own slot (no two share one); a transfer that
  // broke down is reported after them.
  for (const auto& [source, index] : outside)
    jobs.push_back(TransferJob{source, [&, source = source, index = index] {
                                 PathFailures failed = transfer(where, source, resources[index].parent,
                                                                resources[index].action);
                                 if (!failed.empty()) slots[index] = FsResource{failed[0].first, failed[0].second};
                                 return PathFailures{};
                               }});
  PathFailures broke = run_on_blocking_pool(app.runtime(), std::move(jobs));
  for (auto& slot : slots)
    if (slot) error.fs.push_back(std::move(*slot));
  for (PathKind& failed : broke) error.fs.push_back(FsResource{std::move(failed.first), failed.second});
  if (!error.update_analyses && error.fs.empty()) return shell::resolve_null();
  return reject_error(error);
}

}  // namespace

void register_analyses_add_command(HandlerTable& table) {
  table.set<cmd::ProjectAddAnalyses>(&project_add_analyses);
}

}  // namespace zarp::desktop::commands
