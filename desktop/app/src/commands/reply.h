// How a handler turns its outcome into the reply of its call: a success value
// resolves with its compact JSON text, an error rejects with its JSON value
// (error_value.h), and a value whose text cannot be written rejects with the
// writer's text as a JSON string. Pure functions; thread-safe.
#pragma once

#include <string>
#include <utility>

#include "core/src/json/record.h"
#include "desktop/app/src/shell/invocation.h"
#include "desktop/lib/src/error_value.h"

namespace zarp::desktop::commands {

template <class T>
shell::CommandReply resolve_with(const T& value) {
  auto text = json::encode_compact(value);
  if (!text) return shell::reject_text(text.error().message);
  return std::move(text).value();
}

// `built` is an error's value as build_error_value gives it.
inline shell::CommandReply reject_with(Result<json::Value, std::string> built) {
  return Err{rejection_value(std::move(built))};
}

}  // namespace zarp::desktop::commands
