// Local users: registering one in the user manifest, and naming the active
// user in the local configuration (log-in and log-out).
//
// Users are profiles of the one operating-system account, not a security
// boundary: there are no credentials, and anybody who can run the programs
// can log in as any user. Each operation writes at most one file, as its
// last step; a failure before that leaves both files as they were. The
// read-modify-write of each file holds its AppFileLock (app_files.h), so two
// registrations at once keep both users. Thread-safe.
#pragma once

#include <variant>

#include "core/src/project/debug.h"
#include "core/src/project/io_serde.h"
#include "core/src/project/user.h"
#include "platform/src/result.h"

namespace zarp::local {

struct AddUserError {
  ZARP_UNIT_VARIANT(InvalidEmail);
  ZARP_NEWTYPE_VARIANT(LoadUserManifest, IoSerde);
  ZARP_UNIT_VARIANT(EmailAlreadyExists);
  ZARP_NEWTYPE_VARIANT(SaveUserManifest, IoErrorKind);
  std::variant<InvalidEmail, LoadUserManifest, EmailAlreadyExists, SaveUserManifest> value;
  bool operator==(const AddUserError&) const = default;
};

struct SetActiveUserError {
  ZARP_NEWTYPE_VARIANT(LoadUserManifest, IoSerde);
  ZARP_UNIT_VARIANT(UserDoesNotExist);
  ZARP_NEWTYPE_VARIANT(LoadLocalConfig, IoSerde);
  ZARP_NEWTYPE_VARIANT(SaveLocalConfig, IoErrorKind);
  std::variant<LoadUserManifest, UserDoesNotExist, LoadLocalConfig, SaveLocalConfig> value;
  bool operator==(const SetActiveUserError&) const = default;
};

// "InvalidEmail", "LoadUserManifest(Io(NotFound))", ...
std::string describe(const AddUserError& e);
std::string describe(const SetActiveUserError& e);

// Appends `user` (made by the caller) to "users.json", creating the file and
// the configuration folder when missing. Fails with InvalidEmail (nothing
// read or written) when the address fails is_valid_email, LoadUserManifest
// when the manifest exists but cannot be loaded, EmailAlreadyExists when a
// user has the same address (byte for byte), SaveUserManifest with the
// write's kind. The identifier is not compared.
Result<void, AddUserError> add_user(User user);

// Makes the user with identifier `rid` the active one. Fails with
// LoadUserManifest (Io NotFound when "users.json" is missing),
// UserDoesNotExist (nothing written), LoadLocalConfig when
// "local_config.json" opens but cannot be read or parsed (one that cannot be
// opened counts as nobody active), SaveLocalConfig with the write's kind.
Result<void, SetActiveUserError> set_active_user(const ResourceId& rid);

// Makes nobody active. Fails with the strict load's IoSerde (Io NotFound
// when "local_config.json" is missing; nothing created) or Io with the
// write's kind. The user manifest is not read.
Result<void, IoSerde> clear_active_user();

}  // namespace zarp::local
