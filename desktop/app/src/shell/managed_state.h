// The application's managed values: at most one value per type, placed once
// and kept for the life of the application, reached by commands (through
// their managed parameters) and by the set-up.
//
// Thread-safe: values may be placed and looked up from any thread. A value
// is never removed or replaced, so a reference to it stays valid as long as
// the `ManagedState` lives; a value that other threads use must guard itself.
//
// Failures: placing a second value of a managed type is refused (`try_manage`
// returns false; `manage` throws BrokenInvariant "state for type '<full type
// name>' is already being managed").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

// The full, demangled name of a type ("zarp::desktop::State").
std::string full_type_name(const std::type_info& type);

class ManagedState {
 public:
  // Places `value` unless a value of type T is already managed; true when it
  // was placed.
  template <class T>
  bool try_manage(T value) {
    auto holder = std::make_shared<T>(std::move(value));
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(holder))).second;
  }

  // Places `value`; a type already managed is a broken invariant.
  template <class T>
  void manage(T value) {
    if (!try_manage<T>(std::move(value)))
      throw BrokenInvariant("state for type '" + full_type_name(typeid(T)) + "' is already being managed");
  }

  // The managed value of type T, or nullptr when none is placed.
  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zarp::desktop::shell
