#include "core/src/project/io_serde.h"

namespace zarp {

std::string describe(const IoSerde& e) {
  if (e.is_io()) return "Io(" + std::string(name(e.kind)) + ")";
  return "Serde(" + json::debug_quoted(e.message) + ")";
}

IoSerde io_serde_from(const json::Error& e) {
  if (e.is_io()) return IoSerde::io(error_kind_from_errno(e.io_errno));
  return IoSerde::serde(e.text());
}

}  // namespace zarp
