/*
 * Compares held records with reloaded ones, field by field and down to single values. Flag entries
 * and the flags inside them may come in any order, so they go through a matching helper; assets,
 * associations and metadata lists compare by position.
 */
#include "local/project_daemon/src/state/equality.h"

namespace zarp {

namespace {

// With equal sizes and unique keys, finding each key of `a` in `b` also rules out extra keys in
// `b`.
bool metadata_eq(const Metadata& a, const Metadata& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    // MetadataValue's == is the value rule: variant and number kind first,
    // doubles compared numerically.
    if (it == b.end() || !(value == it->second)) return false;
  }
  return true;
}

// The fields are listed by hand: one added to the asset properties must be added here too, or its
// changes go unnoticed.
bool asset_eq(const state::Asset& a, const state::Asset& b) {
  const AssetProperties& p = a.inner.properties;
  const AssetProperties& q = b.inner.properties;
  return a.inner.rid == b.inner.rid && p.created == q.created && p.creator == q.creator && p.name == q.name &&
         p.kind == q.kind && p.description == q.description && p.tags == q.tags &&
         metadata_eq(p.metadata, q.metadata) && paths_eq(a.inner.path, b.inner.path) &&
         a.fs_resource == b.fs_resource;
}

// Whether every element of `held` is matched by a distinct equal element of
// `reloaded`; the caller has checked that the sizes agree.
template <class T, class Eq>
bool same_multiset(const std::vector<T>& held, const std::vector<T>& reloaded, Eq eq) {
  // Each reloaded element can be matched once. Held {x, x} against reloaded {x, y} fails, as the
  // second x finds its only equal already used.
  std::vector<bool> used(reloaded.size(), false);
  for (const T& h : held) {
    bool found = false;
    for (size_t i = 0; i < reloaded.size() && !found; ++i) {
      if (used[i] || !eq(h, reloaded[i])) continue;
      used[i] = true;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Identical text settles the common case cheaply; otherwise "a//b" equals "a/b", but "a/b/"
// differs through its empty last component.
bool paths_eq(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || a == b;
}

bool flag_entries_eq(const ContainerFlags& held, const ContainerFlags& reloaded) {
  if (held.size() != reloaded.size()) return false;
  using Entry = ContainerFlags::value_type;
  return same_multiset(held, reloaded, [](const Entry& e, const Entry& f) {
    // The size test must precede the inner match, which would accept held {x} against reloaded {x,
    // y}.
    return e.second.size() == f.second.size() && paths_eq(e.first, f.first) &&
           same_multiset(e.second, f.second, [](const Flag& x, const Flag& y) { return x == y; });
  });
}

bool asset_list_eq(const std::vector<state::Asset>& a, const std::vector<state::Asset>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!asset_eq(a[i], b[i])) return false;
  return true;
}

bool metadata_value_eq(const std::vector<MetadataValue>& a, const std::vector<MetadataValue>& b) { return a == b; }

bool analysis_associations_eq(const std::vector<AnalysisAssociation>& a, const std::vector<AnalysisAssociation>& b) {
  return a == b;
}

bool data_selection_eq(const DataSelection& a, const DataSelection& b) { return a == b; }

}  // namespace zarp
