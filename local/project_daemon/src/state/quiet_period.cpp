#include "local/project_daemon/src/state/quiet_period.h"

#include <algorithm>

#include "core/src/json/utf8.h"
#include "local/src/common/path_components.h"
#include "platform/src/path_names.h"

namespace zarp {

namespace {

// A few megabytes for each set of ids: far more folders than one copy
// brings in a quiet period, and far more files than a storm lists in one.
constexpr size_t kIdsRemembered = 1 << 18;
// Far more entries than a storm drops in a quiet period, and far more ids
// than copies of records over others' share in one.
constexpr size_t kDroppedRemembered = 1 << 16;
constexpr size_t kClaimsRemembered = 1 << 16;
// Far more moves than a storm makes while the daemon works through its
// backlog; a lookup reads them all.
constexpr size_t kMovesKept = 4096;
// Far more names than the files of a quiet period (what is forgotten only
// publishes the going of a name that came, or gives no entry back).
constexpr size_t kNamesRemembered = 1 << 16;
// Longer than any report that the watcher still owes may be behind.
constexpr auto kMovesAge = std::chrono::minutes(2);

// Empties `set` when `adding` more would take it past `bound`: forgetting
// costs a second look, never a wrong one.
template <class Set>
void make_room(Set& set, size_t adding, size_t bound) {
  if (set.size() + adding > bound) set.clear();
}

// A path's text in normal form without a trailing separator, as moves are
// noted.
std::string normal_text(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// ------------------------------------------------------------------ readings

template <class Set>
void FolderReadings::Generations<Set>::age() {
  before.merge(older);  // what both hold is taken as noted last
  older.swap(before);
  before.clear();
  before.swap(since);
}

template <class Set>
void FolderReadings::Generations<Set>::clear() {
  older.clear();
  before.clear();
  since.clear();
}

zarp::Asset FolderReadings::listed_asset(const std::filesystem::path& name) {
  zarp::Asset asset = zarp::Asset::create(name);
  std::lock_guard held(lock_);
  if (listed_.size() >= kIdsRemembered) listed_.clear();
  listed_.since.insert(asset.rid);
  return asset;
}

bool FolderReadings::was_listed_here(const ResourceId& rid) {
  std::lock_guard held(lock_);
  return listed_.since.contains(rid) || listed_.before.contains(rid) || listed_.older.contains(rid);
}

void FolderReadings::note_dropped_entries(const ResourceId& container, const std::vector<zarp::Asset>& dropped) {
  if (dropped.empty()) return;
  std::lock_guard held(lock_);
  if (dropped_.size() + dropped.size() > kDroppedRemembered) dropped_.clear();
  for (const zarp::Asset& asset : dropped)
    dropped_.since.insert_or_assign(DroppedKey{container, local::same_path_key(asset.path)}, asset);
}

std::optional<zarp::Asset> FolderReadings::take_dropped_entry(const ResourceId& container,
                                                              const std::filesystem::path& name) {
  const DroppedKey key{container, local::same_path_key(name)};
  std::lock_guard held(lock_);
  for (auto* generation : {&dropped_.since, &dropped_.before, &dropped_.older}) {
    auto entry = generation->find(key);
    if (entry == generation->end()) continue;
    zarp::Asset asset = std::move(entry->second);
    generation->erase(entry);
    return asset;
  }
  return std::nullopt;
}

std::unordered_map<std::string, zarp::Asset> FolderReadings::dropped_entries_of(const ResourceId& container) {
  std::unordered_map<std::string, zarp::Asset> found;
  std::lock_guard held(lock_);
  if (dropped_.size() == 0) return found;  // as most of the time
  // The newest first: an older one of the same name is not taken.
  for (auto* generation : {&dropped_.since, &dropped_.before, &dropped_.older})
    for (auto entry = generation->lower_bound(DroppedKey{container, std::string()});
         entry != generation->end() && entry->first.first == container; ++entry)
      found.emplace(entry->first.second, entry->second);
  return found;
}

void FolderReadings::age() {
  std::lock_guard held(lock_);
  listed_.age();
  dropped_.age();
}

void FolderReadings::forget_oldest() {
  std::lock_guard held(lock_);
  listed_.older.clear();
  dropped_.older.clear();
}

// ------------------------------------------------------------------ moves

void QuietPeriodLedger::note_move(const std::filesystem::path& from, const std::filesystem::path& to,
                                  std::chrono::steady_clock::time_point observed, bool guessed) {
  // A reconciliation run for a reported move finds that move again, and a
  // move a reconciliation found may be reported afterwards (unless the
  // folder came back, or another took its place, since): it is noted once,
  // as observed when first seen. All are in normal form: compared as texts,
  // which costs far less than by components over thousands of moves.
  const std::string& from_text = from.native();
  const std::string& to_text = to.native();
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    if (move->from.native() == from_text && move->to.native() == to_text) {
      guessed = move->guessed && guessed;
      if (move->observed <= observed) {
        move->guessed = guessed;
        return;
      }
      // Observed earlier than first noted: it takes its place by that time.
      moves.erase(std::next(move).base());
      break;
    }
    if (move->from.native() == to_text || move->to.native() == from_text) break;
  }
  // A folder leaves its place once until it comes back: where a move of it
  // from there was guessed (a copy of it, made as it moved, arrived under
  // its id before its move was told), that was no move of it.
  if (!guessed) {
    size_t since = moves.size();
    while (since > 0 && moves[since - 1].to.native() != from_text) --since;
    for (size_t m = moves.size(); m-- > since;)
      if (moves[m].guessed && moves[m].from.native() == from_text) moves.erase(moves.begin() + m);
  }
  // In the order observed, as a path is followed through them in the order
  // they were made: the watcher tells a rename it could not classify (in an
  // error) after changes observed later that it could.
  size_t at = moves.size();
  while (at > 0 && moves[at - 1].observed > observed) --at;
  moves.insert(moves.begin() + static_cast<std::ptrdiff_t>(at), NotedMove{from, to, observed, guessed});
  if (moves.size() > kMovesKept) moves.pop_front();
}

void QuietPeriodLedger::note_move_in_place_of(const std::filesystem::path& reported_from,
                                              const std::filesystem::path& reported_to,
                                              const std::filesystem::path& from, const std::filesystem::path& to,
                                              std::chrono::steady_clock::time_point observed) {
  auto reported = std::find_if(moves.rbegin(), moves.rend(), [&](const NotedMove& move) {
    return move.from.native() == reported_from.native() && move.to.native() == reported_to.native();
  });
  if (reported == moves.rend()) return note_move(from, to, observed);
  *reported = NotedMove{from, to, observed};
}

bool QuietPeriodLedger::follow_moves(std::string& at) const { return follow_moves(at, observed_at); }

bool QuietPeriodLedger::follow_moves(std::string& at, std::optional<std::chrono::steady_clock::time_point> observed,
                                     std::chrono::steady_clock::duration slack) const {
  bool moved = false;
  for (const NotedMove& move : moves) {
    // Both in normal form without a trailing separator (no move is of "/").
    if (move.from.native().size() < 2 || (observed && move.observed + slack < *observed)) continue;
    if (auto there = platform::text_moved(at, move.from.native(), move.to.native())) {
      at = std::move(*there);
      moved = true;
    }
  }
  return moved;
}

std::vector<std::string> QuietPeriodLedger::places_moved_to(
    const std::string& at, std::optional<std::chrono::steady_clock::time_point> observed) const {
  std::vector<std::string> places{at};
  (void)follow_moves(places.front(), observed);
  if (!observed) return places;
  std::string through_all = at;
  if (follow_moves(through_all, std::nullopt) && through_all != places.front())
    places.push_back(std::move(through_all));
  return places;
}

bool QuietPeriodLedger::renamed_from_while_watched(const std::filesystem::path& folder,
                                                   const std::string& stored) const {
  const std::string here = normal_text(folder);
  for (const NotedMove& move : moves) {
    if (json::to_utf8_lossy(move.from.filename().native()) != stored || move.from.filename() == move.to.filename())
      continue;
    std::string at = move.to.native();
    (void)follow_moves(at, move.observed);
    if (at == here) return true;
  }
  return false;
}

// ------------------------------------------------------------------ names

void QuietPeriodLedger::note_file_arrived(std::string key) {
  make_room(files_arrived, 1, kNamesRemembered);
  files_arrived.insert(std::move(key));
}

void QuietPeriodLedger::note_entry_renamed(const std::string& from_key, const std::filesystem::path& from_name,
                                           std::string to_key, const std::filesystem::path& to_name) {
  make_room(renamed_from, 1, kNamesRemembered);
  auto earlier = renamed_from.extract(from_key);
  std::filesystem::path origin = earlier ? std::move(earlier.mapped()) : from_name;
  if (!local::same_path(origin, to_name)) renamed_from.insert_or_assign(std::move(to_key), std::move(origin));
}

// ------------------------------------------------------------------ ids

void QuietPeriodLedger::note_arrival_ids(std::vector<std::pair<ResourceId, ArrivalId>> written) {
  make_room(arrival_ids, written.size(), kIdsRemembered);
  for (auto& [rid, arrival] : written) {
    arrival.at = std::filesystem::path(normal_text(arrival.at));
    arrival_ids.insert_or_assign(rid, std::move(arrival));
  }
}

void QuietPeriodLedger::note_departed_ids(const NodeGraph& graph, const Node& node,
                                          const std::filesystem::path& folder) {
  auto below = graph::descendants(graph, node);
  const std::optional<std::string> top = graph::path(graph, node);
  if (!below || !top) return;
  make_room(departed_ids, below->size(), kIdsRemembered);
  for (const Node& gone : *below) {
    // The folder it left, from its place below the top (the path locks the
    // nodes on the way: not under the node's lock).
    std::filesystem::path left = folder;
    if (auto at = graph::path(graph, gone); at && at->size() > top->size())
      left /= at->substr(*top == "/" ? 1 : top->size() + 1);
    auto held = gone.lock();
    if (!held->properties.ok()) continue;
    departed_ids.insert_or_assign(held->properties.value().rid, std::move(left));
    note_files_seen(*held);
  }
}

void QuietPeriodLedger::note_copies(size_t found, std::vector<std::pair<ResourceId, CopyOf>> copies) {
  make_room(copied_from, found, kIdsRemembered);
  for (auto& [rid, copy] : copies) copied_from.insert_or_assign(rid, std::move(copy));
}

void QuietPeriodLedger::note_claimed_id(const ResourceId& rid, const Node& node) {
  make_room(claimed_ids, 0, kClaimsRemembered);
  auto& claimants = claimed_ids[rid];
  if (std::find(claimants.begin(), claimants.end(), node) == claimants.end()) claimants.push_back(node);
}

void QuietPeriodLedger::note_files_seen(const state::Container& held, const std::optional<ResourceId>& only,
                                        bool even_none) {
  if (!held.properties.ok() || !held.assets.ok()) return;
  make_room(files_seen, 0, kIdsRemembered);
  std::unordered_set<std::string>* seen = even_none ? &files_seen[held.properties.value().rid] : nullptr;
  for (const auto& entry : held.assets.value()) {
    if (entry.fs_resource != FileResource::Present || (only && entry.inner.rid != *only)) continue;
    if (seen == nullptr) seen = &files_seen[held.properties.value().rid];
    seen->insert(local::same_path_key(entry.inner.path));
  }
}

// ------------------------------------------------------------------ passes

void QuietPeriodLedger::begin_settle() { readings->age(); }

QuietPeriodLedger::Leftovers QuietPeriodLedger::end_settle(std::set<std::filesystem::path> touched_kept,
                                                           std::set<std::filesystem::path> removed_kept,
                                                           std::chrono::steady_clock::time_point now) {
  Leftovers left{std::exchange(touched_paths, std::move(touched_kept)),
                 std::exchange(removed_paths, std::move(removed_kept)), std::exchange(files_arrived, {}),
                 std::exchange(renamed_from, {})};
  while (!moves.empty() && moves.front().observed + kMovesAge < now) moves.pop_front();
  changes_lost = false;
  return left;
}

void QuietPeriodLedger::end_period() {
  readings->forget_oldest();
  arrival_ids.clear();
  copied_from.clear();
  departed_ids.clear();
  files_seen.clear();
}

}  // namespace zarp
