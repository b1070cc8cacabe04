#include "local/src/project/copy_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "local/src/common/names.h"
#include "local/src/common/walker.h"
#include "platform/src/task_pool.h"

namespace zarp::local {

namespace fs = std::filesystem;

namespace {

// Enough to keep a disk busy without starving the caller's own pool.
constexpr unsigned kMaxCopyThreads = 8;

IoErrorKind kind_of_errno(int code) { return IoErrorKind{error_kind_from_errno(code)}; }

// A file to copy: its source, the folder it goes to (relative to the
// destination) and its name there.
struct CopyJob {
  fs::path source;
  fs::path folder;
  std::string name;
};

// A folder still to enter: its source and its copy, relative to the
// destination.
struct FolderJob {
  fs::path source;
  fs::path copy;
};

using Identity = std::pair<dev_t, ino_t>;

Result<void, platform::OsError> copy_one_file(const CopyJob& job, const platform::OpenFolder& top) {
  auto folder = ZARP_TRY(platform::open_beneath(top, job.folder));
  auto copy = ZARP_TRY(platform::UnnamedCopy::copy(job.source, folder, tmp_file_name()));
  return copy.name(job.name);
}

void copy_files(const std::vector<CopyJob>& jobs, const platform::OpenFolder& top, std::vector<PathError>& failures) {
  std::mutex lock;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      auto copied = copy_one_file(jobs[i], top);
      if (copied.ok()) continue;
      std::lock_guard guard(lock);
      failures.push_back(PathError{jobs[i].source, kind_of_errno(copied.error().code)});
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

// The link `source` made again as `name` in `folder`, with the same target
// text; symlinkat never replaces an entry.
Result<void, platform::OsError> copy_link(const fs::path& source, const platform::OpenFolder& folder,
                                          const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
  if (n < 0) return Err{platform::OsError{errno}};
  target.resize(static_cast<size_t>(n));
  if (::symlinkat(target.c_str(), folder.fd(), name.c_str()) != 0) return Err{platform::OsError{errno}};
  return {};
}

Result<void, std::vector<PathError>> copy_tree(const fs::path& source, const platform::OpenFolder& top,
                                               const CopyDirOptions& options, std::vector<PathError> failures) {
  std::vector<CopyJob> files;
  std::set<Identity> made;
  if (auto id = top.identity(); id.ok()) made.emplace(id->st_dev, id->st_ino);

  // Explicit stack: a deep tree does not deepen the call stack, each listing
  // is closed before the next, and only the folder in hand is held open.
  std::vector<FolderJob> pending{{source, fs::path()}};
  while (!pending.empty()) {
    FolderJob job = std::move(pending.back());
    pending.pop_back();
    // The copy as it was created, never a link put in its place.
    auto to = platform::open_beneath(top, job.copy);
    if (!to.ok()) {
      failures.push_back(PathError{job.source, kind_of_errno(to.error().code)});
      continue;
    }
    struct stat st {};
    if (::lstat(job.source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // gone or replaced: unreadable
    if (made.contains(Identity{st.st_dev, st.st_ino})) {
      failures.push_back(PathError{job.source, IoErrorKind{ErrorKind::InvalidInput}});
      continue;
    }
    std::vector<FolderEntry> entries = list_folder(job.source);
    std::vector<FolderJob> below;
    for (const FolderEntry& entry : entries) {
      const std::string name = entry.path.filename().native();
      switch (entry.type) {
        case EntryType::Folder: {
          auto created = platform::create_folder_in(to.value(), name);
          if (!created.ok()) {
            failures.push_back(PathError{entry.path, kind_of_errno(created.error().code)});
            break;
          }
          if (auto id = created->identity(); id.ok()) made.emplace(id->st_dev, id->st_ino);
          below.push_back(FolderJob{entry.path, job.copy / name});
          break;
        }
        case EntryType::File:
          files.push_back(CopyJob{entry.path, job.copy, name});
          break;
        case EntryType::Symlink: {
          if (options.refuse_links) {
            failures.push_back(PathError{entry.path, IoErrorKind{ErrorKind::Unsupported}});
            break;
          }
          if (auto linked = copy_link(entry.path, to.value(), name); !linked.ok())
            failures.push_back(PathError{entry.path, kind_of_errno(linked.error().code)});
          break;
        }
        case EntryType::Other:
          failures.push_back(PathError{entry.path, IoErrorKind{ErrorKind::Unsupported}});
          break;
      }
    }
    // Pushed in reverse so that sub-folders are entered in listing order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
  }

  copy_files(files, top, failures);
  if (failures.empty()) return {};
  return Err{std::move(failures)};
}

}  // namespace

Result<void, std::vector<PathError>> copy_dir(const fs::path& source, const fs::path& destination) {
  // A source that cannot be read is skipped like any unreadable entry.
  std::error_code source_ec;
  if (fs::symlink_status(source, source_ec).type() == fs::file_type::not_found || source_ec) return {};

  std::vector<PathError> failures;
  const std::string name = destination.filename().native();
  auto parent = platform::OpenFolder::open(destination.parent_path());
  if (!parent.ok() || name.empty()) return Err{std::vector<PathError>{PathError{
      source, kind_of_errno(parent.ok() ? EINVAL : parent.error().code)}}};
  auto top = platform::create_folder_in(parent.value(), name);
  if (!top.ok() && top.error().code == EEXIST) {
    failures.push_back(PathError{source, IoErrorKind{ErrorKind::AlreadyExists}});
    top = platform::open_beneath(parent.value(), name);
  }
  if (!top.ok()) {
    if (failures.empty()) failures.push_back(PathError{source, kind_of_errno(top.error().code)});
    return Err{std::move(failures)};
  }
  return copy_tree(source, top.value(), CopyDirOptions{}, std::move(failures));
}

Result<void, std::vector<PathError>> copy_dir_into(const fs::path& source, const platform::OpenFolder& destination,
                                                   const CopyDirOptions& options) {
  std::error_code source_ec;
  if (fs::symlink_status(source, source_ec).type() == fs::file_type::not_found || source_ec) return {};
  return copy_tree(source, destination, options, {});
}

}  // namespace zarp::local
