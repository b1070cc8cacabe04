#include "desktop/app/src/commands/fs_transfer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "local/src/common/names.h"
#include "platform/src/log.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;

// More candidates than any honest race can take away: past this, the folder
// is being filled faster than we can look.
constexpr int kMaxClaims = 1000;

// The jobs of one run and their outcome. The pool's closures hold only this
// (one pointer's worth, no allocation of their own), and each job is let go
// as soon as it has run: a long list would otherwise be freed after the run
// has answered, on the pool's threads.
struct Joined {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<TransferJob> jobs;
  std::atomic<size_t> next{0};
  size_t left = 0;
  PathFailures failures;
};

}  // namespace

PathFailures run_on_blocking_pool(shell::Runtime& runtime, std::vector<TransferJob> jobs) {
  auto joined = std::make_shared<Joined>();
  joined->left = jobs.size();
  joined->jobs = std::move(jobs);
  const size_t count = joined->jobs.size();
  for (size_t i = 0; i < count; ++i)
    runtime.spawn_blocking([joined] {
      PathFailures failures;
      {
        // Jobs start in the order posted; which one a closure runs does not matter.
        TransferJob job = std::move(joined->jobs[joined->next.fetch_add(1)]);
        try {
          failures = job.work();
        } catch (const std::exception& e) {
          platform::log_warn("a transfer of " + job.source.string() + " broke down: " + e.what());
          failures = one_failure(job.source, ErrorKind::Other);
        }
      }
      std::lock_guard lock(joined->mutex);
      for (PathKind& f : failures) joined->failures.push_back(std::move(f));
      if (--joined->left == 0) joined->done.notify_all();
    });
  std::unique_lock lock(joined->mutex);
  joined->done.wait(lock, [&] { return joined->left == 0; });
  std::vector<TransferJob>().swap(joined->jobs);
  return std::move(joined->failures);
}

Result<fs::path, ErrorKind> claim_free_name(const fs::path& target, const Claim& claim, bool plain_when_unlisted) {
  for (int attempt = 0; attempt < kMaxClaims; ++attempt) {
    auto free = local::unique_name(target);
    if (!free.ok() && !plain_when_unlisted) return Err{free.error()};
    const fs::path candidate = free.ok() ? std::move(free).value() : target;
    auto claimed = claim(candidate);
    if (claimed.ok()) return candidate;
    if (!name_taken(claimed.error()) || !free.ok()) return Err{error_kind_from_errno(claimed.error().code)};
  }
  return Err{ErrorKind::AlreadyExists};
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace zarp::desktop::commands
