#include "local/project_daemon/src/service/state_queries.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "local/project_daemon/src/query/project_lookup.h"
#include "local/project_daemon/src/query/query_errors.h"
#include "local/project_daemon/src/state/reply.h"
#include "local/src/common/path_components.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {
namespace state_query_detail {

const NodeGraph* present_graph(const ProjectState* project) {
  if (!project || !project->fs_resource.present) return nullptr;
  const auto& graph = project->fs_resource.present->graph.present;
  return graph ? &*graph : nullptr;
}

reply::GraphReply project_graph(const DaemonState& state, const std::filesystem::path& folder) {
  const NodeGraph* graph = present_graph(find_project(state, folder));
  if (!graph) return std::nullopt;
  return graph::to_serializable(*graph);
}

reply::AssetStateReply asset_state(const DaemonState& state, const query::State::Asset& request) {
  const NodeGraph* graph = present_graph(find_project(state, request.project));
  if (!graph) return std::nullopt;
  auto found = graph::find(*graph, request.container);
  if (!found.ok() || !found.value()) return std::nullopt;
  LockedContainer container = found.value()->lock();
  if (!container->assets.ok()) return std::nullopt;
  for (const state::Asset& a : container->assets.value())
    if (local::same_path(a.inner.path, request.asset)) return a;
  return std::nullopt;
}

reply::UserReply user_info(const DaemonState& state, const ResourceId& user) {
  if (!state.user_manifest.ok()) return std::nullopt;
  for (const User& u : state.user_manifest.value())
    if (u.rid == user) return u;
  return std::nullopt;
}

bool grants_any_right(const ProjectResources& resources, const ResourceId& user) {
  if (!resources.settings.ok()) return false;
  const PermissionsMap& permissions = resources.settings.value().permissions;
  auto entry = permissions.find(user);
  return entry != permissions.end() && (entry->second.read || entry->second.write || entry->second.execute);
}

reply::ProjectEntriesReply user_projects(const DaemonState& state, const ResourceId& user) {
  reply::ProjectEntriesReply entries;
  for (const ProjectState& project : state.projects)
    if (project.fs_resource.present && grants_any_right(*project.fs_resource.present, user))
      entries.emplace_back(project.path, to_project_data(*project.fs_resource.present));
  return entries;
}

reply::ProjectsReply all_projects(const DaemonState& state) {
  reply::ProjectsReply projects;
  projects.reserve(state.projects.size());
  for (const ProjectState& project : state.projects) projects.push_back(to_state_project(project));
  return projects;
}

reply::ProjectsReply projects_at(const DaemonState& state, const std::vector<std::filesystem::path>& folders) {
  reply::ProjectsReply projects;
  for (const std::filesystem::path& folder : folders)
    if (const ProjectState* project = find_project(state, folder)) projects.push_back(to_state_project(*project));
  return projects;
}

reply::ProjectEntryReply project_entry(const DaemonState& state, const ResourceId& id) {
  auto found = find_project_by_id(state, id);
  if (!found) return std::nullopt;
  return ProjectEntry{found->state->path, to_project_data(*found->state->fs_resource.present)};
}

reply::ProjectResourcesReply project_resources(const DaemonState& state, const ResourceId& id) {
  auto found = find_project_by_id(state, id);
  if (!found) return std::nullopt;
  FolderResource<Graph> graph;
  if (found->graph) graph.present = graph::to_serializable(*found->graph);
  return ProjectResourcesEntry{found->state->path, to_project_data(*found->state->fs_resource.present),
                               std::move(graph)};
}

}  // namespace state_query_detail

namespace sq = state_query_detail;

std::optional<json::Value> handle_state_query(const DaemonState& state, query::State request) {
  using S = query::State;
  return std::visit(
      [&](auto& kind) -> std::optional<json::Value> {
        using K = std::decay_t<decltype(kind)>;
        Dropped dropped;
        if constexpr (std::is_same_v<K, S::UserManifest>) {
          return finish_reply("State UserManifest", reply::user_manifest(state.user_manifest));
        } else if constexpr (std::is_same_v<K, S::ProjectManifest>) {
          auto built = reply::project_manifest(state.project_manifest, &dropped);
          return finish_reply("State ProjectManifest", std::move(built), dropped);
        } else if constexpr (std::is_same_v<K, S::LocalConfig>) {
          return finish_reply("State LocalConfig", reply::local_config(state.local_config));
        } else if constexpr (std::is_same_v<K, S::Projects>) {
          auto built = reply::projects(sq::all_projects(state), &dropped);
          return finish_reply("State Projects", std::move(built), dropped);
        } else if constexpr (std::is_same_v<K, S::Graph>) {
          return finish_reply("State Graph", reply::graph(sq::project_graph(state, kind.value)));
        } else {
          return finish_reply("State Asset", reply::asset_state(sq::asset_state(state, kind)));
        }
      },
      request.value);
}

std::optional<json::Value> handle_user_query(const DaemonState& state, query::User request) {
  if (const auto* info = std::get_if<query::User::Info>(&request.value))
    return finish_reply("User Info", reply::user(sq::user_info(state, info->value)));
  const auto& projects = std::get<query::User::Projects>(request.value);
  Dropped dropped;
  auto built = reply::project_entries(sq::user_projects(state, projects.value), &dropped);
  return finish_reply("User Projects", std::move(built), dropped);
}

std::optional<json::Value> handle_project_query(const DaemonState& state, query::Project request) {
  using P = query::Project;
  return std::visit(
      [&](auto& kind) -> std::optional<json::Value> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, P::Get>) {
          reply::ProjectReply project;
          if (const ProjectState* found = find_project(state, kind.value)) project = to_state_project(*found);
          return finish_reply("Project Get", reply::project(project));
        } else if constexpr (std::is_same_v<K, P::GetById>) {
          return finish_reply("Project GetById", reply::project_entry(sq::project_entry(state, kind.value)));
        } else if constexpr (std::is_same_v<K, P::Path>) {
          reply::PathReply path;
          if (auto found = find_project_by_id(state, kind.value)) path = found->state->path;
          return finish_reply("Project Path", reply::path(path));
        } else if constexpr (std::is_same_v<K, P::GetMany>) {
          Dropped dropped;
          auto built = reply::projects(sq::projects_at(state, kind.value), &dropped);
          return finish_reply("Project GetMany", std::move(built), dropped);
        } else {
          return finish_reply("Project Resources", reply::project_resources(sq::project_resources(state, kind.value)));
        }
      },
      request.value);
}

std::optional<std::string> project_resources_text(const DaemonState& state, const ResourceId& id) {
  std::string text;
  json::TextWriter out(text, json::Layout::Compact, json::KeyOrder::Sorted);
  auto found = find_project_by_id(state, id);
  if (!found) {
    out.write_null();
    return text;
  }
  out.begin_array();
  json::Codec<std::filesystem::path>::write(out, found->state->path);
  json::Codec<ProjectData>::write(out, to_project_data(*found->state->fs_resource.present));
  if (found->graph) {
    out.begin_object();
    out.key("Present");
    graph::write_graph(out, *found->graph);
    out.end_object();
  } else {
    out.write_string("Absent");
  }
  out.end_array();
  if (!out.failure()) return text;
  platform::log_error("Project Resources reply cannot be written: " + *out.failure());
  return std::nullopt;
}

}  // namespace zarp::project_daemon
