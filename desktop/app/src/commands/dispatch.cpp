/*
 * Routes an invocation to the adapter of the command it names. A command's position in AllCommands
 * is its index: names, modes and adapter slices are all addressed by it, and a second table,
 * sorted by name, serves only to find it. The helpers in the adapters namespace turn unusable
 * arguments and caught exceptions into the text of a rejection.
 */
#include "desktop/app/src/commands/dispatch.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "desktop/app/src/commands/adapter.h"

namespace zarp::desktop::commands {

namespace {

// ------------------------------------------------------------------ routing

template <class L>
struct Names;
template <class... C>
struct Names<TypeList<C...>> {
  static constexpr std::array<std::string_view, sizeof...(C)> value = {C::name...};
  static constexpr std::array<Mode, sizeof...(C)> modes = {C::mode...};
};
constexpr auto kNames = Names<AllCommands>::value;

// The commands' positions in the order of their names, so that a name is
// found by one binary search whatever the number of commands and however
// many share a length. Two commands of one name do not compile.
constexpr auto kByName = [] {
  std::array<size_t, kNames.size()> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not names, so kNames keeps the order of AllCommands: the names {"b", "a"}
  // give {1, 0}.
  std::sort(order.begin(), order.end(), [](size_t a, size_t b) { return kNames[a] < kNames[b]; });
  return order;
}();

static_assert([] {
  // Equal names are neighbours once sorted, so comparing adjacent pairs finds every duplicate.
  for (size_t i = 1; i < kByName.size(); ++i)
    if (kNames[kByName[i - 1]] == kNames[kByName[i]]) return false;
  return true;
}(), "two commands of one name");

static_assert(adapters::kSlices == 4, "one adapters_N.cpp per slice");
// The order matters: dispatch_command picks the slice by dividing the command's index.
const std::array<const adapters::Slice*, adapters::kSlices> kSlices = {&adapters::kSlice0, &adapters::kSlice1,
                                                                       &adapters::kSlice2, &adapters::kSlice3};

}  // namespace

namespace adapters {

// The arguments object, or the text of why the arguments are none.
Result<const json::Value*, std::string> arguments_object(const shell::Invocation& inv, std::string_view key) {
  if (std::holds_alternative<shell::RawBody>(inv.arguments))
    return Err{invalid_args_message(key, inv.name, "the arguments are raw bytes, not a JSON object")};
  const json::Value& v = std::get<json::Value>(inv.arguments);
  if (!v.if_object()) return Err{invalid_args_message(key, inv.name, json::invalid_type(v.unexpected(), "a map"))};
  return &v;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args_message(key, command,
                              "command " + std::string(command) + " missing required key " + std::string(key));
}

// The key is looked up before the channel support, so a missing key is reported as such even by a
// front end without channels.
Result<shell::FrontEndChannel, std::string> take_channel(const shell::Invocation& inv, std::string_view key) {
  const json::Value* args = ZARP_TRY(arguments_object(inv, key));
  const json::Value* v = args->find(key);
  if (!v) return Err{missing_key(inv.name, key)};
  if (!inv.channels) return Err{invalid_args_message(key, inv.name, "this front end has no channels")};
  auto channel = inv.channels(*v);
  if (!channel) return Err{invalid_args_message(key, inv.name, channel.error())};
  return std::move(channel).value();
}

shell::CommandReply failed_handler(const std::exception& e) {
  // The pointer form of the cast gives null for other exceptions instead of throwing; those answer
  // with what().
  if (auto* broken = dynamic_cast<const BrokenInvariant*>(&e)) return shell::reject_text(broken->report());
  return shell::reject_text(e.what());
}

}  // namespace adapters

// One call per slice: a slice added to kSlices needs its call here too.
HandlerTable::HandlerTable() {
  adapters::set_unbuilt_0(*this);
  adapters::set_unbuilt_1(*this);
  adapters::set_unbuilt_2(*this);
  adapters::set_unbuilt_3(*this);
}

std::optional<size_t> find_command(std::string_view name) {
  auto at = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](size_t i, std::string_view n) { return kNames[i] < n; });
  // The search stops at the first name not less than the one asked for, so an unknown name lands
  // on a neighbour or the end: among "a" and "c", "b" lands on "c" and is refused.
  if (at == kByName.end() || kNames[*at] != name) return std::nullopt;
  return *at;
}

// An index past the last command throws std::out_of_range.
std::string_view command_name(size_t index) { return kNames.at(index); }

Mode command_mode(size_t index) { return Names<AllCommands>::modes.at(index); }

// False means an unknown name, with the invocation not yet moved from; true means only that the
// adapter was called, not that the command succeeded. With slices of 32, index 70 would reach
// entry 6 of slice 2.
bool dispatch_command(shell::Application& app, shell::Invocation&& invocation) {
  auto index = find_command(invocation.name);
  if (!index) return false;
  (*kSlices[*index / adapters::kSliceSize])[*index % adapters::kSliceSize](app, std::move(invocation));
  return true;
}

}  // namespace zarp::desktop::commands
