// The command dispatcher: the one way a front-end command reaches its
// handler. `dispatch_command` recognises the name among the 55 of the table
// (command_table.h) by exact bytes, then either runs the command's adapter on
// the calling thread (synchronous commands, on the "main" loop) or spawns it
// as a task on the runtime's workers and returns at once. The adapter takes
// the handler's parameters in order, rejects the call at the first one that
// cannot be taken (the handler then does not run), calls the handler and
// sends its reply. A handler that breaks an invariant rejects its call with
// the report text, so the front end's call always settles.
//
// The handlers live in a `HandlerTable`, one typed slot per command; a slot
// that no handler fills rejects with "not yet implemented". Filling one is a
// single `set<cmd::X>(...)` in register_command_handlers (handlers.cpp).
//
// Threads: dispatch_command keeps no state and takes no lock; it may be called
// from any thread (the shell calls it on the "main" loop). The table is filled
// before the first dispatch and only read afterwards.
//
// Failures: every failure of a known command is its reply (a rejection);
// dispatch_command itself fails only by returning false for an unknown name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "desktop/app/src/commands/command_table.h"
#include "desktop/app/src/shell/application.h"
#include "desktop/app/src/shell/invocation.h"

namespace zarp::desktop::commands {

namespace detail {
template <class L>
struct HandlerTuple;
template <class... C>
struct HandlerTuple<TypeList<C...>> {
  using type = std::tuple<typename C::Handler...>;
};
template <class C, class L>
struct IndexOf;
template <class C, class... Cs>
struct IndexOf<C, TypeList<Cs...>> {
  static constexpr size_t value = [] {
    constexpr bool same[] = {std::is_same_v<C, Cs>...};
    for (size_t i = 0; i < sizeof...(Cs); ++i)
      if (same[i]) return i;
    return sizeof...(Cs);
  }();
};
}  // namespace detail

template <class C>
inline constexpr size_t kCommandIndex = detail::IndexOf<C, AllCommands>::value;

class HandlerTable {
 public:
  // Every slot rejects with "not yet implemented".
  HandlerTable();

  template <class C>
  void set(typename C::Handler handler) {
    std::get<kCommandIndex<C>>(slots_) = std::move(handler);
  }
  template <class C>
  const typename C::Handler& get() const {
    return std::get<kCommandIndex<C>>(slots_);
  }

 private:
  typename detail::HandlerTuple<AllCommands>::type slots_;
};

// Fills the slots of every command whose handler is built.
void register_command_handlers(HandlerTable& table);

// The position of `name` in the table, or nullopt. One binary search over
// the names in byte order (sorted when the program is compiled); allocates
// nothing.
std::optional<size_t> find_command(std::string_view name);
// The name at a position of the table.
std::string_view command_name(size_t index);
// The mode of the command at a position of the table.
Mode command_mode(size_t index);

// True when the invocation names a command of the table; its reply is then
// sent (for a synchronous command, before this returns; for a task, later
// from the task). False for any other name, with `invocation` left as it was,
// so that the caller can reject it as not found.
bool dispatch_command(shell::Application& app, shell::Invocation&& invocation);

}  // namespace zarp::desktop::commands
