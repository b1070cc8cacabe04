#include "local/project_daemon/src/event/analysis_file_events.h"

#include <algorithm>
#include <filesystem>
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
#include "local/src/common/walker.h"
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
  std::filesystem::path folder;  // the analysis folder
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
  return AnalysisTarget{project->path, resources.properties.value().rid, inside->relative_path(), &resources.analyses,
                        *folder.value()};
}

// As find_analysis_target for a folder, the analysis folder itself included
// (an empty `relative`); none, and nothing logged, when the folder lies in
// no present project's analysis folder: most folders are in a data tree.
std::optional<AnalysisTarget> find_analysis_folder_target(const DaemonState& state,
                                                          const std::filesystem::path& folder) {
  const ProjectState* project = find_project_for_path(state, folder);
  if (project == nullptr || !project->fs_resource.present) return std::nullopt;
  const ProjectResources& resources = *project->fs_resource.present;
  if (!resources.properties.ok()) return std::nullopt;
  auto analysis_folder = resources.properties.value().analysis_folder(project->path);
  if (!analysis_folder.ok() || !analysis_folder.value()) return std::nullopt;
  auto inside = graph_path_below(*analysis_folder.value(), folder);
  if (!inside) return std::nullopt;
  return AnalysisTarget{project->path, resources.properties.value().rid, inside->relative_path(), &resources.analyses,
                        *analysis_folder.value()};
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

// The project's "analyses.json"; none (logged) when it cannot be read.
std::optional<local::Analyses> read_analyses_file(const AnalysisTarget& target) {
  auto loaded = local::load_analyses(target.project);
  if (!loaded.ok()) {
    log_dropped_event(kAnalysisEvent, "\"analyses.json\" cannot be read: " + describe(loaded.error()), target.project);
    return std::nullopt;
  }
  return std::move(loaded).value();
}

// Writes "analyses.json"; a failure is logged, and the file keeps what it
// held.
void write_analyses_file(const AnalysisTarget& target, const local::Analyses& analyses) {
  auto saved = analyses.save();
  if (!saved.ok())
    log_dropped_event(kAnalysisEvent, "\"analyses.json\" not saved: " + local::describe(saved.error()), target.project);
}

// Reads "analyses.json", lets `edit` change it, and writes it back when
// `edit` says so. Failures are logged: the file keeps what it held.
template <class Edit>
void edit_analyses_file(const AnalysisTarget& target, Edit edit) {
  std::optional<local::Analyses> analyses = read_analyses_file(target);
  if (analyses && edit(*analyses)) write_analyses_file(target, *analyses);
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

// The components of `file` after those of `folder` when `file` lies strictly
// below it (every file lies below the analysis folder itself, the empty
// path); none otherwise.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& file,
                                                const std::filesystem::path& folder) {
  const auto names = local::path_components(file);
  const auto above = local::path_components(folder);
  if (names.size() <= above.size() || !std::equal(above.begin(), above.end(), names.begin())) return std::nullopt;
  std::filesystem::path rest;
  for (size_t i = above.size(); i < names.size(); ++i) rest /= names[i];
  return rest;
}

// The script files at any depth in the folder `relative` of the analysis
// folder, relative to the analysis folder: what the events of its files one
// at a time would have registered, so regular files and links to them whose
// names are script names, in hidden folders too. Links to folders are not
// entered; what cannot be listed is passed over.
std::vector<std::filesystem::path> scripts_below(const std::filesystem::path& analysis_folder,
                                                 const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> scripts;
  std::vector<std::filesystem::path> folders{relative};
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    for (const local::FolderEntry& entry : local::list_folder(local::join_by_components(analysis_folder, folder))) {
      std::filesystem::path name = entry.path.filename();
      if (entry.type == local::EntryType::Folder)
        folders.push_back(folder / name);
      else if (is_script_file_name(name) && local::followed_type(entry) == local::EntryType::File)
        scripts.push_back(folder / name);
    }
  }
  return scripts;
}

// A folder of one project's analysis folder that left its place (`from`),
// arrived (`to`), or both: renamed or moved within the analysis folder, or,
// at one path, replaced in one quiet period. The watcher tells the folder
// alone, not the files it takes along, so the analyses follow it here as
// they follow each of their files: a renamed folder's analyses take the new
// path (keeping their ids); an analysis whose file went with a folder that
// left is removed; every script that arrived with a folder is registered
// (an analysis that names it is present again). With the records kept in
// step, "analyses.json" is written once for the folder and the state waits
// for it to be reloaded, as for a file.
std::vector<Update> follow_folder_in_project(EventContext& context, const std::optional<AnalysisTarget>& from,
                                             const std::optional<AnalysisTarget>& to, const ResourceId& parent) {
  const AnalysisTarget& target = from ? *from : *to;
  if (!target.analyses->ok()) return {};  // no presence to keep; events of the analyses' own file follow
  const bool sync = context.config.sync_records;
  std::vector<state::Analysis> analyses = target.analyses->value();
  bool analyses_changed = false;
  std::optional<local::Analyses> stored = sync ? read_analyses_file(target) : std::nullopt;
  bool stored_changed = false;
  std::vector<Update> updates;
  auto publish = [&](update::AnalysisFile change) {
    updates.push_back(analysis_file_update(target, std::move(change), parent));
  };
  auto absolute = [&](const std::filesystem::path& relative) {
    return local::join_by_components(target.folder, relative);
  };

  const bool renamed = from && to && !local::same_path(from->relative, to->relative);
  if (renamed) {
    for (state::Analysis& analysis : analyses) {
      if (analysis.fs_resource != FileResource::Present) continue;
      auto rest = path_below(analysis_file(analysis.properties), from->relative);
      if (!rest) continue;
      const std::filesystem::path moved = to->relative / *rest;
      const ResourceId rid = analysis.properties.rid();
      if (!sync) {
        analysis_file_of(analysis.properties) = moved;
        analyses_changed = true;
        publish(update::AnalysisFile{update::AnalysisFile::Moved{rid, moved}});
      } else if (stored) {
        if (auto entry = stored->analyses.find(rid); entry != stored->analyses.end()) {
          analysis_file_of(entry->second) = moved;
          stored_changed = true;
        }
      }
    }
  } else if (from) {
    for (state::Analysis& analysis : analyses) {
      if (analysis.fs_resource != FileResource::Present) continue;
      const std::filesystem::path file = analysis_file(analysis.properties);
      if (!path_below(file, from->relative) || file_presence(absolute(file)) == FileResource::Present) continue;
      analysis.fs_resource = FileResource::Absent;
      analyses_changed = true;
      if (!sync) {
        publish(update::AnalysisFile{update::AnalysisFile::Removed{absolute(file)}});
      } else if (stored) {
        std::erase_if(stored->analyses,
                      [&](const auto& entry) { return local::same_path(analysis_file(entry.second), file); });
        stored_changed = true;
      }
    }
  }

  if (to) {
    for (const std::filesystem::path& script : scripts_below(target.folder, to->relative)) {
      if (auto found = find_analysis_by_path(script, analyses)) {
        if (analyses[*found].fs_resource == FileResource::Absent) {
          analyses[*found].fs_resource = FileResource::Present;
          analyses_changed = true;
        }
        continue;
      }
      if (!sync) {
        publish(update::AnalysisFile{update::AnalysisFile::Created{absolute(script)}});
        continue;
      }
      if (!stored) continue;
      auto made = new_script_for_path(script);
      // A script listed already (renamed with its folder, or registered by
      // an earlier event whose write is not reloaded yet) keeps its entry.
      if (made.ok() && stored->insert(std::move(made).value()).ok()) stored_changed = true;
    }
  }

  if (analyses_changed) set_analyses(context.state, target, std::move(analyses));
  if (stored_changed) write_analyses_file(target, *stored);
  return updates;
}

// As follow_folder_in_project, for paths in any project's analysis folder:
// a folder that moved from one project's to another's leaves the one and
// arrives in the other.
std::vector<Update> follow_analysis_folder(EventContext& context, const std::optional<std::filesystem::path>& left,
                                           const std::optional<std::filesystem::path>& arrived,
                                           const ResourceId& parent) {
  auto from = left ? find_analysis_folder_target(context.state, *left) : std::nullopt;
  auto to = arrived ? find_analysis_folder_target(context.state, *arrived) : std::nullopt;
  if (!from && !to) return {};
  if (from && to && !local::same_path(from->project, to->project)) {
    auto updates = follow_folder_in_project(context, from, std::nullopt, parent);
    to = find_analysis_folder_target(context.state, *arrived);  // the state changed
    if (to)
      for (Update& u : follow_folder_in_project(context, std::nullopt, to, parent)) updates.push_back(std::move(u));
    return updates;
  }
  return follow_folder_in_project(context, from, to, parent);
}

std::vector<Update> analysis_removed(EventContext& context, const std::filesystem::path& file,
                                     const ResourceId& parent) {
  auto found = find_present_analysis(context.state, file);
  // No script of that name: perhaps a folder, whose removal is told by its
  // path alone when its kind could no longer be read.
  if (!found) return follow_analysis_folder(context, file, std::nullopt, parent);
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

std::vector<Update> handle_analysis_folder_event(EventContext& context, const fs_daemon::Event& event,
                                                 const fs_daemon::ResourceEvent& change) {
  namespace r = fs_daemon::resource;
  if (event.paths.empty() || event.paths.size() > 2) return {};
  std::optional<std::filesystem::path> left, arrived;
  std::visit(
      [&](const auto& sub) {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, r::Created>) {
          arrived = event.paths.back();
        } else if constexpr (std::is_same_v<T, r::Removed>) {
          // A folder moved from a data tree names where it went second.
          left = event.paths[0];
          if (event.paths.size() == 2) arrived = event.paths[1];
        } else if constexpr (std::is_same_v<T, r::Modified>) {
          left = arrived = event.paths[0];
        } else if (event.paths.size() == 2) {
          left = event.paths[0];
          arrived = event.paths[1];
        }
      },
      change);
  return follow_analysis_folder(context, left, arrived, event.id);
}

std::vector<Update> handle_analysis_folder_arrived(EventContext& context, const std::filesystem::path& folder,
                                                   const ResourceId& parent) {
  return follow_analysis_folder(context, std::nullopt, folder, parent);
}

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
