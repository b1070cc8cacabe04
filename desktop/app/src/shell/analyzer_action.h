// The pending request that the user makes of a running analysis run: cancel
// it (running analyses finish, no further one starts) or kill it (the running
// child processes are killed). One shared holder, a mutex around the
// optional request, empty at start, is a managed value of the application:
// the cancel and kill commands store into it and the run's controller takes
// from it.
//
// Thread-safe: the request is only read or written under the mutex. Nothing
// here fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace zarp::desktop {

enum class AnalyzerAction { Cancel, Kill };

struct PendingAnalyzerAction {
  std::mutex mutex;
  std::optional<AnalyzerAction> action;
};

using AnalyzerActionHolder = std::shared_ptr<PendingAnalyzerAction>;

}  // namespace zarp::desktop
