#include "local/project_daemon/src/event/handler_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "core/src/json/utf8.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

bool is_missing_file(const IoSerde& error) { return error.is_io() && error.kind == ErrorKind::NotFound; }

void apply_prepared(DaemonState& state, StateAction action) {
  auto applied = reduce(state, std::move(action));
  if (!applied.ok()) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: " + describe(applied.error()));
}

bool save_container_name(const std::filesystem::path& folder, const OsString& name, std::string_view what) {
  // Read and written back through the folder held open: moved meanwhile, it
  // gets its own record back, never another folder's that took its place.
  platform::HeldFolder held(folder);
  auto properties = local::load_container_properties(held.path());
  if (!properties.ok()) {
    log_dropped_event(what, "the container's name is not saved: " + describe(properties.error()), folder);
    return !is_missing_file(properties.error());
  }
  std::string text = json::to_utf8_lossy(name.bytes);
  if (properties.value().properties.name == text) return true;
  StoredProperties renamed = std::move(properties).value();
  renamed.properties.name = std::move(text);
  auto saved = local::save_container_properties(renamed, held.path());
  if (!saved.ok()) log_dropped_event(what, "the container's name is not saved: " + local::describe(saved.error()), folder);
  return saved.ok();
}

namespace {

enum class AssetsEdit { Changed, Unchanged, Failed };

// A path's text in normal form without a trailing separator, as moves are
// noted.
std::string normal_text(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void owe_asset_edit(DaemonState& state, const std::filesystem::path& folder, const OwedAssetEdit& edit);

// Past this many folders gathered, what is gathered is written: each holds
// its folder open.
constexpr size_t kGatheredListsAtMost = 64;

}  // namespace

struct AssetListWrites::Gathering {
  // A folder's asset list as the edits gathered so far left it, read once
  // through the folder held open; the edits are made again, in order, on
  // the list as it is read when it is written, so that a list someone else
  // wrote meanwhile keeps what they wrote.
  struct List {
    std::filesystem::path folder;
    platform::HeldFolder held;
    AssetList list;
    std::vector<std::function<bool(AssetList&)>> edits;
    // What is owed to the folder if it has gone by then (by its edits).
    std::vector<OwedAssetEdit> owed;
    std::string what;
  };
  std::vector<List> lists;
  std::unordered_map<std::string, size_t> at;  // by the folder's path text
  bool on = false;
  DaemonState* state = nullptr;  // where edits that cannot be written are owed
  Gathering* before = nullptr;
};

namespace {

using Gathering = AssetListWrites::Gathering;

thread_local Gathering* gathering = nullptr;

// Writes each gathered list once; none is gathered afterwards.
void write_gathered(Gathering& g) {
  std::vector<Gathering::List> lists = std::move(g.lists);
  g.lists.clear();
  g.at.clear();
  for (Gathering::List& gathered : lists) {
    try {
      auto loaded = local::load_container_assets(gathered.held.path());
      std::optional<std::string> failure;
      if (!loaded.ok()) {
        failure = "\"assets.json\" cannot be read: " + describe(loaded.error());
      } else {
        AssetList assets = std::move(loaded).value();
        bool changed = false;
        for (const auto& edit : gathered.edits) changed = edit(assets) || changed;
        if (!changed) continue;
        auto saved = local::replace_container_assets(assets, gathered.held.path());
        if (!saved.ok()) failure = "\"assets.json\" not saved: " + local::describe(saved.error());
      }
      if (!failure) continue;
      log_dropped_event(gathered.what, *failure, gathered.folder);
      // Removed meanwhile, as a single edit finds it.
      if (g.state != nullptr && !platform::is_folder(gathered.folder))
        for (const OwedAssetEdit& edit : gathered.owed) owe_asset_edit(*g.state, gathered.folder, edit);
    } catch (const std::exception& e) {
      log_dropped_event(gathered.what, std::string("\"assets.json\" not saved: ") + e.what(), gathered.folder);
    }
  }
}

AssetsEdit edit_assets_at(const std::filesystem::path& folder, std::string_view what,
                          const std::function<bool(AssetList&)>& edit, const std::vector<OwedAssetEdit>& owed = {}) {
  if (gathering != nullptr && gathering->on) {
    Gathering& g = *gathering;
    auto found = g.at.find(folder.native());
    if (found == g.at.end()) {
      if (g.lists.size() >= kGatheredListsAtMost) write_gathered(g);
      platform::HeldFolder held(folder);
      auto loaded = local::load_container_assets(held.path());
      if (!loaded.ok()) {
        log_dropped_event(what, "\"assets.json\" cannot be read: " + describe(loaded.error()), folder);
        return AssetsEdit::Failed;
      }
      g.lists.push_back(Gathering::List{folder, std::move(held), std::move(loaded).value(), {}, {}, std::string(what)});
      found = g.at.emplace(folder.native(), g.lists.size() - 1).first;
    }
    Gathering::List& gathered = g.lists[found->second];
    if (!edit(gathered.list)) return AssetsEdit::Unchanged;
    gathered.edits.push_back(edit);
    gathered.owed.insert(gathered.owed.end(), owed.begin(), owed.end());
    return AssetsEdit::Changed;
  }
  // Made after those gathered before it.
  if (gathering != nullptr) write_gathered(*gathering);
  // As save_container_name: through the folder held open.
  platform::HeldFolder held(folder);
  auto loaded = local::load_container_assets(held.path());
  if (!loaded.ok()) {
    log_dropped_event(what, "\"assets.json\" cannot be read: " + describe(loaded.error()), folder);
    return AssetsEdit::Failed;
  }
  AssetList assets = std::move(loaded).value();
  if (!edit(assets)) return AssetsEdit::Unchanged;
  auto saved = local::replace_container_assets(assets, held.path());
  if (!saved.ok()) {
    log_dropped_event(what, "\"assets.json\" not saved: " + local::describe(saved.error()), folder);
    return AssetsEdit::Failed;
  }
  return AssetsEdit::Changed;
}

AssetsEdit make_edits(const std::filesystem::path& folder, const std::vector<OwedAssetEdit>& edits,
                      std::string_view what) {
  // Owns what it uses: a gathered edit is made again when it is written.
  auto made = [edits, folder, what = std::string(what)](AssetList& assets) {
    bool changed = false;
    for (const OwedAssetEdit& edit : edits) {
      // An entry is found by its id when the list still holds it: the
      // records of a folder that moved before its move was reported may
      // get new ids meanwhile (the tree prepared again as an arrival), and
      // the edit then finds the entry of its file by its name.
      const bool id_listed = edit.rid && std::any_of(assets.begin(), assets.end(),
                                                     [&](const zarp::Asset& a) { return a.rid == *edit.rid; });
      auto named = [&](const zarp::Asset& a) {
        return id_listed ? a.rid == *edit.rid : local::same_path(a.path, edit.name);
      };
      if (edit.renamed_to) {
        auto entry = std::find_if(assets.begin(), assets.end(), named);
        if (entry == assets.end()) {
          log_dropped_event(what, "the renamed asset is not in \"assets.json\"", folder / edit.name);
          continue;
        }
        entry->path = *edit.renamed_to;
        changed = true;
      } else if (id_listed) {
        std::erase_if(assets, named);
        changed = true;
      } else if (edit.rid) {
        // Written back even when the list lacks it: the state then reads
        // the list again and drops the entry it holds as absent. An entry
        // of the name goes as below.
        if (!platform::is_real_file(folder / edit.name)) std::erase_if(assets, named);
        changed = true;
      } else if (!platform::is_real_file(folder / edit.name)) {
        changed = std::erase_if(assets, named) > 0 || changed;
      }
    }
    return changed;
  };
  return edit_assets_at(folder, what, made, edits);
}

void owe_asset_edit(DaemonState& state, const std::filesystem::path& folder, const OwedAssetEdit& edit) {
  for (OwedRecords& owed : state.owed_records)
    if (owed.kind == OwedRecords::Kind::AssetEdits && owed.folder == folder) {
      owed.asset_edits.push_back(edit);
      return;
    }
  state.owed_records.push_back(OwedRecords{folder, OwedRecords::Kind::AssetEdits, {edit}});
}

}  // namespace

bool edit_assets_file(const std::filesystem::path& folder, std::string_view what,
                      const std::function<bool(AssetList&)>& edit) {
  return edit_assets_at(folder, what, edit) == AssetsEdit::Changed;
}

void make_asset_edits(const std::filesystem::path& folder, const std::vector<OwedAssetEdit>& edits,
                      std::string_view what) {
  make_edits(folder, edits, what);
}

namespace {

// Of `edits`, those still to be made in `listed`: an edit of an entry that
// the list holds under another name now was overtaken by a later change
// there (the file renamed on where its folder went), which it must not undo.
std::vector<OwedAssetEdit> edits_still_due(const AssetList& listed, std::vector<OwedAssetEdit> edits) {
  std::erase_if(edits, [&](const OwedAssetEdit& edit) {
    auto entry = std::find_if(listed.begin(), listed.end(),
                              [&](const zarp::Asset& asset) { return edit.rid && asset.rid == *edit.rid; });
    return entry != listed.end() && !local::same_path(entry->path, edit.name);
  });
  return edits;
}

// The edits owed where a folder was whose move is still to be told, for
// entries that the list of `folder` holds: the same container's list, found
// at its new place by an event that names that place already. They were
// made before any edit there now, which may name what they renamed (a file
// renamed twice with its folder's move between), so they are taken, whole
// and in order, to be made first.
std::vector<OwedAssetEdit> take_owed_edits_of_list(DaemonState& state, const std::filesystem::path& folder) {
  auto owed_elsewhere = [&](const OwedRecords& owed) {
    return owed.kind == OwedRecords::Kind::AssetEdits && owed.folder != folder &&
           std::any_of(owed.asset_edits.begin(), owed.asset_edits.end(),
                       [](const OwedAssetEdit& e) { return e.rid.has_value(); });
  };
  if (std::none_of(state.owed_records.begin(), state.owed_records.end(), owed_elsewhere)) return {};
  auto listed = local::load_container_assets(folder);
  if (!listed.ok()) return {};
  std::unordered_set<ResourceId> ids;
  for (const zarp::Asset& asset : listed.value()) ids.insert(asset.rid);
  std::vector<OwedAssetEdit> taken;
  std::erase_if(state.owed_records, [&](OwedRecords& owed) {
    if (!owed_elsewhere(owed) || platform::is_folder(owed.folder) ||
        std::none_of(owed.asset_edits.begin(), owed.asset_edits.end(),
                     [&](const OwedAssetEdit& e) { return e.rid && ids.contains(*e.rid); }))
      return false;
    for (OwedAssetEdit& e : owed.asset_edits) taken.push_back(std::move(e));
    return true;
  });
  return edits_still_due(listed.value(), std::move(taken));
}

}  // namespace

bool edit_assets_or_owe(DaemonState& state, const std::filesystem::path& folder, std::string_view what,
                        const OwedAssetEdit& edit) {
  if (!platform::is_folder(folder)) {
    // Gone from where the event names it: a move of the period took it
    // where it is now (told before the event, or told apart as an arrival
    // that kept its ids), else a move still to be told will (the edit is
    // owed where the moves told so far took the folder, and follows the
    // move that comes next).
    std::string at = normal_text(folder);
    const bool moved = state.ledger.follow_moves(at);
    if (moved && platform::is_folder(at)) return edit_assets_or_owe(state, at, what, edit);
    owe_asset_edit(state, moved ? std::filesystem::path(at) : folder, edit);
    return false;
  }
  std::vector<OwedAssetEdit> edits = take_owed_edits_of_list(state, folder);
  edits.push_back(edit);
  const AssetsEdit made = make_edits(folder, edits, what);
  // Moved away while it was edited.
  if (made == AssetsEdit::Failed && !platform::is_folder(folder))
    for (const OwedAssetEdit& e : edits) owe_asset_edit(state, folder, e);
  return made == AssetsEdit::Changed;
}

AssetListWrites::AssetListWrites(DaemonState& state) : gathering_(std::make_unique<Gathering>()) {
  gathering_->state = &state;
  gathering_->before = gathering;
  gathering = gathering_.get();
}

AssetListWrites::~AssetListWrites() {
  write();
  gathering = gathering_->before;
}

void AssetListWrites::gather(bool on) { gathering_->on = on; }

void AssetListWrites::write() { write_gathered(*gathering_); }

bool holds_container_at(const DaemonState& state, const std::filesystem::path& folder) {
  auto place = data_tree_place(state, folder);
  if (!place) return false;
  auto node = graph::find(*place->project->fs_resource.present->graph.present, place->graph_path);
  return node.ok() && node.value().has_value();
}

std::optional<std::filesystem::path> container_moved_from(const DaemonState& state,
                                                          const std::filesystem::path& folder) {
  if (state.ledger.moves.empty() || holds_container_at(state, folder))
    return std::nullopt;
  std::string at = normal_text(folder);
  if (!state.ledger.follow_moves(at) || !holds_container_at(state, at)) return std::nullopt;
  return std::filesystem::path(std::move(at));
}

namespace {

// The folder of the held container whose list holds an entry that one of
// `edits` names by its id, when that folder is there: where a folder went
// that no move told of (taken in again as an arrival that kept its ids, from
// a place that the edits were not owed at).
std::optional<std::filesystem::path> folder_listing_entries(const DaemonState& state,
                                                            const std::vector<OwedAssetEdit>& edits) {
  std::unordered_set<ResourceId> ids;
  for (const OwedAssetEdit& edit : edits)
    if (edit.rid) ids.insert(*edit.rid);
  if (ids.empty()) return std::nullopt;
  for (const ProjectState& project : state.projects) {
    auto tree = reconcile_parts::held_data_tree(project);
    if (!tree) continue;
    for (const Node& node : tree->graph.nodes) {
      bool lists = false;
      {
        auto held = node.lock();
        if (held->assets.ok())
          lists = std::any_of(held->assets.value().begin(), held->assets.value().end(),
                              [&](const state::Asset& asset) { return ids.contains(asset.inner.rid); });
      }
      if (!lists) continue;
      auto at = graph::path(tree->graph, node);
      if (!at) continue;
      std::filesystem::path folder = reconcile_parts::below(tree->data_folder, at->substr(1));
      if (platform::is_folder(folder)) return folder;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> make_owed_asset_edits(
    DaemonState& state, const std::function<bool(const std::filesystem::path&)>& covers, bool every) {
  std::vector<std::filesystem::path> made;
  std::vector<OwedRecords> kept;
  for (OwedRecords& owed : state.owed_records) {
    if (owed.kind != OwedRecords::Kind::AssetEdits || !covers(owed.folder)) {
      kept.push_back(std::move(owed));
      continue;
    }
    if (!platform::is_folder(owed.folder)) {
      // The folder moved with its report still to come (the watcher reports
      // a batch once its own changes are quiet, and a folder may move on
      // after its files changed): the edits wait for it while the state
      // holds a container there, and one pass more when a reconciliation
      // took the folder for gone before the report came.
      if (!every || holds_container_at(state, owed.folder)) {
        kept.push_back(std::move(owed));
      } else if (auto there = folder_listing_entries(state, owed.asset_edits)) {
        if (auto listed = local::load_container_assets(*there); listed.ok())
          make_asset_edits(*there, edits_still_due(listed.value(), std::move(owed.asset_edits)), "owed asset edit");
        made.push_back(std::move(*there));
      } else if (!owed.waited_a_pass) {
        owed.waited_a_pass = true;
        kept.push_back(std::move(owed));
      } else {
        log_dropped_event("owed asset edit", "the folder is gone, and no move took it", owed.folder);
      }
      continue;
    }
    make_asset_edits(owed.folder, owed.asset_edits, "owed asset edit");
    made.push_back(std::move(owed.folder));
  }
  state.owed_records = std::move(kept);
  return made;
}

void note_arrival_ids(DaemonState& state, const std::vector<WrittenId>& ids) {
  std::vector<std::pair<ResourceId, ArrivalId>> written;
  written.reserve(ids.size());
  const auto now = std::chrono::steady_clock::now();
  for (const auto& id : ids) written.emplace_back(id.rid, ArrivalId{id.folder, id.at, now});
  state.ledger.note_arrival_ids(std::move(written));
}

bool moved_rather_than_copied(const DaemonState& state, const ResourceId& rid, const std::filesystem::path& folder) {
  auto written = state.ledger.arrival_ids.find(rid);
  if (written == state.ledger.arrival_ids.end()) return true;
  auto here = platform::read_file_identifier(folder);
  return here.ok() && here.value() == written->second.folder;
}

HeldContainerAt tell_held_container(const DaemonState& state, const Node& node, const ResourceId& rid,
                                    const std::filesystem::path& folder) {
  if (state.ledger.arrival_ids.contains(rid))
    return moved_rather_than_copied(state, rid, folder) ? HeldContainerAt::Moved : HeldContainerAt::Copy;
  const std::optional<RecordStamps> stamps = node.record_stamps();
  if (!stamps || !stamps->files[0].there) return HeldContainerAt::Unknown;
  const RecordFileStamp& read = stamps->files[0];  // "container.json"
  struct stat info {};
  if (::stat(local::container_file_path(folder).c_str(), &info) == 0 &&
      static_cast<uint64_t>(info.st_dev) == read.device && static_cast<uint64_t>(info.st_ino) == read.inode)
    return HeldContainerAt::Moved;
  const std::optional<int64_t> made = platform::birth_time(local::app_dir_path(folder));
  if (!made) return HeldContainerAt::Unknown;
  return *made <= read.changed_ns ? HeldContainerAt::Moved : HeldContainerAt::Copy;
}

namespace {

// The container ids of every project but `project` and the asset ids of
// every project, as the state holds them.
std::unordered_set<ResourceId> ids_held_elsewhere(const DaemonState& state, const std::filesystem::path& project) {
  std::unordered_set<ResourceId> ids;
  for (const ProjectState& held : state.projects) {
    if (!held.fs_resource.present || !held.fs_resource.present->graph.present) continue;
    const bool other = !local::same_path(held.path, project);
    for (const Node& node : held.fs_resource.present->graph.present->nodes) {
      auto container = node.lock();
      if (other && container->properties.ok()) ids.insert(container->properties.value().rid);
      if (container->assets.ok())
        for (const state::Asset& asset : container->assets.value()) ids.insert(asset.inner.rid);
    }
  }
  return ids;
}

}  // namespace

KeepsIds keeps_departed_ids(DaemonState& state, const std::filesystem::path& project, MovesToldApart* moved,
                            CopiesFound* copies) {
  // The graph's ids, indexed on the first call: a large tree arriving asks
  // once per folder. Nodes hung after that are arrivals with ids of their
  // own, or kept ones that the index already names.
  // The folders of one arrival are prepared side by side on the disk
  // pool: the index is built by whichever asks first, once, under its flag.
  struct Index {
    std::once_flag built;
    std::unordered_map<ResourceId, Node> nodes;
    // The container ids of the other projects and the asset ids of every
    // project: built only for a folder whose id this project holds nowhere.
    std::once_flag held_ids_built;
    std::unordered_set<ResourceId> held_ids;
    std::mutex moved_lock;
  };
  auto by_id = std::make_shared<Index>();
  // The id is kept either way; the move is noted only where the folder is
  // the container that moved (moved_rather_than_copied).
  auto kept = [&state, moved, by_id](const std::filesystem::path& left, const std::filesystem::path& folder,
                                     const ResourceId& rid) {
    // Renamed on its way here: named after its folder, as its rename would
    // have it (the report of the rename may have been lost, its new place
    // gone by the time the watcher looked). A move alone keeps the name it
    // is stored by.
    if (left.filename() != folder.filename())
      save_container_name(folder, OsString{folder.filename().native()}, "arriving tree");
    if (moved == nullptr || !moved_rather_than_copied(state, rid, folder)) return true;
    std::lock_guard lock(by_id->moved_lock);
    moved->emplace_back(left, folder);
    return true;
  };
  return [&state, project, by_id, kept, copies](const std::filesystem::path& folder) {
    auto stored = local::load_container_properties(folder);
    if (!stored.ok()) return false;
    const ResourceId& rid = stored.value().rid;
    const ProjectState* held = find_project(state, project);
    if (held == nullptr || !held->fs_resource.present || !held->fs_resource.present->graph.present) return false;
    const NodeGraph& graph = *held->fs_resource.present->graph.present;
    std::call_once(by_id->built, [&] {
      for (const Node& node : graph.nodes) {
        auto container = node.lock();
        if (container->properties.ok()) by_id->nodes.emplace(container->properties.value().rid, node);
      }
    });
    auto found = by_id->nodes.find(rid);
    if (found == by_id->nodes.end()) {
      auto departed = state.ledger.departed_ids.find(rid);
      if (departed != state.ledger.departed_ids.end()) return kept(departed->second, folder, rid);
      // A folder this daemon prepared, moved on before the state held it
      // (part of a tree still arriving): it keeps its ids, and what was
      // owed where it was prepared (taken where the moves learned since
      // took that place) follows it.
      auto prepared = state.ledger.arrival_ids.find(rid);
      if (prepared == state.ledger.arrival_ids.end()) {
        // Records whose ids no project holds (a container made in place, as
        // the desktop makes one, or a tree brought in from outside every
        // project) are no copy: they keep their ids, which whoever made them
        // may hold already.
        std::call_once(by_id->held_ids_built, [&] { by_id->held_ids = ids_held_elsewhere(state, project); });
        if (by_id->held_ids.contains(rid)) return false;
        auto assets = local::load_container_assets(folder);
        if (assets.ok())
          for (const zarp::Asset& asset : assets.value())
            if (by_id->held_ids.contains(asset.rid)) return false;
        return true;
      }
      auto here = platform::read_file_identifier(folder);
      if (!here.ok() || here.value() != prepared->second.folder) return false;
      // Its records name the folder it was prepared in: renamed since, it
      // is named after its folder, as its rename would have it.
      if (prepared->second.at.filename() != folder.filename())
        save_container_name(folder, OsString{folder.filename().native()}, "arriving tree");
      std::string was = prepared->second.at.native();
      (void)state.ledger.follow_moves(was, prepared->second.written);
      if (was != normal_text(folder)) return kept(std::filesystem::path(std::move(was)), folder, rid);
      return true;
    }
    const Node* holder = &found->second;
    // Held elsewhere: the original of a copy, unless its folder is no
    // longer where it is held, with that id. Then this is the container
    // moved, and the report of its going is only not handled yet (a move
    // into a folder made in the same quiet period comes as that folder's
    // arrival before the removal at the old place).
    if (!held->fs_resource.present->properties.ok()) return false;
    auto data_folder = held->fs_resource.present->properties.value().data_folder(held->path);
    auto graph_path = graph::path(graph, *holder);
    if (!data_folder.ok() || !graph_path) return false;
    const std::filesystem::path held_at =
        *graph_path == "/" ? data_folder.value() : data_folder.value() / graph_path->substr(1);
    if (held_at == folder) return false;
    auto there = local::load_container_properties(held_at);
    if (there.ok() && there.value().rid == rid) {
      if (copies != nullptr) {
        std::lock_guard lock(by_id->moved_lock);
        copies->emplace_back(folder, *holder);
      }
      return false;
    }
    // A copy made just before its original moved away looks the same by
    // its id: one the disk tells for a copy gets new ids now; where it does
    // not tell, once the watcher is quiet, the folder made first keeps the
    // id (renew_copied_ids).
    if (tell_held_container(state, *holder, rid, folder) == HeldContainerAt::Copy) {
      if (copies != nullptr) {
        std::lock_guard lock(by_id->moved_lock);
        copies->emplace_back(folder, *holder);
      }
      return false;
    }
    return kept(held_at, folder, rid);
  };
}

void note_copies(DaemonState& state, const std::filesystem::path& project, const CopiesFound& copies) {
  std::vector<std::pair<ResourceId, CopyOf>> given_ids;
  for (const auto& [folder, original] : copies) {
    auto given = local::load_container_properties(folder);
    if (!given.ok()) continue;
    // A copy whose ids could not be renewed still holds the original's.
    if (auto held = original.lock(); held->properties.ok() && held->properties.value().rid == given.value().rid)
      continue;
    given_ids.emplace_back(given.value().rid, CopyOf{project, original});
  }
  state.ledger.note_copies(copies.size(), std::move(given_ids));
}

void note_claimed_id(DaemonState& state, const std::filesystem::path& project, const Node& node,
                     const StoredPropertiesResource& held, const StoredPropertiesResource& now) {
  if (!now.ok() || (held.ok() && held.value().rid == now.value().rid)) return;
  const ProjectState* holder = find_project(state, project);
  if (holder == nullptr || !holder->fs_resource.present || !holder->fs_resource.present->graph.present) return;
  const ResourceId& rid = now.value().rid;
  const NodeGraph& graph = *holder->fs_resource.present->graph.present;
  const bool elsewhere = std::any_of(graph.nodes.begin(), graph.nodes.end(), [&](const Node& other) {
    if (other == node) return false;
    auto container = other.lock();
    return container->properties.ok() && container->properties.value().rid == rid;
  });
  if (!elsewhere) return;
  state.ledger.note_claimed_id(rid, node);
}

void move_owed_records(DaemonState& state, const std::filesystem::path& from, const std::filesystem::path& to) {
  for (auto& owed : state.owed_records) {
    auto inside = graph_path_below(from, owed.folder);
    if (!inside) continue;
    owed.folder = *inside == "/" ? to : to / inside->relative_path();
  }
}

bool event_paths_fit(const fs_daemon::Event& event, size_t low, size_t high, std::string_view what) {
  if (event.paths.size() >= low && event.paths.size() <= high) return true;
  log_dropped_event(what, "unexpected number of paths", event.paths.empty() ? "" : event.paths[0]);
  return false;
}

}  // namespace zarp::project_daemon
