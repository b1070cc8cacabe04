// Placeholder until the arriving-tree operations land: nothing is changed
// and nothing is reported.
#include "local/project_daemon/src/event/arriving_trees.h"

namespace zarp::project_daemon {

std::optional<ArrivingTreeReport> reassign_tree_ids(const std::filesystem::path&) { return std::nullopt; }

ArrivingTreeReport initialise_plain_folders(ArrivingTreeReport report) { return report; }

std::string report_text(const ArrivingTreeReport& report) {
  return std::to_string(report.size()) + " folders need attention";
}

}  // namespace zarp::project_daemon
