/*
 * Applies one project update to the search database as a single transaction. apply_project_update
 * begins it, dispatch picks the handler by the type of the change, and the handler's result
 * decides between commit and rollback. The handlers look records up by path through held_project
 * and held_container, whose NotHeld error marks an update about something the database lacks. That
 * case ends as Dropped with a warning, other errors as Failed with an error log.
 */
#include "desktop/resource_db/src/server/database/project_updates.h"

#include <string>

#include "core/src/json/utf8.h"
#include "desktop/resource_db/src/server/database/update_handlers.h"
#include "platform/src/log.h"

namespace zarp::resource_db {

namespace {

// The handler of `change`; a kind that concerns no record is handled at once.
Handled dispatch(Database& db, const std::filesystem::path& project, const update::Project& change) {
  using P = update::Project;
  // The branches are chosen at compile time from the alternative's type. Handlers get the
  // project's path, not a record id, so each has to find its own record.
  return std::visit(
      [&](const auto& c) -> Handled {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, P::FolderRemoved>) {
          return apply_folder_removed(db, project);
        } else if constexpr (std::is_same_v<C, P::Moved>) {
          return apply_project_moved(db, project, c.value);
        } else if constexpr (std::is_same_v<C, P::Properties>) {
          return apply_project_properties_update(db, project, c.value);
        } else if constexpr (std::is_same_v<C, P::Settings>) {
          return apply_project_settings_update(db, project, c.value);
        } else if constexpr (std::is_same_v<C, P::Graph>) {
          return apply_graph_update(db, project, c.value);
        } else if constexpr (std::is_same_v<C, P::Subgraph>) {
          return apply_subgraph_update(db, project, c.value);
        } else if constexpr (std::is_same_v<C, P::Container>) {
          // A container change holds a second variant, the file concerned. Its last branch has no
          // type test: a kind added to update::Container would also go to the flags handler.
          return std::visit(
              [&](const auto& file) -> Handled {
                using F = std::decay_t<decltype(file)>;
                using K = update::Container;
                if constexpr (std::is_same_v<F, K::Properties>)
                  return apply_container_properties_update(db, project, c.path, file.value);
                else if constexpr (std::is_same_v<F, K::Settings>)
                  return apply_container_settings_update(db, project, c.path, file.value);
                else if constexpr (std::is_same_v<F, K::Assets>)
                  return apply_assets_update(db, project, c.path, file.value);
                else
                  return apply_flags_update(db, project, c.path, file.value);
              },
              c.update.value);
        } else if constexpr (std::is_same_v<C, P::Asset>) {
          // The asset is found by its own id alone, so neither the project's path nor a
          // container's is passed.
          return apply_single_asset_update(db, c.asset, c.update);
        } else {
          // Analyses and the files of assets and analyses: no record holds them.
          return Handled{};
        }
      },
      change.value);
}

std::string describe_update(const Update& update, const std::filesystem::path& project) {
  return "update " + to_string(update.id) + " of project \"" + json::to_utf8_lossy(project.native()) + "\"";
}

}  // namespace

// The text must be a noun phrase, because the log line continues it: "the project" becomes
// "dropped: the project is not held".
UpdateNotApplied not_held(std::string what) {
  return UpdateNotApplied{UpdateNotApplied::Why::NotHeld, std::move(what), {}};
}

// Keeps two outcomes apart: a lookup that the database refuses returns early with the step's
// error, while one that succeeds without a match becomes NotHeld.
Result<RecordId, UpdateNotApplied> held_project(Database& db, const std::filesystem::path& path) {
  auto id = ZARP_TRY(at_step("project_id_by_path", project_id_by_path(db, path)));
  if (!id) return Err{not_held("the project")};
  return std::move(*id);
}

Result<RecordId, UpdateNotApplied> held_container(Database& db, const RecordId& project,
                                                  const std::filesystem::path& container) {
  auto id = ZARP_TRY(at_step("container_id_by_path", container_id_by_path(db, project, container)));
  if (!id) return Err{not_held("the container \"" + json::to_utf8_lossy(container.native()) + "\"")};
  return std::move(*id);
}

UpdateOutcome apply_project_update(Database& db, Update update) {
  const auto* project = std::get_if<UpdateKind::Project>(&update.kind.value);
  // Checked before the transaction begins, so an update of another kind throws with the database
  // untouched.
  if (!project) throw BrokenInvariant("invalid event kind");
  auto transaction = Transaction::begin(db);
  if (!transaction.ok()) {
    platform::log_error("search database: " + describe_update(update, project->path) +
                        " not applied: begin transaction: " + describe(transaction.error()));
    return UpdateOutcome::Failed;
  }
  // A handler that throws leaves through the transaction's rollback.
  Handled handled = dispatch(db, project->path, project->update);
  if (handled.ok()) {
    auto committed = transaction->commit();
    if (committed.ok()) return UpdateOutcome::Applied;
    // A failed commit is recast as a handler failure, so that it shares the log line and the
    // outcome below.
    handled = Err{UpdateNotApplied{UpdateNotApplied::Why::Failed, "commit", describe(committed.error())}};
  }
  // Neither return below commits, so leaving the function undoes whatever the handler wrote. A
  // rename that changed the container's record but then found no tree to move is taken back whole,
  // although it counts only as Dropped.
  const UpdateNotApplied& why = handled.error();
  if (why.why == UpdateNotApplied::Why::NotHeld) {
    platform::log_warn("search database: " + describe_update(update, project->path) + " dropped: " + why.step +
                       " is not held");
    return UpdateOutcome::Dropped;
  }
  platform::log_error("search database: " + describe_update(update, project->path) + " rolled back: " + why.step +
                      " failed: " + why.detail);
  return UpdateOutcome::Failed;
}

// Hands on the database alone, so the handlers have no access to the server's daemon client.
UpdateOutcome apply_project_update(DatabaseServer& server, Update update) {
  return apply_project_update(server.database, std::move(update));
}

}  // namespace zarp::resource_db
