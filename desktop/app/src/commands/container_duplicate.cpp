#include "desktop/app/src/commands/container_duplicate.h"

#include <thread>
#include <utility>
#include <vector>

#include "core/src/json/utf8.h"
#include "desktop/app/src/commands/common.h"
#include "local/src/common/names.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;
using daemon_client::Client;
using Error = command::graph::error::duplicate::Error;
using Duplicate = command::graph::error::duplicate::Duplicate;
using SaveContainer = command::graph::error::duplicate::SaveContainer;
using command::graph::error::duplicate::ContainerFailure;

constexpr int kMoveAttempts = 20;
constexpr std::chrono::milliseconds kMovePause{50};
constexpr std::string_view kStagingName = "data";

std::optional<IoErrorKind> kind_of(const std::optional<local::IoError>& e) {
  if (!e) return std::nullopt;
  return IoErrorKind{e->kind};
}

SaveContainer save_failure(const local::ContainerSaveError& e) {
  if (const auto* dir = std::get_if<local::ContainerSaveError::CreateDir>(&e.value))
    return SaveContainer{SaveContainer::CreateDir{IoErrorKind{dir->error.kind}}};
  const auto& files = std::get<local::ContainerSaveError::SaveFiles>(e.value);
  return SaveContainer{
      SaveContainer::SaveFiles{kind_of(files.properties), kind_of(files.assets), kind_of(files.settings)}};
}

// Every folder of the container's tree that the walk visits, parents before
// their children and siblings in listing order: the container's folder first
// (when it is one), then the sub-folders that are neither hidden nor
// excluded by the ignore files that apply there. Iterative: the depth of the
// tree does not deepen the stack.
std::vector<fs::path> walked_folders(const fs::path& root) {
  std::vector<fs::path> visited;
  if (!platform::is_folder(root)) return visited;
  std::vector<std::pair<fs::path, local::IgnoreStack>> pending{{root, local::ignore_stack_above(root)}};
  while (!pending.empty()) {
    auto [folder, stack] = std::move(pending.back());
    pending.pop_back();
    visited.push_back(folder);
    const std::vector<local::FolderEntry> entries = local::list_folder(folder);
    local::add_listed_ignore_files(folder, entries, stack);
    std::vector<fs::path> children;
    for (const local::FolderEntry& e : entries)
      if (local::keep_walk_folder(e, stack)) children.push_back(e.path);
    // Pushed in reverse, so that siblings are visited in listing order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(*it, stack);
  }
  return visited;
}

// The copy of one visited folder into `copy`; the failure pair otherwise.
std::optional<ContainerFailure> copy_container(const fs::path& folder, const fs::path& copy,
                                               const std::optional<std::string>& top_name) {
  local::LoadedContainerFiles files = local::load_container(folder);
  if (!files.properties.ok() || !files.settings.ok()) {
    Duplicate::Load load;
    if (!files.properties.ok()) load.properties = files.properties.error();
    if (!files.settings.ok()) load.settings = files.settings.error();
    return ContainerFailure{folder, Duplicate{std::move(load)}};
  }
  local::Container made = local::Container::create(copy);
  made.properties = files.properties->properties;
  if (top_name) made.properties.name = *top_name;
  made.analyses = files.properties->analyses;
  made.settings = *files.settings;
  auto saved = made.save();
  if (!saved.ok()) return ContainerFailure{copy, Duplicate{Duplicate::Save{save_failure(saved.error())}}};
  return std::nullopt;
}

Result<void, ErrorKind> move_into_place(const fs::path& from, const fs::path& to,
                                        const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1;; ++attempt) {
    auto moved = platform::rename_no_replace(from, to);
    if (moved.ok()) return {};
    const ErrorKind kind = error_kind_from_errno(moved.error().code);
    if (kind != ErrorKind::PermissionDenied || attempt == kMoveAttempts) return Err{kind};
    pause(kMovePause);
  }
}

shell::CommandReply container_duplicate(Client& db, const ResourceId& project, const fs::path& container) {
  if (!valid_graph_path(container) || is_root_container(container)) return reject(Refusal::InvalidPath);
  auto found = find_project(db, project);
  if (!found.ok()) return reject(found.error());
  auto folder = container_folder(found.value(), container);
  if (!folder.ok()) return reject(folder.error());
  auto duplicated = duplicate_container_folder(folder.value(), [](auto d) { std::this_thread::sleep_for(d); });
  if (!duplicated.ok()) return reject_error(duplicated.error());
  return shell::resolve_null();
}

}  // namespace

Result<void, Error> duplicate_container_folder(const fs::path& folder,
                                               const std::function<void(std::chrono::milliseconds)>& pause) {
  auto copy = local::unique_name(folder);
  if (!copy.ok()) return Err{Error{Error::Filename{IoErrorKind{copy.error()}}}};
  auto tmp = local::create_tmp_folder(copy->parent_path());
  if (!tmp.ok()) return Err{Error{Error::Tmp{IoErrorKind{tmp.error().kind}}}};
  const fs::path staging = tmp.value() / kStagingName;

  std::vector<ContainerFailure> failures;
  const std::string top_name = json::to_utf8_lossy(copy->filename().native());
  for (const fs::path& f : walked_folders(folder)) {
    const fs::path relative = f.lexically_relative(folder);
    const bool top = relative == ".";
    auto failed = copy_container(f, top ? staging : staging / relative,
                                 top ? std::optional<std::string>(top_name) : std::nullopt);
    if (failed) failures.push_back(std::move(*failed));
  }
  Result<void, Error> outcome;
  if (!failures.empty()) {
    outcome = Err{Error{Error::Duplicate{std::move(failures)}}};
  } else if (auto moved = move_into_place(staging, copy.value(), pause); !moved.ok()) {
    outcome = Err{Error{Error::Move{IoErrorKind{moved.error()}}}};
  }
  std::error_code ignored;
  fs::remove_all(tmp.value(), ignored);
  return outcome;
}

void register_container_duplicate_command(HandlerTable& table) {
  table.set<cmd::ContainerDuplicate>(&container_duplicate);
}

}  // namespace zarp::desktop::commands
