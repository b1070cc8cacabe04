// Whether a reloaded project or container file changed what the daemon holds.
// The event processor reloads a file after a change notice and publishes an
// update only when these tests say the new record differs from the held one.
//
// Paths compare by their components (a run of "/" counts as one; letter
// case counts). Pure functions of their arguments; thread-safe; never fail.
#pragma once

#include <filesystem>
#include <vector>

#include "core/src/project/analysis.h"
#include "core/src/project/association.h"
#include "core/src/project/flag.h"
#include "core/src/project/metadata.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp {

// Equal when byte-identical, or when their components are equal one by one.
bool paths_eq(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether two flag lists hold the same entries, in any order: each entry a
// path and its flags, the flags in any order. Both the entries and the flags
// within one entry compare as multisets: every held entry (flag) is matched
// by a distinct reloaded one, so a repeated or replaced flag is a change.
bool flag_entries_eq(const ContainerFlags& held, const ContainerFlags& reloaded);

// Whether two asset lists are equal position by position: id, properties
// (metadata by metadata_value_eq, key order aside), path (by components) and
// file presence. The same assets in another order differ.
bool asset_list_eq(const std::vector<state::Asset>& a, const std::vector<state::Asset>& b);

// Whether two lists of metadata values are equal element by element: the
// same variant and value; a number keeps its kind (1 differs from 1.0),
// floats compare numerically (NaN equals nothing, 0.0 equals -0.0).
bool metadata_value_eq(const std::vector<MetadataValue>& a, const std::vector<MetadataValue>& b);

// Whether two association lists are equal position by position (order counts).
bool analysis_associations_eq(const std::vector<AnalysisAssociation>& a, const std::vector<AnalysisAssociation>& b);

// Whether two data selections are the same variant with equal fields; every
// list compares in order, texts byte for byte.
bool data_selection_eq(const DataSelection& a, const DataSelection& b);

}  // namespace zarp
