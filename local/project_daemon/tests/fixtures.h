// A small fixed state for the golden texts: fixed ids and times, so every
// text is the same on every run.
#pragma once

#include <string>

#include "core/src/time/timestamp.h"
#include "local/project_daemon/src/state/records.h"

namespace zarp::testing {

inline ResourceId rid(int n) {
  std::string text = "00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
  return parse_resource_id(text).value();
}

inline Timestamp at_noon() { return parse_timestamp("2024-01-02T12:00:00Z").value(); }

inline state::Container container(std::string name, int id) {
  state::Container c;
  c.name = OsString{std::move(name)};
  c.properties = StoredProperties{rid(id), ContainerProperties::named("c" + std::to_string(id)), {}};
  c.settings = container::Settings{std::nullopt, at_noon(), {}};
  c.assets = std::vector<state::Asset>{};
  c.flags = ContainerFlags{};
  return c;
}

inline zarp::Asset asset(int id, std::string path) {
  zarp::Asset a;
  a.rid = rid(id);
  a.properties.created = at_noon();
  a.properties.creator = Creator::user(std::nullopt);
  a.path = std::move(path);
  return a;
}

// A script with a fixed id, its file at `path` in the analysis folder.
inline Script script_at(int id, const char* path) {
  Script s;
  s.rid = rid(id);
  s.path = path;
  return s;
}

inline Flag flag(int id, std::string message) { return Flag{rid(id), Severity::Warning, std::move(message), std::nullopt}; }

}  // namespace zarp::testing
