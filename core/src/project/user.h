// Local users, the local configuration and permissions.
//
// `User` is one entry of the user manifest "users.json" (an array in order of
// registration); `Config` is "local_config.json", naming the active user;
// `UserPermissions` is what a project or container grants one user, held in
// permission maps keyed by the user's identifier. Plain records read and
// written by the record engine; a user's name and the active user are
// written as null when absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/project/identifiers.h"

namespace zarp {

struct User {
  ResourceId rid;
  Timestamp created;
  std::string email;
  std::optional<std::string> name;

  // A new user: a fresh identifier, registered now, e-mail and name as given.
  static User create(std::string email, std::optional<std::string> name);
  bool operator==(const User&) const = default;
};

using UserManifest = std::vector<User>;

struct Config {
  std::optional<ResourceId> user;
  bool operator==(const Config&) const = default;
};

struct UserPermissions {
  bool read = false;
  bool write = false;
  bool execute = false;

  static UserPermissions all() { return {true, true, true}; }
  bool operator==(const UserPermissions&) const = default;
};

using PermissionsMap = std::map<ResourceId, UserPermissions>;

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(User);

ZARP_JSON_CODEC(Config);

ZARP_JSON_CODEC(UserPermissions);

}  // namespace zarp::json
