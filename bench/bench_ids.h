// Resource ids for the benchmarks' generated records: the id numbered `n`,
// the same on every run.
#pragma once

#include <cstdio>

#include "core/src/ids/resource_id.h"

namespace zarp::bench {

inline ResourceId bench_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return parse_resource_id(text).value();
}

}  // namespace zarp::bench
