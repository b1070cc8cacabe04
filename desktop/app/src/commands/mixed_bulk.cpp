/*
 * Puts one lambda in the command's slot; it finds the project once, applies the same update to
 * both selections and joins their two result lists into one reply text.
 */
#include "desktop/app/src/commands/mixed_bulk.h"

#include "desktop/app/src/commands/common.h"

namespace zarp::desktop::commands {

void register_mixed_bulk_commands(HandlerTable& table) {
  table.set<cmd::PropertiesUpdateBulkMixed>(
      [](daemon_client::Client& db, ResourceId project, std::vector<std::filesystem::path> containers,
         std::vector<ContainerAssets> groups, command::mixed_bulk::PropertiesUpdate update) -> shell::CommandReply {
        // Both selections are checked before the look-up and the first edit, so that a bad path
        // among the asset groups cannot leave the containers already changed.
        ZARP_TRY_CHECKED(check_graph_paths(containers));
        ZARP_TRY_CHECKED(check_graph_paths(group_containers(groups)));
        auto found = find_project(db, project);
        if (!found.ok()) return reject_bulk_lookup(found.error());
        // Every container before the first asset group.
        auto container_results =
            edit_containers(found.value(), containers, [&](ContainerProperties& p) { apply_update(p, update); });
        auto asset_results = edit_assets(found.value(), groups, [&](AssetProperties& p) { apply_update(p, update); });
        return resolve_written(mixed_bulk_results_text(container_results, asset_results));
      });
}

}  // namespace zarp::desktop::commands
