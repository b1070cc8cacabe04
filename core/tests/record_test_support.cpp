/*
 * Compares the three readers' answers for each case with non-fatal checks, so one mismatch hides
 * neither the other paths nor the later cases.
 */
#include "core/tests/record_test_support.h"

namespace zarp::json::testing {

void expect_on_every_path(const PathReaders& readers, const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    EXPECT_EQ(readers.text(c.input), c.text) << "text: " << c.input;
    EXPECT_EQ(readers.tree(c.input), c.tree) << "tree: " << c.input;
    EXPECT_EQ(readers.buffered(c.input), c.buffered.empty() ? c.tree : c.buffered) << "buffered: " << c.input;
  }
}

}  // namespace zarp::json::testing
