// What the build configured for the desktop program: the update server and
// the key its downloads are signed with (the CMake cache variables
// ZARP_UPDATE_HOST and ZARP_UPDATE_PUBLIC_KEY), the application's identifier
// (ZARP_APP_IDENTIFIER) and the program's version.
// Compiled into one file alone, so changing a setting rebuilds nothing else.
// Constant values; thread-safe; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace zarp::desktop::setup {

struct UpdateCheckConfig {
  std::string host;        // e.g. "https://updates.example", no final "/"
  std::string public_key;  // minisign public key file, base64
};
// The values the build was configured with.
UpdateCheckConfig build_update_check_config();
// The program's version as the build states it ("0.11.11").
std::string_view build_program_version();
// The reverse-domain identifier of the application.
std::string_view build_app_identifier();

}  // namespace zarp::desktop::setup
