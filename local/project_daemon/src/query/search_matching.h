// Whether a container or an asset passes a search filter, tested on its own
// properties only: inherited metadata never makes a record match.
//
// Conditions are tested in order and the first that fails decides: (asset
// only) the stored path, compared by components; the name; the kind; every
// filter tag among the record's tags; every filter metadatum present in the
// record's own metadata with a matching value.
//
// Metadata values match so (`metadatum_matches`):
// * a filter text against a stored quantity: the text must be exactly two
//   words (split at white space) - a decimal number equal to the magnitude
//   and a unit equal byte for byte ("5 m" and "5.0 m" match 5 m);
// * two numbers: compared as doubles, whatever kind each was read with;
// * otherwise the same kind and equal; arrays element by element with this
//   last rule alone (inside arrays an integer never equals a float).
//
// Pure functions; thread-safe; nothing fails.
#pragma once

#include "core/src/project/asset.h"
#include "core/src/project/container.h"
#include "local/project_daemon/src/state/query_kinds.h"

namespace zarp::project_daemon {

bool metadatum_matches(const MetadataValue& filter, const MetadataValue& stored);

// `properties` are the container's own, as loaded.
bool container_query_matches(const ContainerQuery& query, const ContainerProperties& properties);

// `asset` as stored (relative path, own metadata).
bool asset_query_matches(const AssetQuery& query, const Asset& asset);

}  // namespace zarp::project_daemon
