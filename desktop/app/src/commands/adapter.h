// The adapters of the dispatcher: for one command, taking its parameters in
// order from the invocation, calling its handler and sending the reply. The
// templates are instantiated for slices of the table in adapters_N.cpp (one
// unit for all 55 commands compiles too slowly); dispatch.cpp routes to them.
// Internal to the dispatcher: nothing else includes this header.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/project.h"
#include "core/src/project/settings.h"
#include "desktop/app/src/commands/dispatch.h"
#include "desktop/lib/src/command_args.h"
#include "desktop/lib/src/properties_update.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::commands::adapters {

template <size_t I, class L>
struct At;
template <size_t I, class C, class... Cs>
struct At<I, TypeList<C, Cs...>> : At<I - 1, TypeList<Cs...>> {};
template <class C, class... Cs>
struct At<0, TypeList<C, Cs...>> {
  using type = C;
};

using Adapter = void (*)(shell::Application&, shell::Invocation&&);

// The slices of the table, one per adapters_N.cpp.
inline constexpr size_t kSliceSize = 14;
inline constexpr size_t kSlices = (AllCommands::size + kSliceSize - 1) / kSliceSize;
using Slice = std::array<Adapter, kSliceSize>;
// Defined in adapters_N.cpp: the adapters of positions N * kSliceSize on
// (nullptr past the end of the table), and the filling of their handler
// slots with "not yet implemented".
extern const Slice kSlice0, kSlice1, kSlice2, kSlice3;
void set_unbuilt_0(HandlerTable& table);
void set_unbuilt_1(HandlerTable& table);
void set_unbuilt_2(HandlerTable& table);
void set_unbuilt_3(HandlerTable& table);

// The text of a missing required key.
std::string missing_key(std::string_view command, std::string_view key);
// The arguments object, or the text of why the arguments are none.
Result<const json::Value*, std::string> arguments_object(const shell::Invocation& inv, std::string_view key);
// The rejection of a handler that broke an invariant or threw.
shell::CommandReply failed_handler(const std::exception& e);

// ------------------------------------------------------------------ extraction

// The value kept for a parameter between its extraction and the call.
template <class P, ParamKind K = P::kind>
struct Held;
template <class P>
struct Held<P, ParamKind::Argument> {
  using type = typename P::type;
};
template <class P>
struct Held<P, ParamKind::Managed> {
  using type = std::reference_wrapper<typename P::value_type>;
};
template <class P>
struct Held<P, ParamKind::App> {
  using type = std::reference_wrapper<shell::Application>;
};
template <class P>
struct Held<P, ParamKind::Channel> {
  using type = shell::FrontEndChannel;
};

// A front-end value read as T: the desktop library's own readers for the
// argument records that have one, the record engine otherwise.
template <class T>
Result<typename ArgValue<T>::type, json::Error> read_argument(const json::Value& v) {
  if constexpr (std::is_same_v<T, std::vector<AddFsGraphResourceData>>)
    return read_graph_resources(v);
  else if constexpr (std::is_same_v<T, std::vector<AddFsAnalysisResourceData>>)
    return read_analysis_resources(v);
  else if constexpr (std::is_same_v<T, ContainerProperties>)
    return read_container_properties_arg(v);
  else if constexpr (std::is_same_v<T, std::vector<ContainerAssets>>)
    return read_container_assets(v);
  else if constexpr (std::is_same_v<T, std::vector<AnalysisAssociation>>)
    return read_associations(v);
  else if constexpr (std::is_same_v<T, InText<AssetProperties>>)
    return read_asset_properties_arg(v);
  else if constexpr (requires { typename ArgValue<T>::type; } && !std::is_same_v<typename ArgValue<T>::type, T>) {
    using R = typename ArgValue<T>::type;
    const std::string* text = v.if_string();
    if (!text) return Err{json::Error{json::invalid_type(v.unexpected(), "a string"), std::nullopt, 0}};
    return json::decode<R>(*text);
  } else {
    return json::from_value<T>(v);
  }
}

// Whether a value the front end sent holds a path with a NUL byte. The
// operating system reads a path only up to its first NUL, so such a path
// names another file than the one checked: a walk of "<folder>\0/x" would
// measure or copy <folder> into itself without end. Every path of every
// command enters through the arguments read here, so this is where they are
// refused, inside a project and out. Every argument without a path holds
// none.
template <class T>
bool nul_in_paths(const T&) {
  return false;
}
template <class T>
bool nul_in_paths(const std::vector<T>& list);
template <class T>
bool nul_in_paths(const std::optional<T>& value);
inline bool nul_in_paths(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }
inline bool nul_in_paths(const AddFsGraphResourceData& r) { return nul_in_paths(r.path) || nul_in_paths(r.parent); }
inline bool nul_in_paths(const AddFsAnalysisResourceData& r) { return nul_in_paths(r.path) || nul_in_paths(r.parent); }
inline bool nul_in_paths(const ContainerAssets& g) { return nul_in_paths(g.container); }
inline bool nul_in_paths(const Project& p) {
  return nul_in_paths(p.data_root) || nul_in_paths(p.analysis_root);
}
// The interpreters a run starts: a cut path would start another program.
inline bool nul_in_paths(const settings::user::Runner& r) {
  return nul_in_paths(r.python_path) || nul_in_paths(r.r_path);
}
inline bool nul_in_paths(const settings::project::Runner& r) {
  return nul_in_paths(r.python_path) || nul_in_paths(r.r_path);
}
template <class T>
bool nul_in_paths(const std::vector<T>& list) {
  return std::any_of(list.begin(), list.end(), [](const T& item) { return nul_in_paths(item); });
}
template <class T>
bool nul_in_paths(const std::optional<T>& value) {
  return value && nul_in_paths(*value);
}

// The rejection of an argument that holds a path with a NUL byte: the input
// error kind's name, as the commands that fail with a kind answer one.
inline constexpr std::string_view kNulInPath = "InvalidInput";

// A front-end argument of type T (an InText<T> read from the text of a JSON
// string) under `key`; none for an optional one that is missing or null. A
// path with a NUL byte in it is refused with kNulInPath.
template <class T, bool Optional>
Result<ArgType<T, Optional>, std::string> take_argument(const shell::Invocation& inv, std::string_view key) {
  const json::Value* args = ZARP_TRY(arguments_object(inv, key));
  const json::Value* v = args->find(key);
  if constexpr (Optional) {
    if (!v || v->is_null()) return std::optional<typename ArgValue<T>::type>{};
  } else {
    if (!v) return Err{missing_key(inv.name, key)};
  }
  auto read = read_argument<T>(*v);
  if (!read) return Err{invalid_args_message(key, inv.name, read.error().text())};
  if (nul_in_paths(read.value())) return Err{std::string(kNulInPath)};
  return std::move(read).value();
}

Result<shell::FrontEndChannel, std::string> take_channel(const shell::Invocation& inv, std::string_view key);

template <class P>
Result<typename Held<P>::type, std::string> take(shell::Application& app, const shell::Invocation& inv) {
  if constexpr (P::kind == ParamKind::App) {
    return std::ref(app);
  } else if constexpr (P::kind == ParamKind::Managed) {
    auto* value = app.managed().template try_get<typename P::value_type>();
    if (!value)
      return Err{"state not managed for field `" + std::string(P::key) + "` on command `" + inv.name + "`"};
    return std::ref(*value);
  } else if constexpr (P::kind == ParamKind::Channel) {
    return take_channel(inv, P::key);
  } else {
    return take_argument<typename P::read_as, P::optional>(inv, P::key);
  }
}

// Takes the parameters in order; the first that cannot be taken stops the
// rest and becomes the rejection.
template <class... P>
Result<std::tuple<typename Held<P>::type...>, std::string> take_all(shell::Application& app,
                                                                    const shell::Invocation& inv, TypeList<P...>) {
  std::tuple<std::optional<typename Held<P>::type>...> taken;
  std::optional<std::string> failure;
  auto step = [&]<size_t I, class Q>() {
    if (failure) return;
    auto r = take<Q>(app, inv);
    if (r)
      std::get<I>(taken).emplace(std::move(r).value());
    else
      failure = std::move(r).error();
  };
  [&]<size_t... I>(std::index_sequence<I...>) { (step.template operator()<I, P>(), ...); }(
      std::index_sequence_for<P...>{});
  if (failure) return Err{std::move(*failure)};
  return std::apply([](auto&... held) { return std::tuple<typename Held<P>::type...>{std::move(*held)...}; }, taken);
}

// ------------------------------------------------------------------ calls

// Calls the handler with the taken parameters and sends its reply; a broken
// invariant rejects with its report.
template <class C, class Params>
void call_and_reply(const typename C::Handler& handler, shell::Reply& reply, Params&& params) {
  shell::CommandReply answer = shell::resolve_null();
  try {
    answer = std::apply([&](auto&... p) { return handler(std::move(p)...); }, params);
  } catch (const std::exception& e) {
    answer = failed_handler(e);
  }
  reply.send(std::move(answer));
}

template <class C>
void run_adapter(shell::Application& app, shell::Invocation& inv) {
  auto params = take_all(app, inv, typename C::Params{});
  if (!params) {
    inv.reply.reject(json::Value(std::move(params).error()));
    return;
  }
  // Everything the handler gets has been taken: the arguments as sent (a
  // huge request's bulk) go before it runs.
  inv.arguments = json::Value();
  const auto& handler = app.handlers().template get<C>();
  if constexpr (C::mode == Mode::BlockingTask) {
    // The handler's work waits (a dialog, a search): it runs on the pool for
    // blocking work so that the workers stay free.
    app.runtime().spawn_blocking([&handler, reply = std::move(inv.reply), p = std::move(params).value(),
                                  release = inv.release]() mutable {
      {
        auto taken = std::move(p);
        call_and_reply<C>(handler, reply, std::move(taken));
      }
      release.reset();
    });
  } else {
    call_and_reply<C>(handler, inv.reply, std::move(params).value());
  }
}

template <class C>
void adapt(shell::Application& app, shell::Invocation&& inv) {
  if constexpr (C::mode == Mode::Sync) {
    run_adapter<C>(app, inv);
  } else {
    app.runtime().spawn([&app, inv = std::move(inv)]() mutable { run_adapter<C>(app, inv); });
  }
}

// The adapters of the slice that begins at `first`.
template <size_t first>
constexpr Slice slice_adapters() {
  Slice slice{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((slice[I] = first + I < AllCommands::size ? &adapt<typename At<std::min(first + I, AllCommands::size - 1), AllCommands>::type> : nullptr), ...);
  }(std::make_index_sequence<kSliceSize>{});
  return slice;
}

template <size_t first>
void set_unbuilt(HandlerTable& table) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<class C>() {
      table.set<C>(typename C::Handler([](auto&&...) -> shell::CommandReply { not_yet_implemented(); }));
    };
    ((first + I < AllCommands::size
          ? one.template operator()<typename At<std::min(first + I, AllCommands::size - 1), AllCommands>::type>()
          : void()),
     ...);
  }(std::make_index_sequence<kSliceSize>{});
}

}  // namespace zarp::desktop::commands::adapters
