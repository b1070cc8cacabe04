// Identifiers shared by the record tests: test files of one folder are
// compiled a few to a unit, so they share these rather than each defining
// its own.
#pragma once

#include <string>

#include "core/src/ids/resource_id.h"

namespace zarp::fixture {

inline const std::string kRidText = "6f1c2b8e-1d3a-4c5b-9e7f-0a1b2c3d4e5f";
inline const std::string kRid = "\"" + kRidText + "\"";       // as a JSON string
inline const std::string kUser = "\"0a1b2c3d-1d3a-4c5b-9e7f-6f1c2b8e4e5f\"";  // as a JSON string
inline const std::string kId = "abcdef00-0000-4000-8000-000000000000";

inline ResourceId id_of(const std::string& text) { return parse_resource_id(text).value(); }

}  // namespace zarp::fixture
