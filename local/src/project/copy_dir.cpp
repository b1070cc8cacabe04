#include "local/src/project/copy_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "local/src/common/walker.h"
#include "platform/src/task_pool.h"

namespace zarp::local {

namespace fs = std::filesystem;

namespace {

// Enough to keep a disk busy without starving the caller's own pool.
constexpr unsigned kMaxCopyThreads = 8;

IoErrorKind kind_of(const std::error_code& ec) { return IoErrorKind{error_kind_from_errno(ec.value())}; }

struct CopyJob {
  fs::path source;
  fs::path destination;
};

void copy_files(const std::vector<CopyJob>& jobs, std::vector<PathError>& failures) {
  std::mutex lock;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      std::error_code ec;
      fs::copy_file(jobs[i].source, jobs[i].destination, fs::copy_options::overwrite_existing, ec);
      if (!ec) continue;
      std::lock_guard guard(lock);
      failures.push_back(PathError{jobs[i].source, kind_of(ec)});
    }
  };
  const auto threads = static_cast<unsigned>(
      std::min<size_t>({jobs.size(), std::max(1U, std::thread::hardware_concurrency()), size_t{kMaxCopyThreads}}));
  if (threads == 0) return;
  // Workers that cannot be started leave the copies to fewer threads.
  platform::TaskPool pool(threads);
  platform::TaskGroup group(pool);
  for (unsigned t = 0; t < pool.threads(); ++t) group.run(work);
  group.wait();
}

}  // namespace

Result<void, std::vector<PathError>> copy_dir(const fs::path& source, const fs::path& destination) {
  return copy_dir(source, destination, CopyDirOptions{});
}

Result<void, std::vector<PathError>> copy_dir(const fs::path& source, const fs::path& destination,
                                              const CopyDirOptions& options) {
  // A source that cannot be read is skipped like any unreadable entry.
  std::error_code source_ec;
  if (fs::symlink_status(source, source_ec).type() == fs::file_type::not_found || source_ec) return {};

  std::vector<PathError> failures;
  std::vector<CopyJob> files;

  // Explicit stack of (source folder, destination folder): a deep tree does
  // not deepen the call stack, and each listing is closed before the next.
  std::vector<std::pair<fs::path, fs::path>> pending{{source, destination}};
  bool made = options.destination_created;
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    if (std::exchange(made, false)) {
      // The caller's own folder: nothing to create.
    } else if (::mkdir(to.c_str(), 0777) != 0)
      failures.push_back(PathError{from, IoErrorKind{error_kind_from_errno(errno)}});
    std::vector<FolderEntry> entries = list_folder(from);
    // Pushed in reverse so that sub-folders are entered in listing order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      fs::path target = to / it->path.filename();
      switch (it->type) {
        case EntryType::Folder:
          pending.emplace_back(it->path, std::move(target));
          break;
        case EntryType::File:
          files.push_back(CopyJob{it->path, std::move(target)});
          break;
        case EntryType::Symlink: {
          if (options.refuse_links) {
            failures.push_back(PathError{it->path, IoErrorKind{ErrorKind::Unsupported}});
            break;
          }
          std::error_code ec;
          fs::copy_symlink(it->path, target, ec);
          if (ec) failures.push_back(PathError{it->path, kind_of(ec)});
          break;
        }
        case EntryType::Other:
          failures.push_back(PathError{it->path, IoErrorKind{ErrorKind::Unsupported}});
          break;
      }
    }
  }

  copy_files(files, failures);
  if (failures.empty()) return {};
  return Err{std::move(failures)};
}

}  // namespace zarp::local
