// The file work of the commands that bring files and folders into a project
// (add_file_system_resources, project_add_analyses): claiming a free name
// beside what is there, and running the transfers of one call on the shell's
// pool for blocking work.
//
// A free name is claimed, never guessed: the store's unique_name proposes
// one, and the claim (linking a whole copy to it, creating the folder with
// mkdirat, or a rename that refuses to replace, each beneath the destination
// folder held open) either takes it or finds it taken and asks again, so two
// transfers of one call never land on one name and nothing is replaced.
//
// Threads: claim_free_name works on the caller's thread;
// run_on_blocking_pool posts every job to the runtime's pool for blocking
// work and blocks the caller until all have finished (callers run on the
// task workers, never on that pool). Failures are values: the (source path,
// error kind) pairs of the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "desktop/app/src/shell/runtime.h"
#include "desktop/lib/src/command_errors.h"
#include "platform/src/error_kind.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::desktop::commands {

// One transfer: the work, and the source that names its failure when the
// work itself breaks down (throws), which counts as Other.
struct TransferJob {
  std::filesystem::path source;
  std::function<PathFailures()> work;
};

// Runs every job on the pool for blocking work and waits for all of them.
// Returns their failures joined in the order in which the jobs finished.
PathFailures run_on_blocking_pool(shell::Runtime& runtime, std::vector<TransferJob> jobs);

// Whether a claim found the name taken (then the next free name is tried).
inline bool name_taken(const platform::OsError& e) { return e.code == EEXIST; }

// The claim of one candidate path: success takes it; a failure for which
// name_taken holds asks for the next candidate; any other failure ends the
// search.
using Claim = std::function<Result<void, platform::OsError>(const std::filesystem::path& candidate)>;

// Claims `target` or the free name unique_name gives beside it. When
// unique_name fails (the folder cannot be listed), the search ends with its
// kind, or, with `plain_when_unlisted`, the plain target is claimed once.
// Returns the path claimed; fails with the kind of the claim's failure, or
// AlreadyExists when every one of many free names was taken meanwhile.
Result<std::filesystem::path, ErrorKind> claim_free_name(const std::filesystem::path& target, const Claim& claim,
                                                         bool plain_when_unlisted = false);

// Whether `inner` is `outer` or lies below it, compared by whole components.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

inline PathFailures one_failure(const std::filesystem::path& source, ErrorKind kind) {
  return {PathKind{source, IoErrorKind{kind}}};
}

}  // namespace zarp::desktop::commands
