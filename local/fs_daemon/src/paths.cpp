#include "local/fs_daemon/src/paths.h"

namespace zarp::fs_daemon {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A trailing separator shows up as an empty last component; skip those.
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace zarp::fs_daemon
