/*
 * Turns a type's runtime name into readable C++ with the ABI's demangler, falling back to the raw
 * name when that fails.
 */
#include "desktop/app/src/shell/managed_state.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zarp::desktop::shell {

std::string full_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace zarp::desktop::shell
