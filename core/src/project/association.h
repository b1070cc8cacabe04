// Analysis associations: which analyses a container runs, whether they run
// with the container's analyses, and in what order.
//
// `AnalysisAssociation` is one entry of the "analyses" list of a container's
// "container.json"; a container's list keeps its stored order and may name an
// analysis twice (nothing here checks). `AnalysisAssociationUpdate` and
// `AnalysisAssociationAction` are the bulk edit the front end sends for many
// containers at once; apply_association_action applies one to one list.
//
// Plain records read and written by the record engine (object or array form;
// every field of AnalysisAssociation is required, an update's autorun and
// priority may be null or absent for "no change"). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/project/identifiers.h"

namespace zarp {

struct AnalysisAssociation {
  ResourceId analysis;
  // False: the runner passes the analysis over.
  bool autorun = false;
  // The runner takes groups of equal priority in ascending order.
  int32_t priority = 0;
  bool operator==(const AnalysisAssociation&) const = default;
};

// A change to the association of `analysis`; an empty field changes nothing.
struct AnalysisAssociationUpdate {
  ResourceId analysis;
  std::optional<bool> autorun;
  std::optional<int32_t> priority;
  bool operator==(const AnalysisAssociationUpdate&) const = default;
};

struct AnalysisAssociationAction {
  std::vector<AnalysisAssociation> add;
  std::vector<AnalysisAssociationUpdate> update;
  std::vector<ResourceId> remove;
  bool operator==(const AnalysisAssociationAction&) const = default;
};

// `associations` after `action`, in this order: every association whose
// analysis is in `remove` is taken off; each update changes the first
// association of its analysis (an update for an analysis that has none
// changes nothing); then each entry of `add` whose analysis has no
// association yet is appended, in the order of `add`; an add never replaces
// an existing association, and of two adds for one analysis only the first
// is taken. Never fails.
std::vector<AnalysisAssociation> apply_association_action(std::vector<AnalysisAssociation> associations,
                                                          const AnalysisAssociationAction& action);

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(AnalysisAssociation);

ZARP_JSON_CODEC(AnalysisAssociationUpdate);

ZARP_JSON_CODEC(AnalysisAssociationAction);

}  // namespace zarp::json
