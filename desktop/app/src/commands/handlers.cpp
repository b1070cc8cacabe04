#include "desktop/app/src/commands/analyses_run.h"
#include "desktop/app/src/commands/asset.h"
#include "desktop/app/src/commands/container.h"
#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/src/commands/graph.h"
#include "desktop/app/src/commands/mixed_bulk.h"
#include "desktop/app/src/commands/search_commands.h"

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
  // Analysis runs: trigger_analysis, cancel_analysis, kill_analysis.
  register_analysis_run_commands(table);
}

}  // namespace zarp::desktop::commands
