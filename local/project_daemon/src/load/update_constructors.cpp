/*
 * Wraps payloads into updates for publishing and provides small helpers over paths, analyses and
 * project states. The project constructors all end in project_from_state and the manifest
 * constructors in app, so an identifier is drawn in just those two places, once per update.
 * Payloads are moved through each layer, while the parent id is copied.
 */
#include "local/project_daemon/src/load/update_constructors.h"

#include <algorithm>

#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"

namespace zarp {

namespace make_update {

Update project_from_state(std::optional<ResourceId> project, std::filesystem::path path, update::Project payload,
                          const ResourceId& parent) {
  ResourceId id = ResourceId::new_v7();
  return Update{id, parent, UpdateKind{UpdateKind::Project{std::move(project), std::move(path), std::move(payload)}}};
}

Update project(std::filesystem::path path, update::Project payload, const ResourceId& parent) {
  // The missing id goes out as an empty optional, so a receiver can identify the project only by
  // its path.
  return project_from_state(std::nullopt, std::move(path), std::move(payload), parent);
}

Update project_with_id(ResourceId project, std::filesystem::path path, update::Project payload,
                       const ResourceId& parent) {
  return project_from_state(std::move(project), std::move(path), std::move(payload), parent);
}

Update app(update::App payload, const ResourceId& parent) {
  ResourceId id = ResourceId::new_v7();
  return Update{id, parent, UpdateKind{UpdateKind::App{std::move(payload)}}};
}

Update user_manifest(update::UserManifest payload, const ResourceId& parent) {
  // Two wrappings are needed: the payload becomes an alternative of update::App here, and app()
  // makes that an alternative of UpdateKind.
  return app(update::App{update::App::UserManifest{std::move(payload)}}, parent);
}

Update project_manifest(update::ProjectManifest payload, const ResourceId& parent) {
  return app(update::App{update::App::ProjectManifest{std::move(payload)}}, parent);
}

}  // namespace make_update

size_t count_app_dir_components(const std::filesystem::path& path) {
  auto parts = local::path_components(path);
  // Whole components are compared: "/data/.zarp/x/.zarp" gives 2, "/data/.zarp.bak" gives 0.
  return static_cast<size_t>(std::count(parts.begin(), parts.end(), local::kAppDir));
}

std::vector<ResourceId> added_analysis_ids(const std::vector<AnalysisKind>& reloaded,
                                           const std::vector<state::Analysis>& states) {
  std::vector<ResourceId> out;
  for (const auto& analysis : reloaded) {
    const ResourceId& rid = analysis.rid();
    // The counterpart of collect_removed_analysis_ids, also by rid alone. With a held and a, b, b
    // reloaded, the result is b, b, because the test looks at the states and not at what was
    // already collected.
    bool known = std::any_of(states.begin(), states.end(),
                             [&](const state::Analysis& s) { return s.properties.rid() == rid; });
    if (!known) out.push_back(rid);
  }
  return out;
}

std::vector<std::filesystem::path> project_folder_paths(const std::vector<ProjectState>& projects) {
  std::vector<std::filesystem::path> out;
  out.reserve(projects.size());
  // One path per project, so positions in the result match those in `projects`.
  for (const auto& project : projects) out.push_back(project.path);
  return out;
}

}  // namespace zarp
