// The allocator of zarp-project-daemon and of the benchmarks that time the
// daemon's code: linked into a program, mimalloc takes the place of malloc
// and operator new for the whole process, and this file sets how it keeps
// memory.
//
// mimalloc hands the pages of freed segments back to the system soon after
// they empty. A tree load, and every reload after it, allocates and frees
// hundreds of megabytes in short-lived pool threads, so each load would pay
// again for the first touch of every page (it made loads two to three times
// slower). The daemon keeps its freed memory committed instead and reuses
// it: its resident size stays at its peak, as it would for the projects it
// holds anyway. MIMALLOC_ALLOW_DECOMMIT in the environment still decides.
#include <mimalloc.h>

#include <cstdlib>

namespace {

// Set while the program's statics start, before any thread allocates.
[[maybe_unused]] const bool kFreedMemoryKept = [] {
  if (std::getenv("MIMALLOC_ALLOW_DECOMMIT") == nullptr) mi_option_disable(mi_option_allow_decommit);
  return true;
}();

}  // namespace
