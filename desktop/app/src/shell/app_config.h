// The desktop program's configuration, compiled in: the application's
// identity, its one window, where the front end's files come from, the
// packaged side process, the updater's settings and the package information.
// Nothing is read from a file at run time; the identifier, the update host
// and the updater's public key are settings of the build (CMake cache
// variables ZARP_APP_IDENTIFIER, ZARP_UPDATE_HOST, ZARP_UPDATE_PUBLIC_KEY).
//
// Threads: `app_config()` builds the record once; it is read-only and
// thread-safe afterwards. Nothing fails.
#pragma once

#include <string>
#include <vector>

namespace zarp::desktop::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // the start page among the embedded assets
  std::string title;
  double width = 0;
  double height = 0;
  // Everything else is the window system's default: visible, focused,
  // minimisable, maximisable, closable, not full screen, not on top.
  bool resizable = true;
  bool decorated = true;
  bool devtools = false;
};

struct UpdaterPluginConfig {
  std::vector<std::string> endpoints;  // one: the update host, no path
  std::string pubkey;
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;  // the front end's build output, embedded
  std::string dev_url;        // what a development build loads instead
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  // side processes installed beside the program
  bool global_script_api = true;
  UpdaterPluginConfig updater;
  PackageInfo package;
};

const AppConfig& app_config();

}  // namespace zarp::desktop::shell
