#include "local/project_daemon/src/event/container_events.h"

#include <string>
#include <utility>

#include "local/project_daemon/src/event/container_file_events.h"
#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/graph_events.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/held_moves.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

namespace {

constexpr std::string_view kRenameEvent = "container rename event";

std::vector<Update> container_renamed(EventContext& context, const fs_daemon::Event& event) {
  if (event.paths.size() != 2) {
    log_dropped_event(kRenameEvent, "it needs the old and the new path", event.paths.empty() ? "" : event.paths[0]);
    return {};
  }
  std::filesystem::path from = event.paths[0];
  std::filesystem::path to = event.paths[1];
  const std::optional<std::string> to_name = platform::last_name(to);
  if (!local::same_path(from.parent_path(), to.parent_path()) || !to_name) {
    log_dropped_event(kRenameEvent, "the new path is not a new name in the same folder", to);
    return {};
  }
  // Reported after the move of a folder above it, naming its old place: the
  // rename is of the folder where that move took it (or the rename itself,
  // found by a reconciliation first).
  auto moved = container_moved_from(context.state, from);
  // Unless a folder made again at the old place was renamed there: the one
  // that the moves took away is still under its old name where they took
  // it, and the folder of the new name is at the reported place.
  if (moved && platform::is_folder(*moved) && !platform::entry_exists(moved->parent_path() / to.filename()) &&
      platform::is_folder(to))
    moved.reset();
  if (moved) {
    to = moved->parent_path() / to.filename();
    from = std::move(*moved);
    // Found by a reconciliation first: only the stored name may lag.
    if (local::same_path(from, to)) {
      save_name_or_owe(context, to, OsString{*to_name}, kRenameEvent);
      return {};
    }
  }
  // A rename to the name it has is no change (and must not drop the node
  // as its own namesake below).
  if (local::same_path(from, to)) return {};

  auto target = find_container_target(context.state, from, kRenameEvent);
  if (!target) return {};
  if (target->graph_path == "/") {
    log_dropped_event(kRenameEvent, "the data folder itself cannot be renamed as a container", from);
    return {};
  }
  if (!held_node(context.state, *target)) {
    // The folder was never held at its old name (it arrived, and moved
    // before it could be loaded there): it arrives at its new one.
    if (platform::is_folder(to)) return reconcile_folder(context, to, event.id);
    log_dropped_event(kRenameEvent, "the graph has no container there", from);
    return {};
  }
  // Renamed to a hidden or ignored name: graph loading no longer holds it.
  if (left_the_data_tree(context.state, *target, to)) return handle_container_folder_removed(context, from, event.id);

  // A folder renamed over an empty sibling replaces it on disk, so its node
  // goes too. The stored name follows the folder's; a file that cannot be
  // read or written keeps its name (the state already has the new one).
  std::vector<Update> updates;
  HeldMove rename{.project = target->project, .project_id = target->project_id, .from = target->graph_path,
                  .to = target->graph_path.parent_path() / *to_name, .from_folder = from, .to_folder = to,
                  .saves_name = true, .what = kRenameEvent};
  (void)move_held_container(context, rename, event.id, updates);
  return updates;
}

std::vector<Update> container_static_event(EventContext& context, const fs_daemon::Event& event,
                                           const fs_daemon::StaticResourceEvent& change, ContainerFile file) {
  // A file renamed into place comes with its old name first and the file
  // last; one renamed away with the file first and its new name last.
  bool two_allowed = !std::holds_alternative<fs_daemon::static_resource::Modified>(change);
  if (event.paths.empty() || event.paths.size() > (two_allowed ? 2u : 1u)) {
    log_dropped_event("container file event", "unexpected number of paths", event.paths.empty() ? "" : event.paths[0]);
    return {};
  }
  bool created = std::holds_alternative<fs_daemon::static_resource::Created>(change);
  if (created && event.paths.size() == 2) {
    // Renamed into place: over a file held it is a modification of that
    // file, and where none was held the modification is its creation.
    return handle_container_file(context, file, fs_daemon::static_resource::Modified{fs_daemon::ModifiedKind::Data},
                                 event.paths.back(), event.id);
  }
  return handle_container_file(context, file, change, event.paths.front(), event.id);
}

std::vector<Update> container_config_dir_event(EventContext& context, const fs_daemon::Event& event,
                                     const fs_daemon::StaticResourceEvent& change) {
  constexpr std::string_view what = "container configuration folder event";
  if (event.paths.size() != 1) {
    log_dropped_event(what, "unexpected number of paths", event.paths.empty() ? "" : event.paths[0]);
    return {};
  }
  if (std::holds_alternative<fs_daemon::static_resource::Created>(change))
    return handle_config_dir_created(context, event.paths[0], event.id);
  if (std::holds_alternative<fs_daemon::static_resource::Removed>(change))
    return handle_config_dir_removed(context, event.paths[0], event.id);
  // A modified ".zarp" folder (its attributes, or an entry that is no
  // configuration file) changes no record; the files report their own events.
  return {};
}

}  // namespace

std::vector<Update> handle_container_event(EventContext& context, fs_daemon::Event event) {
  const auto* kind = std::get_if<fs_daemon::event_kind::Container>(&event.kind);
  if (kind == nullptr) throw BrokenInvariant("invalid event kind");
  namespace c = fs_daemon::event::container;
  return std::visit(
      [&](const auto& sub) -> std::vector<Update> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, c::Renamed>)
          return container_renamed(context, event);
        else if constexpr (std::is_same_v<T, c::ConfigDir>)
          return container_config_dir_event(context, event, sub.event);
        else if constexpr (std::is_same_v<T, c::Properties>)
          return container_static_event(context, event, sub.event, ContainerFile::Properties);
        else if constexpr (std::is_same_v<T, c::Settings>)
          return container_static_event(context, event, sub.event, ContainerFile::Settings);
        else if constexpr (std::is_same_v<T, c::Assets>)
          return container_static_event(context, event, sub.event, ContainerFile::Assets);
        else
          return container_static_event(context, event, sub.event, ContainerFile::Flags);
      },
      kind->event);
}

}  // namespace zarp::project_daemon
