// Shared helpers of the store's tests: a temporary folder per test, file
// reading, back-dated entries, fixed identifiers and times for golden files,
// and a failure injected into every write of the file seam.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/ids/resource_id.h"
#include "core/src/time/timestamp.h"
#include "platform/src/file.h"
#include "platform/tests/temp_dir.h"

namespace zarp::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The golden file `name` of the test data folder.
inline std::string golden(const std::string& name) {
  const char* root = std::getenv("ZARP_TEST_DATA");
  EXPECT_NE(root, nullptr) << "ZARP_TEST_DATA is not set";
  return read_file(std::filesystem::path(root ? root : "") / name);
}

// The names in `folder`, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline ResourceId fixed_id() { return parse_resource_id("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9").value(); }
inline Timestamp fixed_time() { return parse_timestamp("2026-03-04T05:06:07.123Z").value(); }

// Sets the entry's modification time `age` before now, as a crash that long
// ago would have left it.
inline void back_date(const std::filesystem::path& entry, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

// Every write(2) through the seam fails with ENOSPC while the object lives.
class FailingWrites {
 public:
  FailingWrites()
      : guard_(&platform::FileCalls::write, +[](int, const void*, size_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        }) {}

 private:
  platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)> guard_;
};

}  // namespace zarp::testing
