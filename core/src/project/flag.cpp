#include "core/src/project/flag.h"

namespace zarp {

Flag Flag::create(Severity severity, std::string message, std::optional<Source> source) {
  return Flag{ResourceId::new_v4(), severity, std::move(message), std::move(source)};
}

ContainerFlags to_container_flags(const FlagMap& file) {
  return ContainerFlags(file.begin(), file.end());
}

}  // namespace zarp
