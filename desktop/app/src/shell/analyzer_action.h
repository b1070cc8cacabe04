// The pending request that the user makes of a running analysis run: cancel
// it (running analyses finish, no further one starts) or kill it (the running
// child processes are killed). One shared holder, a mutex around the
// optional request, empty at start, is a managed value of the application:
// the cancel and kill commands store into it and the run's controller takes
// from it.
//
// A request belongs to the runs going when it is made: the holder counts
// them (`runs`, changed by the run command as runs start and end), the stop
// commands store nothing while none is going, and the end of the last run
// empties the holder, so no request outlives its run.
//
// Thread-safe: the request is only read or written under the mutex. Nothing
// here fails.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zarp::desktop {

enum class AnalyzerAction { Cancel, Kill };

struct PendingAnalyzerAction {
  std::mutex mutex;
  std::optional<AnalyzerAction> action;
  size_t runs = 0;  // analysis runs going
};

using AnalyzerActionHolder = std::shared_ptr<PendingAnalyzerAction>;

}  // namespace zarp::desktop
