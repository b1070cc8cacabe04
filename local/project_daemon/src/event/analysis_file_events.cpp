#include "local/project_daemon/src/event/analysis_file_events.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/src/project/analysis.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/path_components.h"
#include "local/src/project/analyses.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kAnalysisEvent = "analysis file event";

// Where an analysis-file event lands.
struct AnalysisTarget {
  std::filesystem::path project;  // the project's folder as registered
  ResourceId project_id;
  std::filesystem::path relative;  // the file, relative to the analysis folder
  const AnalysisStatesResource* analyses = nullptr;
};

std::optional<AnalysisTarget> find_analysis_target(const DaemonState& state, const std::filesystem::path& file) {
  const ProjectState* project = find_project_for_path(state, file);
  if (project == nullptr || !project->fs_resource.present) {
    log_dropped_event(kAnalysisEvent, "no present project holds the path", file);
    return std::nullopt;
  }
  const ProjectResources& resources = *project->fs_resource.present;
  if (!resources.properties.ok()) {
    log_dropped_event(kAnalysisEvent, "the project's properties are not loaded", file);
    return std::nullopt;
  }
  auto folder = resources.properties.value().analysis_folder(project->path);
  if (!folder.ok() || !folder.value()) {
    log_dropped_event(kAnalysisEvent, "the project has no usable analysis folder", file);
    return std::nullopt;
  }
  auto inside = graph_path_below(*folder.value(), file);
  if (!inside || inside->relative_path().empty()) {
    log_dropped_event(kAnalysisEvent, "the file is not inside the analysis folder", file);
    return std::nullopt;
  }
  return AnalysisTarget{project->path, resources.properties.value().rid, inside->relative_path(), &resources.analyses};
}

std::filesystem::path& analysis_file_of(AnalysisKind& analysis) {
  if (Script* script = std::get_if<Script>(&analysis.value)) return script->path;
  return std::get<ExcelTemplate>(analysis.value).template_parameters.path;
}

// The position of the first analysis whose file is `relative`.
std::optional<size_t> find_analysis_by_path(const std::filesystem::path& relative,
                                            const std::vector<state::Analysis>& analyses) {
  for (size_t i = 0; i < analyses.size(); ++i)
    if (local::same_path(analysis_file(analyses[i].properties), relative)) return i;
  return std::nullopt;
}

void set_analyses(DaemonState& state, const AnalysisTarget& target, std::vector<state::Analysis> analyses) {
  auto applied =
      reduce(state, project_action(target.project, ProjectAction{ProjectAction::SetAnalyses{std::move(analyses)}}));
  if (!applied.ok()) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + describe(applied.error()));
}

Update analysis_file_update(const AnalysisTarget& target, update::AnalysisFile change, const ResourceId& parent) {
  return make_update::project_with_id(target.project_id, target.project,
                                      update::Project{update::Project::AnalysisFile{std::move(change)}}, parent);
}

// Reads "analyses.json", lets `edit` change it, and writes it back when
// `edit` says so. Failures are logged: the file keeps what it held.
template <class Edit>
void edit_analyses_file(const AnalysisTarget& target, Edit edit) {
  auto loaded = local::load_analyses(target.project);
  if (!loaded.ok()) {
    log_dropped_event(kAnalysisEvent, "\"analyses.json\" cannot be read: " + describe(loaded.error()), target.project);
    return;
  }
  local::Analyses analyses = std::move(loaded).value();
  if (!edit(analyses)) return;
  auto saved = analyses.save();
  if (!saved.ok())
    log_dropped_event(kAnalysisEvent, "\"analyses.json\" not saved: " + local::describe(saved.error()), target.project);
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::vector<Update> analysis_created(EventContext& context, const std::filesystem::path& file,
                                     const ResourceId& parent) {
  auto target = find_analysis_target(context.state, file);
  if (!target) return {};
  // Analyses that cannot be read have no presence to keep.
  if (!target->analyses->ok()) return {};
  std::vector<state::Analysis> analyses = target->analyses->value();
  if (auto found = find_analysis_by_path(target->relative, analyses)) {
    if (analyses[*found].fs_resource == FileResource::Present) return {};
    analyses[*found].fs_resource = FileResource::Present;
    set_analyses(context.state, *target, std::move(analyses));
    return {};
  }
  if (!context.config.sync_records)
    return {analysis_file_update(*target, update::AnalysisFile{update::AnalysisFile::Created{file}}, parent)};

  std::string extension = ascii_lower(target->relative.extension().string());
  if (extension == ".xlsx") {
    // A workbook alone does not say how to fill it; templates are added by
    // the user with their parameters.
    log_dropped_event(kAnalysisEvent, "a spreadsheet template is not added on its own", file);
    return {};
  }
  if (!is_script_file_name(target->relative.filename())) return {};
  auto script = new_script_for_path(target->relative);
  if (!script.ok()) return {};
  edit_analyses_file(*target, [&](local::Analyses& stored) {
    // The file may already be listed when "analyses.json" has not been
    // reloaded yet since an earlier event added it.
    auto inserted = stored.insert(std::move(script).value());
    return inserted.ok();
  });
  return {};
}

// The analysis whose file `file` is, in a copy of the loaded analyses; none
// (logged where it is no ordinary miss) when the analyses are not loaded,
// no analysis has the file, or its file is already absent.
struct FoundAnalysis {
  AnalysisTarget target;
  std::vector<state::Analysis> analyses;
  size_t index = 0;
};

std::optional<FoundAnalysis> find_present_analysis(const DaemonState& state, const std::filesystem::path& file) {
  auto target = find_analysis_target(state, file);
  if (!target) return std::nullopt;
  if (!target->analyses->ok()) {
    log_dropped_event(kAnalysisEvent, "the project's analyses are not loaded", file);
    return std::nullopt;
  }
  std::vector<state::Analysis> analyses = target->analyses->value();
  auto found = find_analysis_by_path(target->relative, analyses);
  if (!found) return std::nullopt;
  if (analyses[*found].fs_resource == FileResource::Absent) {
    log_dropped_event(kAnalysisEvent, "the analysis's file is already absent", file);
    return std::nullopt;
  }
  return FoundAnalysis{std::move(*target), std::move(analyses), *found};
}

std::vector<Update> analysis_removed(EventContext& context, const std::filesystem::path& file,
                                     const ResourceId& parent) {
  auto found = find_present_analysis(context.state, file);
  if (!found) return {};
  const AnalysisTarget target = found->target;
  found->analyses[found->index].fs_resource = FileResource::Absent;
  set_analyses(context.state, target, std::move(found->analyses));
  if (!context.config.sync_records)
    return {analysis_file_update(target, update::AnalysisFile{update::AnalysisFile::Removed{file}}, parent)};
  edit_analyses_file(target, [&](local::Analyses& stored) {
    std::erase_if(stored.analyses,
                  [&](const auto& entry) { return local::same_path(analysis_file(entry.second), target.relative); });
    return true;
  });
  return {};
}

std::vector<Update> analysis_renamed(EventContext& context, const std::filesystem::path& from,
                                     const std::filesystem::path& to, const ResourceId& parent) {
  auto new_target = find_analysis_target(context.state, to);
  if (!new_target) return {};
  auto found = find_present_analysis(context.state, from);
  if (!found) return {};
  const AnalysisTarget target = found->target;
  ResourceId rid = found->analyses[found->index].properties.rid();
  if (!context.config.sync_records) {
    analysis_file_of(found->analyses[found->index].properties) = new_target->relative;
    set_analyses(context.state, target, std::move(found->analyses));
    return {analysis_file_update(target, update::AnalysisFile{update::AnalysisFile::Moved{rid, new_target->relative}},
                                 parent)};
  }
  edit_analyses_file(target, [&](local::Analyses& stored) {
    auto entry = stored.analyses.find(rid);
    if (entry == stored.analyses.end()) {
      log_dropped_event(kAnalysisEvent, "the renamed analysis is not in \"analyses.json\"", from);
      return false;
    }
    analysis_file_of(entry->second) = new_target->relative;
    return true;
  });
  return {};
}

// Moved within one project's analysis folder is a rename; out of it or into
// it, or into another project, it is the file's removal and its creation.
std::vector<Update> analysis_moved(EventContext& context, const std::filesystem::path& from,
                                   const std::filesystem::path& to, const ResourceId& parent) {
  const ProjectState* old_project = find_project_for_path(context.state, from);
  const ProjectState* new_project = find_project_for_path(context.state, to);
  if (old_project != nullptr && old_project == new_project) return analysis_renamed(context, from, to, parent);
  auto updates = analysis_removed(context, from, parent);
  auto created = analysis_created(context, to, parent);
  updates.insert(updates.end(), std::make_move_iterator(created.begin()), std::make_move_iterator(created.end()));
  return updates;
}

}  // namespace

std::vector<Update> handle_analysis_file_event(EventContext& context, fs_daemon::Event event) {
  const auto* kind = std::get_if<fs_daemon::event_kind::AnalysisFile>(&event.kind);
  if (kind == nullptr) throw BrokenInvariant("invalid event kind");
  namespace r = fs_daemon::resource;
  return std::visit(
      [&](const auto& sub) -> std::vector<Update> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, r::Created>) {
          if (!event_paths_fit(event, 1, 2, kAnalysisEvent)) return {};
          return analysis_created(context, event.paths.back(), event.id);
        } else if constexpr (std::is_same_v<T, r::Removed>) {
          // Renamed to a name that is no script, or moved out of the
          // analysis folder: the new place comes second.
          if (!event_paths_fit(event, 1, 2, kAnalysisEvent)) return {};
          return analysis_removed(context, event.paths[0], event.id);
        } else if constexpr (std::is_same_v<T, r::Renamed>) {
          if (!event_paths_fit(event, 2, 2, kAnalysisEvent)) return {};
          return analysis_renamed(context, event.paths[0], event.paths[1], event.id);
        } else if constexpr (std::is_same_v<T, r::Moved> || std::is_same_v<T, r::MovedProject>) {
          if (!event_paths_fit(event, 2, 2, kAnalysisEvent)) return {};
          return analysis_moved(context, event.paths[0], event.paths[1], event.id);
        } else {
          // A changed script is still the same analysis.
          return {};
        }
      },
      kind->event);
}

}  // namespace zarp::project_daemon
