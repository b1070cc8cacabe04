/*
 * Applies a bulk edit to one container's association list and defines the JSON fields of the
 * records involved. The edit works on its own copy of the list in three passes, removals, updates,
 * then additions, and each pass sees the result of the one before.
 */
#include "core/src/project/association.h"

#include <algorithm>

#include "core/src/project/debug.h"

namespace zarp {

std::vector<AnalysisAssociation> apply_association_action(std::vector<AnalysisAssociation> associations,
                                                          const AnalysisAssociationAction& action) {
  // Builds a predicate that holds `id` by reference, so it must not outlive the id it was given.
  // Here it is used up within the statement that makes it.
  auto named = [](const ResourceId& id) { return [&id](const AnalysisAssociation& a) { return a.analysis == id; }; };

  // Removing first lets one action replace an entry: with [A, B], removing A and adding A with
  // priority 5 gives [B, A] with the new priority. The new entry moves to the end.
  std::erase_if(associations, [&](const AnalysisAssociation& a) {
    return std::find(action.remove.begin(), action.remove.end(), a.analysis) != action.remove.end();
  });

  // Runs before the additions, so an update does not touch an association added by the same
  // action.
  for (const AnalysisAssociationUpdate& u : action.update) {
    auto it = std::find_if(associations.begin(), associations.end(), named(u.analysis));
    if (it == associations.end()) continue;
    // Tests whether a value was sent, not the value itself, so false and a priority of 0 are
    // applied as real changes.
    if (u.autorun) it->autorun = *u.autorun;
    if (u.priority) it->priority = *u.priority;
  }

  // An analysis already in the list, or added earlier by the same action,
  // is not added again: a second association would run it twice.
  for (const AnalysisAssociation& a : action.add) {
    if (std::none_of(associations.begin(), associations.end(), named(a.analysis))) associations.push_back(a);
  }
  return associations;
}

}  // namespace zarp

namespace zarp::json {

template <>
struct RecordInfo<AnalysisAssociation> {
  static constexpr std::string_view name = "AnalysisAssociation";
  static constexpr auto fields =
      std::tuple{Field{"analysis", &AnalysisAssociation::analysis}, Field{"autorun", &AnalysisAssociation::autorun},
                 Field{"priority", &AnalysisAssociation::priority}};
};
ZARP_JSON_DEFINE_RECORD(AnalysisAssociation)

template <>
struct RecordInfo<AnalysisAssociationUpdate> {
  static constexpr std::string_view name = "AnalysisAssociationUpdate";
  static constexpr auto fields = std::tuple{Field{"analysis", &AnalysisAssociationUpdate::analysis},
                                            Field{"autorun", &AnalysisAssociationUpdate::autorun},
                                            Field{"priority", &AnalysisAssociationUpdate::priority}};
};
ZARP_JSON_DEFINE_RECORD(AnalysisAssociationUpdate)

template <>
struct RecordInfo<AnalysisAssociationAction> {
  static constexpr std::string_view name = "AnalysisAssociationAction";
  static constexpr auto fields =
      std::tuple{Field{"add", &AnalysisAssociationAction::add}, Field{"update", &AnalysisAssociationAction::update},
                 Field{"remove", &AnalysisAssociationAction::remove}};
};
ZARP_JSON_DEFINE_RECORD(AnalysisAssociationAction)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(AnalysisAssociation)
