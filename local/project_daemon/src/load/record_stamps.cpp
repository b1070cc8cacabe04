#include "local/project_daemon/src/load/record_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "local/src/common/layout.h"

namespace zarp {

namespace {

// How long before the stamps each file must have last changed for them to
// be trusted: a change in the same tick of the file system's clock as the
// read could give the file the time it already had. Where times have
// nanoseconds, the clock is the kernel's, whose tick is 10 ms at most, and
// the time of any later change lies at most a tick before the stamps; far
// more than that is waited, for the adjustments of a synchronised clock.
// Where times are whole seconds (file systems that keep them in seconds or
// two), the wait is longer than their tick.
constexpr int64_t kSettledNs = 100'000'000;
constexpr int64_t kSettledInWholeSecondsNs = 3'000'000'000;

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

constexpr std::string_view kStamped[kStampedRecordFiles] = {local::kContainerFile, local::kAssetsFile,
                                                           local::kContainerSettingsFile, local::kFlagsFile};

}  // namespace

std::optional<RecordStamps> stamp_record_files(const std::filesystem::path& folder) {
  struct timespec clock {};
  if (::clock_gettime(CLOCK_REALTIME, &clock) != 0) return std::nullopt;
  const int64_t now = nanoseconds(clock);
  int64_t latest = std::numeric_limits<int64_t>::min();
  bool whole_seconds = false;
  RecordStamps stamps;
  const std::string app_dir = (folder / local::kAppDir).native();
  const int dir = ::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) {  // no record file there
      stamps.settled = true;
      return stamps;
    }
    return std::nullopt;
  }
  bool asked = true;
  for (size_t i = 0; i < kStampedRecordFiles && asked; ++i) {
    struct stat info {};
    // Links followed, as the records are read.
    if (::fstatat(dir, std::string(kStamped[i]).c_str(), &info, 0) != 0) {
      asked = errno == ENOENT;
      continue;
    }
    RecordFileStamp& file = stamps.files[i];
    file = RecordFileStamp{true,
                           static_cast<uint64_t>(info.st_dev),
                           static_cast<uint64_t>(info.st_ino),
                           static_cast<int64_t>(info.st_size),
                           nanoseconds(info.st_mtim),
                           nanoseconds(info.st_ctim)};
    latest = std::max({latest, file.changed_ns, file.modified_ns});
    if (info.st_ctim.tv_nsec == 0) whole_seconds = true;
  }
  ::close(dir);
  if (!asked) return std::nullopt;
  stamps.settled = latest < now - (whole_seconds ? kSettledInWholeSecondsNs : kSettledNs);
  return stamps;
}

bool record_files_unchanged(const std::filesystem::path& folder, const RecordStamps& held,
                            std::optional<RecordStamps>& now) {
  now = stamp_record_files(folder);
  return held.settled && now && now->files == held.files;
}

}  // namespace zarp
