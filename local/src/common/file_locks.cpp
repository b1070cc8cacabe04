/*
 * Hands out one mutex per normalised path from a table shared by the whole program.
 */
#include "local/src/common/file_locks.h"

#include <map>
#include <memory>
#include <string>

namespace zarp::local {

std::unique_lock<std::mutex> lock_project_file(const std::filesystem::path& file) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* mutex = nullptr;
  {
    std::lock_guard guard(table_mutex);
    auto& slot = table[file.lexically_normal().native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    mutex = slot.get();
  }
  // Waits only after the table's guard is gone, so a held file does not block lookups of others.
  return std::unique_lock(*mutex);
}

}  // namespace zarp::local
