/*
 * Builds new user records and lists which members of the user, configuration and permission
 * records go to JSON and under which keys, through tables of member pointers that have to follow
 * any change to the structs.
 */
#include "core/src/project/user.h"

#include "core/src/project/debug.h"

namespace zarp {

User User::create(std::string email, std::optional<std::string> name) {
  // The values go to User's members by position (rid, created, email, name), so reordering the
  // struct means reordering this list. Both strings were taken by value and are moved on.
  return User{ResourceId::new_v4(), Timestamp::now(), std::move(email), std::move(name)};
}

}  // namespace zarp

namespace zarp::json {

template <>
struct RecordInfo<User> {
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{Field{"rid", &User::rid}, Field{"created", &User::created},
                                            Field{"email", &User::email}, Field{"name", &User::name}};
};
ZARP_JSON_DEFINE_RECORD(User)

template <>
struct RecordInfo<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{Field{"user", &Config::user}};
};
ZARP_JSON_DEFINE_RECORD(Config)

template <>
struct RecordInfo<UserPermissions> {
  static constexpr std::string_view name = "UserPermissions";
  static constexpr auto fields =
      std::tuple{Field{"read", &UserPermissions::read}, Field{"write", &UserPermissions::write},
                 Field{"execute", &UserPermissions::execute}};
};
ZARP_JSON_DEFINE_RECORD(UserPermissions)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(User)
ZARP_DEBUG_DEFINE_RECORD(UserPermissions)
