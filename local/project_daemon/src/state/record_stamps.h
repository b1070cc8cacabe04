// What a container folder's record files were when its records were last
// read: for each file, whether it was there and, if so, its identity, size
// and times, as a stat taken just before the read gave them. Plain data; the
// stamps are taken and compared by load/record_stamps.h.
#pragma once

#include <array>
#include <cstdint>

namespace zarp {

struct RecordFileStamp {
  bool there = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;  // the inode's last change (ctime), which no program can set back
  bool operator==(const RecordFileStamp&) const = default;
};

// "container.json", "assets.json", "container_settings.json", "flags.json".
inline constexpr size_t kStampedRecordFiles = 4;

struct RecordStamps {
  std::array<RecordFileStamp, kStampedRecordFiles> files;
  // Every file that was there had last changed well before the stamps were
  // taken: a later change of it is sure to give it another time of change.
  bool settled = false;
  bool operator==(const RecordStamps&) const = default;
};

}  // namespace zarp
