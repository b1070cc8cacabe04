#include "local/project_daemon/src/write/record_writes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/src/json/utf8.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/state/data_trees.h"
#include "local/src/common/layout.h"
#include "local/src/common/path_components.h"
#include "local/src/project/container.h"
#include "platform/src/fs.h"
#include "platform/src/held_folder.h"
#include "platform/src/invariant.h"
#include "platform/src/path_names.h"

namespace zarp::project_daemon {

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

// `observed`: when the watcher observed the event that made the edit, if
// known; `named`: the folder as that event named it, before any move took
// it to `folder` (`folder` itself when none did).
void owe_asset_edit(DaemonState& state, const std::filesystem::path& folder, const OwedAssetEdit& edit,
                    std::optional<std::chrono::steady_clock::time_point> observed,
                    const std::filesystem::path* named = nullptr);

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
    // What is owed to the folder if it has gone by then (by its edits), and
    // when the watcher observed the first of them.
    std::vector<OwedAssetEdit> owed;
    std::optional<std::chrono::steady_clock::time_point> observed;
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
        for (const OwedAssetEdit& edit : gathered.owed)
          owe_asset_edit(*g.state, gathered.folder, edit, gathered.observed);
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
      g.lists.push_back(Gathering::List{folder, std::move(held), std::move(loaded).value(), {}, {},
                                        g.state != nullptr ? g.state->ledger.observed_at : std::nullopt,
                                        std::string(what)});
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

void owe_asset_edit(DaemonState& state, const std::filesystem::path& folder, const OwedAssetEdit& edit,
                    std::optional<std::chrono::steady_clock::time_point> observed, const std::filesystem::path* named) {
  // The place of the event's own moment: the moves observed after it, told
  // before or after this, take that place where the folder went, whatever
  // their order of telling. The place the moves told so far took it to
  // mixes moments: a move observed between the event and those, told only
  // later under the names of its own moment, never meets it.
  auto name = [&](OwedRecords& owed) {
    owed.named_folder = named != nullptr ? *named : folder;
    owed.named_at = observed;
  };
  for (OwedRecords& owed : state.owed_records)
    if (owed.kind == OwedRecords::Kind::AssetEdits && owed.folder == folder) {
      owed.asset_edits.push_back(edit);
      if (!owed.named_at) name(owed);
      return;
    }
  OwedRecords owed{folder, OwedRecords::Kind::AssetEdits, {edit}};
  name(owed);
  state.owed_records.push_back(std::move(owed));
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

// Of `edits`, those still to be made in `listed`, in their order: an edit of
// an entry that the list holds under another name than the one the edits
// before it leave it with was overtaken by a later change there (the file
// renamed on where its folder went), which it must not undo. An entry's
// rename followed by its removal, or by a second rename, owed in a row,
// names the entry by the name the first one gave it.
std::vector<OwedAssetEdit> edits_still_due(const AssetList& listed, std::vector<OwedAssetEdit> edits) {
  std::unordered_map<ResourceId, std::filesystem::path> names;
  for (const zarp::Asset& asset : listed) names.emplace(asset.rid, asset.path);
  std::vector<OwedAssetEdit> due;
  for (OwedAssetEdit& edit : edits) {
    auto entry = edit.rid ? names.find(*edit.rid) : names.end();
    if (entry != names.end()) {
      if (!local::same_path(entry->second, edit.name)) continue;
      if (edit.renamed_to) entry->second = *edit.renamed_to;
      else names.erase(entry);
    }
    due.push_back(std::move(edit));
  }
  return due;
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
    std::string at = path_key(folder);
    const bool moved = state.ledger.follow_moves(at);
    if (moved && platform::is_folder(at)) return edit_assets_or_owe(state, at, what, edit);
    owe_asset_edit(state, moved ? std::filesystem::path(at) : folder, edit, state.ledger.observed_at, &folder);
    return false;
  }
  std::vector<OwedAssetEdit> edits = take_owed_edits_of_list(state, folder);
  edits.push_back(edit);
  const AssetsEdit made = make_edits(folder, edits, what);
  // Moved away while it was edited.
  if (made == AssetsEdit::Failed && !platform::is_folder(folder))
    for (const OwedAssetEdit& e : edits) owe_asset_edit(state, folder, e, state.ledger.observed_at);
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
    auto tree = held_data_tree(project);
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
      std::filesystem::path folder = below(tree->data_folder, at->substr(1));
      if (platform::is_folder(folder)) return folder;
    }
  }
  return std::nullopt;
}

// Where the folder owed `owed` is, found from the place that the event which
// first owed them named: the moves noted since the watcher observed that
// event, in the order observed, take it there (those of the slack before it
// too, as the event's handling followed them). When the watcher is quiet all
// of them are told, whatever order and names of other moments they were told
// in, while `owed.folder`, taken along by each as it was told, may name a
// place that mixes the names of two moments. None when the place is not
// known, or no folder other than `owed.folder` is there.
std::optional<std::filesystem::path> folder_moved_to_since_named(const DaemonState& state, const OwedRecords& owed) {
  if (!owed.named_at) return std::nullopt;
  std::string at = path_key(owed.named_folder);
  if (!state.ledger.follow_moves(at, owed.named_at) ||
      at == path_key(owed.folder) || !platform::is_folder(at))
    return std::nullopt;
  return std::filesystem::path(std::move(at));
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
      } else if (auto moved = folder_moved_to_since_named(state, owed)) {
        make_asset_edits(*moved, owed.asset_edits, "owed asset edit");
        made.push_back(std::move(*moved));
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

void move_owed_records(DaemonState& state, const std::filesystem::path& from, const std::filesystem::path& to) {
  bool edits_moved = false;
  for (auto& owed : state.owed_records) {
    auto inside = graph_path_below(from, owed.folder);
    if (!inside) continue;
    owed.folder = *inside == "/" ? to : to / inside->relative_path();
    edits_moved = edits_moved || owed.kind == OwedRecords::Kind::AssetEdits;
  }
  if (!edits_moved) return;
  // A folder's edits stay one entry, in the order they were owed (as
  // owe_asset_edit keeps them): edits owed under two names of one folder,
  // before and after a rename of it that was told late, are made together,
  // so that an entry named by its id leads to the list for those owed by
  // name alone once the folder has moved on again.
  std::unordered_map<std::string, size_t> first;
  std::vector<OwedRecords> kept;
  kept.reserve(state.owed_records.size());
  for (OwedRecords& owed : state.owed_records) {
    if (owed.kind == OwedRecords::Kind::AssetEdits) {
      auto [at, made] = first.try_emplace(owed.folder.native(), kept.size());
      if (!made) {
        OwedRecords& into = kept[at->second];
        into.asset_edits.insert(into.asset_edits.end(), std::make_move_iterator(owed.asset_edits.begin()),
                                std::make_move_iterator(owed.asset_edits.end()));
        into.waited_a_pass = into.waited_a_pass && owed.waited_a_pass;
        if (!into.named_at) {
          into.named_folder = std::move(owed.named_folder);
          into.named_at = owed.named_at;
        }
        continue;
      }
    }
    kept.push_back(std::move(owed));
  }
  state.owed_records = std::move(kept);
}

}  // namespace zarp::project_daemon
