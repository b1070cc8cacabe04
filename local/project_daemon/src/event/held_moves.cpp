/*
 * Carries one held container to its new graph path in a fixed order: clear the target, move owed
 * records, change the state, save the name, publish. Updates collect in the caller's vector, and a
 * stored name that cannot be written becomes an owed record.
 */
#include "local/project_daemon/src/event/held_moves.h"

#include <utility>

#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/write/record_writes.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/path_components.h"

namespace zarp::project_daemon {

bool move_held_container(EventContext& context, const HeldMove& move, const ResourceId& parent,
                         std::vector<Update>& updates) {
  auto publish = [&](update::Subgraph change) {
    updates.push_back(make_update::project_with_id(
        move.project_id, move.project, update::Project{update::Project::Subgraph{std::move(change)}}, parent));
  };
  const NodeGraph& graph = *find_project(context.state, move.project)->fs_resource.present->graph.present;
  if (auto occupant = graph::find(graph, move.to); occupant.ok() && occupant.value()) {
    // The ids are read from the occupant's node, so this comes before the Remove that takes it out
    // of the graph.
    if (move.occupant_left) context.state.ledger.note_departed_ids(graph, *occupant.value(), *move.occupant_left);
    apply_prepared(context.state, graph_action(move.project, GraphAction{GraphAction::Remove{move.to}}));
    publish(update::Subgraph{update::Subgraph::Removed{move.to}});
  }
  move_owed_records(context.state, move.from_folder, move.to_folder);
  OsString name{move.to.filename().native()};
  const bool in_place = local::same_path(move.from.parent_path(), move.to.parent_path());
  // From /a/b to /a/c the parent stays and only the name is set; from /a/b to /d/b the node moves.
  StateAction change = in_place
                           ? container_action(move.project, move.from, ContainerAction{ContainerAction::SetName{name}})
                           : graph_action(move.project, GraphAction{GraphAction::Move{move.from, move.to}});
  // On false, an occupant's removal is already applied and in `updates`, and owed records already
  // follow the new folder.
  if (!reduce(context.state, std::move(change)).ok()) return false;
  // Comes before publishing, which moves `name` away.
  if (move.saves_name) save_name_or_owe(context, move.to_folder, name, move.what);
  if (in_place) publish(update::Subgraph{update::Renamed{move.from, std::move(name)}});
  else publish(update::Subgraph{update::Moved{move.from, move.to}});
  return true;
}

void save_name_or_owe(EventContext& context, const std::filesystem::path& folder, const OsString& name,
                      std::string_view what) {
  // With sync_records off, nothing is written and nothing is owed.
  if (context.config.sync_records && !save_container_name(folder, name, what))
    note_owed(context.state, folder, OwedRecords::Kind::Name);
}

}  // namespace zarp::project_daemon
