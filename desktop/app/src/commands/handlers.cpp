#include "desktop/app/src/commands/analyses_associations.h"
#include "desktop/app/src/commands/analyses_add.h"
#include "desktop/app/src/commands/analyses_run.h"
#include "desktop/app/src/commands/asset.h"
#include "desktop/app/src/commands/container_duplicate.h"
#include "desktop/app/src/commands/container.h"
#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/src/commands/fs.h"
#include "desktop/app/src/commands/graph.h"
#include "desktop/app/src/commands/mixed_bulk.h"
#include "desktop/app/src/commands/project.h"
#include "desktop/app/src/commands/search_commands.h"
#include "desktop/app/src/commands/settings.h"
#include "desktop/app/src/commands/user.h"
#include "desktop/app/src/commands/system.h"

namespace zarp::desktop::commands {

// Each command's handler is set here as it is built, for example
//   table.set<cmd::Logout>(&user::logout);
// where the handler takes the parameters of its table entry, already taken
// and typed, and returns its reply. Until then its slot rejects with
// "not yet implemented".
void register_command_handlers(HandlerTable& table) {
  register_search_commands(table);
  register_container_commands(table);
  register_asset_commands(table);
  register_mixed_bulk_commands(table);
  register_graph_commands(table);
  // Projects, users, settings and analysis associations.
  register_project_commands(table);
  register_user_commands(table);
  register_settings_commands(table);
  register_analyses_association_commands(table);
  // Files brought into projects, container copies, dialogs and the system.
  register_fs_commands(table);
  register_container_duplicate_command(table);
  register_analyses_add_command(table);
  register_system_commands(table);
  // Analysis runs: trigger_analysis, cancel_analysis, kill_analysis.
  register_analysis_run_commands(table);
}

}  // namespace zarp::desktop::commands
