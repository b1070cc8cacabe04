/*
 * Defines the out-of-line `describe` overloads of the model's errors by stamping one body, a call
 * to debug::text, for each type listed.
 */
#include "core/src/project/model_error.h"

namespace zarp {

// A `describe` declared in the header but not listed below still compiles, and fails at link time
// once called.
#define ZARP_DESCRIBE_BY_DEBUG_TEXT(T) \
  std::string describe(const T& e) { return debug::text(e); }

// InvalidGraph aliases a variant nested in ResourceTreeError, so both need a line: the bare
// variant and the whole error are distinct types.
ZARP_DESCRIBE_BY_DEBUG_TEXT(AssetRecordError)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ProjectRecordError)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ResourceError)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ResourceTreeError)
ZARP_DESCRIBE_BY_DEBUG_TEXT(InvalidGraph)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ResourcePathError)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ModelError)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ContainerNotFound)
ZARP_DESCRIBE_BY_DEBUG_TEXT(ProjectNotFound)
ZARP_DESCRIBE_BY_DEBUG_TEXT(FsResource)

#undef ZARP_DESCRIBE_BY_DEBUG_TEXT

}  // namespace zarp
