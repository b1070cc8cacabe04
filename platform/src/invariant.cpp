/*
 * Builds the report text and throws it as BrokenInvariant, so neither function returns.
 */
#include "platform/src/invariant.h"

namespace zarp {

void assertion_failed(const char* condition) {
  throw BrokenInvariant(std::string("assertion failed: ") + condition);
}

void not_yet_implemented() { throw BrokenInvariant("not yet implemented"); }

}  // namespace zarp
