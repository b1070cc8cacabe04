#include "local/project_daemon/src/load/record_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "local/src/common/layout.h"

namespace zarp {

namespace {

// How long before the stamps each file must have last changed for them to
// be trusted: far more than the tick of any file system's clock (a change
// in the tick of the read could otherwise give the file the time it already
// had) and than the adjustments of a synchronised system clock.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

constexpr std::string_view kStamped[kStampedRecordFiles] = {local::kContainerFile, local::kAssetsFile,
                                                           local::kContainerSettingsFile, local::kFlagsFile};

}  // namespace

std::optional<RecordStamps> stamp_record_files(const std::filesystem::path& folder) {
  struct timespec clock {};
  if (::clock_gettime(CLOCK_REALTIME, &clock) != 0) return std::nullopt;
  const int64_t settled_before = nanoseconds(clock) - kSettledNs;
  RecordStamps stamps;
  stamps.settled = true;
  const std::string app_dir = (folder / local::kAppDir).native();
  const int dir = ::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return stamps;  // no record file there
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
    if (file.changed_ns >= settled_before || file.modified_ns >= settled_before) stamps.settled = false;
  }
  ::close(dir);
  if (!asked) return std::nullopt;
  return stamps;
}

bool record_files_unchanged(const std::filesystem::path& folder, const RecordStamps& held,
                            std::optional<RecordStamps>& now) {
  now = stamp_record_files(folder);
  return held.settled && now && now->files == held.files;
}

}  // namespace zarp
