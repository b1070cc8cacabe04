#include "desktop/app/src/commands/container_duplicate.h"

#include <sys/stat.h>

#include <optional>
#include <string>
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

// The copy of one visited folder into `copy`, a folder staged beneath the
// temporary folder (made there, never through a link, and written through
// while held open); the failure pair otherwise, with `shown` as its path.
std::optional<ContainerFailure> copy_container(const fs::path& folder, const platform::OpenFolder& tmp,
                                               const fs::path& staged, const fs::path& shown,
                                               const std::optional<std::string>& top_name) {
  local::LoadedContainerFiles files = local::load_container(folder);
  if (!files.properties.ok() || !files.settings.ok()) {
    Duplicate::Load load;
    if (!files.properties.ok()) load.properties = files.properties.error();
    if (!files.settings.ok()) load.settings = files.settings.error();
    return ContainerFailure{folder, Duplicate{std::move(load)}};
  }
  auto copy = platform::open_beneath(tmp, staged, true);
  if (!copy.ok()) {
    const IoErrorKind kind{error_kind_from_errno(copy.error().code)};
    return ContainerFailure{shown, Duplicate{Duplicate::Save{SaveContainer{SaveContainer::CreateDir{kind}}}}};
  }
  local::Container made = local::Container::create(shown);
  made.base_path = copy->path();
  made.properties = files.properties->properties;
  if (top_name) made.properties.name = *top_name;
  made.analyses = files.properties->analyses;
  made.settings = *files.settings;
  auto saved = made.save_existing();
  if (!saved.ok()) return ContainerFailure{shown, Duplicate{Duplicate::Save{save_failure(saved.error())}}};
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

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The staged copy renamed to `name` beside the container, only when the
// staging folder is still the one this command made: an entry put in its
// place is never moved into the data tree (and one that slipped in between
// the look and the rename is moved back out).
Result<void, ErrorKind> move_staged(const platform::OpenFolder& parent, const platform::OpenFolder& tmp,
                                    const std::optional<struct stat>& staged, const std::string& name,
                                    const std::function<void(std::chrono::milliseconds)>& pause) {
  const std::string staging(kStagingName);
  if (staged) {
    auto there = platform::entry_in(tmp, staging);
    if (!there.ok() || !same_entry(there.value(), *staged)) return Err{ErrorKind::NotFound};
  }
  ZARP_TRY(move_into_place(tmp.path() / staging, parent.path() / name, pause));
  if (!staged) return {};
  auto arrived = platform::entry_in(parent, name);
  if (arrived.ok() && same_entry(arrived.value(), *staged)) return {};
  if (arrived.ok()) (void)platform::rename_no_replace(parent.path() / name, tmp.path() / staging);
  return Err{ErrorKind::NotFound};
}

shell::CommandReply container_duplicate(Client& db, const ResourceId& project, const fs::path& container) {
  if (!valid_graph_path(container) || is_root_container(container)) return reject(Refusal::InvalidPath);
  const ProjectFolders found = ZARP_TRY_CHECKED(find_project(db, project));
  auto entry = open_container_entry(found, container);
  if (!entry.ok()) {
    if (entry.error().refusal) return reject(*entry.error().refusal);
    return reject_error(Error{Error::Filename{IoErrorKind{entry.error().kind}}});
  }
  auto duplicated = duplicate_container_in(entry->parent, entry->name, [](auto d) { std::this_thread::sleep_for(d); });
  if (!duplicated.ok()) return reject_error(duplicated.error());
  return shell::resolve_null();
}

}  // namespace

Result<void, Error> duplicate_container_folder(const fs::path& folder,
                                               const std::function<void(std::chrono::milliseconds)>& pause) {
  auto parent = platform::OpenFolder::open(folder.parent_path());
  if (!parent.ok()) return Err{Error{Error::Filename{IoErrorKind{error_kind_from_errno(parent.error().code)}}}};
  return duplicate_container_in(parent.value(), folder.filename().native(), pause);
}

Result<void, Error> duplicate_container_in(const platform::OpenFolder& parent, const std::string& name,
                                           const std::function<void(std::chrono::milliseconds)>& pause) {
  const fs::path folder = parent.shown() / name;
  auto copy = local::unique_name(parent.path() / name);
  if (!copy.ok()) return Err{Error{Error::Filename{IoErrorKind{copy.error()}}}};
  const std::string copy_name = copy->filename().native();
  const std::string tmp_name = local::tmp_file_name();
  auto tmp = platform::create_folder_in(parent, tmp_name);
  if (!tmp.ok()) return Err{Error{Error::Tmp{IoErrorKind{error_kind_from_errno(tmp.error().code)}}}};
  const fs::path shown_staging = parent.shown() / tmp_name / kStagingName;

  std::vector<ContainerFailure> failures;
  std::optional<struct stat> staged;
  const std::string top_name = json::to_utf8_lossy(copy_name);
  for (const fs::path& f : walked_folders(folder)) {
    const fs::path relative = f.lexically_relative(folder);
    const bool top = relative == ".";
    const fs::path inside = top ? fs::path(kStagingName) : fs::path(kStagingName) / relative;
    auto failed = copy_container(f, tmp.value(), inside, top ? shown_staging : shown_staging / relative,
                                 top ? std::optional<std::string>(top_name) : std::nullopt);
    if (failed) failures.push_back(std::move(*failed));
    if (top && !failed)
      if (auto made = platform::entry_in(tmp.value(), std::string(kStagingName)); made.ok()) staged = made.value();
  }
  Result<void, Error> outcome;
  if (!failures.empty()) {
    outcome = Err{Error{Error::Duplicate{std::move(failures)}}};
  } else if (auto moved = move_staged(parent, tmp.value(), staged, copy_name, pause); !moved.ok()) {
    outcome = Err{Error{Error::Move{IoErrorKind{moved.error()}}}};
  }
  // By its name in the parent held open: the path through the temporary
  // folder's own descriptor is a link, which would be removed itself. An
  // entry put into it while it is emptied keeps it: emptied again, a few
  // times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code failed;
    fs::remove_all(parent.path() / tmp_name, failed);
    if (!failed) break;
  }
  return outcome;
}

void register_container_duplicate_command(HandlerTable& table) {
  table.set<cmd::ContainerDuplicate>(&container_duplicate);
}

}  // namespace zarp::desktop::commands
