/*
 * Builds the program's fixed configuration record once and hands out a reference to it. app_config
 * runs build on its first call, and build combines literals with the identifier, version, update
 * host and key from the setup functions. A version that parse_version cannot read makes that call
 * throw.
 */
#include "desktop/app/src/shell/app_config.h"

#include <charconv>

#include "desktop/app/src/setup/build_settings.h"
#include "platform/src/invariant.h"

namespace zarp::desktop::shell {

namespace {

// Reads exactly three dot-separated decimal numbers: "0.11.11" gives 0, 11 and 11, while "1.2"
// fails at the missing second dot and "1.2.3-rc" at the final check for leftover text. A sign, or
// a number too large for unsigned, fails in from_chars.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: version");
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, *parts[i]);
    if (ec != std::errc() || next == at) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: version");
    at = next;
  }
  if (at != end) throw BrokenInvariant("called `Result::unwrap()` on an `Err` value: version");
  return v;
}

AppConfig build() {
  AppConfig c;
  c.product_name = "zarp";
  c.version = std::string(setup::build_program_version());
  c.identifier = std::string(setup::build_app_identifier());
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Zarp";
  main.width = 800;
  main.height = 600;
  c.windows.push_back(std::move(main));
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420/";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"../../target/release/zarp-project-daemon"};
  // The updater's endpoint is the host alone; the start-up check adds its
  // own path and query to the same host.
  c.updater.endpoints = {setup::build_update_check_config().host};
  c.updater.pubkey = setup::build_update_check_config().public_key;
  c.package.name = c.product_name;
  c.package.version = parse_version(c.version);
  c.package.authors = "Zarp developers";
  c.package.description = "Zarp, a desktop application that turns folder trees into projects.";
  c.package.package_name = "zarp-desktop";
  return c;
}

}  // namespace

const AppConfig& app_config() {
  // Concurrent first callers wait for one initialisation. If build throws, the static stays unset
  // and the next call builds again.
  static const AppConfig config = build();
  return config;
}

}  // namespace zarp::desktop::shell
