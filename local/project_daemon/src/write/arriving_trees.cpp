#include "local/project_daemon/src/write/arriving_trees.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/state/data_trees.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/state/between_steps.h"
#include "local/src/common/ignore.h"
#include "local/src/common/json_file.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/common/walker.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"

namespace zarp::project_daemon {

namespace {

local::EntryType arriving_entry_type(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return local::EntryType::Other;
  if (std::filesystem::is_symlink(status)) return local::EntryType::Symlink;
  if (std::filesystem::is_directory(status)) return local::EntryType::Folder;
  if (std::filesystem::is_regular_file(status)) return local::EntryType::File;
  return local::EntryType::Other;
}

// Visits `root`, then every folder below it that graph loading would hold,
// parents first, siblings in listing order. Iterative: deep trees need no
// stack depth.
template <class Visit>
void walk_arriving_tree(const std::filesystem::path& root, Visit visit) {
  struct Pending {
    std::filesystem::path path;
    std::shared_ptr<const IgnoreChain> rules;  // the rules over this folder's entries' ancestors
  };
  std::vector<Pending> stack;
  stack.push_back(Pending{root, std::make_shared<const IgnoreChain>(graph_ignore_rules_above(root))});
  while (!stack.empty()) {
    // A stopping process takes no more folders in.
    if (!between_steps()) return;
    Pending current = std::move(stack.back());
    stack.pop_back();
    visit(current.path);
    auto rules = current.rules;
    IgnoreChain own = *rules;
    add_graph_ignore_files(current.path, own);
    rules = std::make_shared<const IgnoreChain>(std::move(own));
    std::vector<std::filesystem::path> kept;
    for (auto& entry : local::list_folder(current.path))
      if (is_graph_folder_entry(entry, *rules)) kept.push_back(std::move(entry.path));
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack.push_back(Pending{std::move(*it), rules});
  }
}

// How many folders initialise_plain_folders and reassign_tree_ids hold open
// at once.
constexpr std::size_t kFoldersHeldAtOnce = 256;

bool side_done(const FolderSide& side) { return std::holds_alternative<folder_side::Done>(side); }

bool side_missing(const FolderSide& side) {
  const auto* failed = std::get_if<folder_side::LoadFailed>(&side);
  return failed != nullptr && failed->error.is_io() && failed->error.kind == ErrorKind::NotFound;
}

template <class T>
FolderSide saved_side(const Result<T, local::IoError>& saved) {
  if (saved.ok()) return folder_side::Done{};
  return folder_side::SaveFailed{saved.error().kind};
}

// The writes of one side of many folders, made durable together; each
// folder's outcome of that side is set from its own write.
struct SideWrites {
  std::vector<local::FileWrite> writes;
  std::vector<size_t> owners;  // the folder of each write

  void stage(size_t folder, const std::filesystem::path& path, Result<std::string, local::IoError> text,
             FolderSide& side) {
    if (!text.ok()) {
      side = folder_side::SaveFailed{text.error().kind};
      return;
    }
    writes.push_back(local::FileWrite{path, std::move(text).value()});
    owners.push_back(folder);
  }

  template <class SideOf>
  void write(SideOf side_of) {
    const auto results = local::write_files_together(writes);
    for (size_t w = 0; w < results.size(); ++w) side_of(owners[w]) = saved_side(results[w]);
  }
};

// New ids for the folders of one step: a new id in "container.json" and new
// ids for the assets of "assets.json" of each; the folders whose sides were
// not both written back are appended to `report`.
void reassign_folders_ids(std::span<const std::filesystem::path> visited, std::vector<WrittenId>* written,
                          ArrivingTreeReport& report) {
  // Both files are read and written through the folder itself: renamed or
  // moved meanwhile, it keeps a container whose ids are all new.
  std::vector<platform::HeldFolder> held;
  held.reserve(visited.size());
  std::vector<folder_outcome::Sides> sides(visited.size(), {folder_side::Done{}, folder_side::Done{}});
  // The asset lists first, the container ids last: a copy is told by its
  // container id, shared with the original. Stopped between the two (a
  // kill), the folder still holds the shared id, and the start-up load
  // renews it again, asset ids and all; the other way round it would keep
  // a new container id over the original's asset ids for good. Each side of
  // all the folders is made durable together, as one flush per folder and
  // file kept the tree half-written for long (a command removing it meets
  // our files the longer).
  SideWrites lists;
  for (size_t i = 0; i < visited.size(); ++i) {
    const std::filesystem::path& folder = held.emplace_back(visited[i]).path();
    // Records given new ids are a copy's (or came from elsewhere as one),
    // and so is a temporary file beside them: the write it was part of was
    // in flight in the original, through the original's file, and nobody
    // will finish it here. None of this daemon's writes is in flight here
    // (they end before the next change is handled, and none runs beside
    // this one in the same folder), so it goes whatever its age: young, the
    // stale cleanup of loads would keep it an hour at least, and nothing
    // might load the folder again after that.
    (void)local::remove_copied_temporaries(local::app_dir_path(folder));
    auto assets = local::load_container_assets(folder);
    if (!assets.ok()) {
      sides[i].assets = folder_side::LoadFailed{std::move(assets).error()};
      continue;
    }
    AssetList list = std::move(assets).value();
    for (auto& asset : list) asset.rid = ResourceId::new_v4();
    // Into the records folder the list was read from, never a new one.
    lists.stage(i, local::assets_file_path(folder), local::to_pretty_json(list), sides[i].assets);
  }
  lists.write([&](size_t i) -> FolderSide& { return sides[i].assets; });
  SideWrites properties;
  std::vector<std::optional<ResourceId>> rids(visited.size());  // each container's new id, once staged
  for (size_t i = 0; i < visited.size(); ++i) {
    if (std::holds_alternative<folder_side::SaveFailed>(sides[i].assets)) {
      // A list that could not be written back leaves the id shared as well:
      // the folder is still told as a copy, and renewed whole at the next
      // start-up load.
      sides[i].properties = sides[i].assets;
      continue;
    }
    const std::filesystem::path& folder = held[i].path();
    auto loaded = local::load_container_properties(folder);
    if (!loaded.ok()) {
      sides[i].properties = folder_side::LoadFailed{std::move(loaded).error()};
      continue;
    }
    StoredProperties stored = std::move(loaded).value();
    stored.rid = ResourceId::new_v4();
    rids[i] = stored.rid;
    // Named after its own folder, as any container the daemon holds: the
    // records may name the folder they were copied from, or a folder that
    // was renamed where no daemon saw it (a copy taken of a copy, before its
    // name was saved), and nothing else reads a folder inside an arrived
    // tree again to name it.
    stored.properties.name = json::to_utf8_lossy(visited[i].filename().native());
    properties.stage(i, local::container_file_path(folder), local::to_pretty_json(stored), sides[i].properties);
  }
  properties.write([&](size_t i) -> FolderSide& { return sides[i].properties; });
  for (size_t i = 0; i < visited.size(); ++i) {
    if (written != nullptr && rids[i] && side_done(sides[i].properties))
      if (auto identifier = platform::read_file_identifier(held[i].path()); identifier.ok())
        written->push_back(WrittenId{*rids[i], identifier.value(), visited[i]});
    if (!(side_done(sides[i].properties) && side_done(sides[i].assets)))
      report.emplace_back(visited[i], FolderOutcome{std::move(sides[i])});
  }
}

ErrorKind container_save_kind(const local::ContainerSaveError& e) {
  if (const auto* create = std::get_if<local::ContainerSaveError::CreateDir>(&e.value)) return create->error.kind;
  const auto& files = std::get<local::ContainerSaveError::SaveFiles>(e.value);
  for (const auto* failed : {&files.properties, &files.assets, &files.settings})
    if (*failed) return (*failed)->kind;
  return ErrorKind::Other;
}

std::string describe_side(const FolderSide& side) {
  if (std::holds_alternative<folder_side::Done>(side)) return "done";
  if (const auto* failed = std::get_if<folder_side::LoadFailed>(&side)) return "load failed " + describe(failed->error);
  return "save failed " + std::string(name(std::get<folder_side::SaveFailed>(side).error));
}

}  // namespace

bool is_data_tree_folder(const std::filesystem::path& data_folder, const std::filesystem::path& folder) {
  auto inside = graph_path_below(data_folder, folder);
  if (!inside) return false;
  IgnoreChain rules = graph_ignore_rules_above(data_folder);
  std::filesystem::path current = data_folder;
  for (const auto& name : local::path_components(inside->relative_path())) {
    add_graph_ignore_files(current, rules);
    current /= name;
    if (!is_graph_folder_entry(local::FolderEntry{current, arriving_entry_type(current)}, rules)) return false;
  }
  return true;
}

std::optional<ArrivingTreeReport> reassign_tree_ids(const std::filesystem::path& folder, const KeepsIds& keep,
                                                    std::vector<WrittenId>* written) {
  std::vector<std::filesystem::path> folders;
  walk_arriving_tree(folder, [&](const std::filesystem::path& visited) {
    // It only moved here and keeps its ids, and the name it is stored by
    // (`keep` names it after its folder when it was renamed on its way).
    if (!(keep && keep(visited))) folders.push_back(visited);
  });
  ArrivingTreeReport report;
  for (size_t start = 0; start < folders.size(); start += kFoldersHeldAtOnce) {
    // A stopping process writes no more.
    if (!between_steps()) break;
    const std::span<const std::filesystem::path> all(folders);
    reassign_folders_ids(all.subspan(start, std::min(kFoldersHeldAtOnce, folders.size() - start)), written, report);
  }
  if (report.empty()) return std::nullopt;
  return report;
}

AssetList collect_folder_assets(FolderReadings& readings, const std::filesystem::path& folder) {
  AssetList assets;
  for (const auto& entry : local::list_folder(folder))
    if (entry.type == local::EntryType::File) assets.push_back(readings.listed_asset(entry.path.filename()));
  return assets;
}

ArrivingTreeReport initialise_plain_folders(FolderReadings& readings, ArrivingTreeReport report,
                                            std::vector<WrittenId>* written) {
  std::vector<bool> plain(report.size(), false);
  std::vector<std::optional<WrittenId>> made;  // the id of each new container and its folder, in order
  std::vector<Result<void, local::ContainerSaveError>> saved;
  std::vector<local::Container> plain_folders;
  // Each folder is held open while its records are written, so that a
  // folder renamed or moved meanwhile (or below a folder that was) gets them
  // whole at its new place instead of a part of them; a folder's records are
  // never split between two places. Held a bounded number at a time, to
  // stay well inside the descriptor limit.
  std::vector<platform::HeldFolder> held;
  held.reserve(kFoldersHeldAtOnce);
  auto save_held = [&] {
    // Durable together: one flush for many folders, not three per folder.
    for (auto& one : local::save_existing_containers(plain_folders)) saved.push_back(std::move(one));
    plain_folders.clear();
    held.clear();
  };
  for (std::size_t i = 0; i < report.size(); ++i) {
    // Queries waiting meanwhile are answered (a stop needs nothing here:
    // a stopping process writes no more files, and what is not written is
    // owed).
    (void)between_steps();
    const auto& [folder, outcome] = report[i];
    const auto* sides = std::get_if<folder_outcome::Sides>(&outcome);
    plain[i] = sides != nullptr && side_missing(sides->properties) && side_missing(sides->assets) &&
               !platform::entry_exists(folder / local::kAppDir);
    if (!plain[i]) continue;
    const std::filesystem::path& through = held.emplace_back(folder).path();
    local::Container container = local::Container::create(folder);  // named as the walk found it
    container.base_path = through;
    container.assets = collect_folder_assets(readings, through);
    auto identifier = platform::read_file_identifier(through);
    made.push_back(identifier.ok() ? std::optional<WrittenId>(WrittenId{container.rid, identifier.value(), folder})
                                   : std::nullopt);
    plain_folders.push_back(std::move(container));
    if (held.size() == kFoldersHeldAtOnce) save_held();
  }
  save_held();
  ArrivingTreeReport left;
  for (std::size_t i = 0, p = 0; i < report.size(); ++i) {
    if (!plain[i]) {
      left.push_back(std::move(report[i]));
    } else if (const auto& one = saved[p++]; !one.ok()) {
      left.emplace_back(std::move(report[i].first), folder_outcome::InitFailed{container_save_kind(one.error())});
    } else if (written != nullptr && made[p - 1]) {
      written->push_back(*made[p - 1]);
    }
  }
  return left;
}

ArrivingTreeReport prepare_arriving_tree(FolderReadings& readings, const std::filesystem::path& data_folder,
                                         const std::filesystem::path& folder, const KeepsIds& keep,
                                         std::vector<WrittenId>* written) {
  if (!is_data_tree_folder(data_folder, folder)) return {};
  auto report = reassign_tree_ids(folder, keep, written);
  if (!report) return {};
  return initialise_plain_folders(readings, std::move(*report), written);
}

std::string report_text(const ArrivingTreeReport& report) {
  std::string text = std::to_string(report.size()) + " folders need attention";
  for (const auto& [folder, outcome] : report) {
    text += "; " + folder.string() + ": ";
    if (const auto* sides = std::get_if<folder_outcome::Sides>(&outcome))
      text += "properties " + describe_side(sides->properties) + ", assets " + describe_side(sides->assets);
    else
      text +=
          "new container not saved (" + std::string(name(std::get<folder_outcome::InitFailed>(outcome).error)) + ")";
  }
  return text;
}

}  // namespace zarp::project_daemon
