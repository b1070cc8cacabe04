#include "core/src/project/user.h"

namespace zarp {

User User::create(std::string email, std::optional<std::string> name) {
  return User{ResourceId::new_v4(), Timestamp::now(), std::move(email), std::move(name)};
}

}  // namespace zarp
