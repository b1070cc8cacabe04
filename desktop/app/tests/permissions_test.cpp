/*
 * Checks which commands a page may call and what the compiled configuration holds. The expected
 * answers come from a JSON table, which is run through the harness row by row as the main window.
 * The same keys are then sent from another window and from foreign origins, where one refusal text
 * is expected for each. The remaining tests read the list of allowed keys and the configuration
 * record directly, without a harness.
 */
#include "desktop/app/src/shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/app/src/shell/app_config.h"
#include "desktop/app/tests/shell_harness.h"

namespace zarp::desktop {
namespace {

using testing::Harness;

// The rows that both front doors must answer alike (the black-box test of
// zarp-desktop-headless reads the same file).
struct PermissionRow {
  std::string cmd;
  json::Value args;
  std::string answer;  // "resolve <json>" or "reject <json>"
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; on a parse error
// the empty result stops the caller at its own ASSERT.
std::vector<PermissionRow> permission_rows() {
  const char* data = std::getenv("ZARP_TEST_DATA");
  std::ifstream in(std::string(data ? data : "desktop/app/tests/data") + "/plugin_permissions.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed.ok()) << "plugin_permissions.json";
  std::vector<PermissionRow> rows;
  if (!parsed.ok()) return rows;
  for (const json::Value& row : *parsed.value().if_array()) {
    // A row must have a "cmd" string, as the pointer is dereferenced unchecked; "args" may be left
    // out and then counts as an empty object.
    PermissionRow r{*row.find("cmd")->if_string(), json::Value(json::Object{}), ""};
    if (const json::Value* args = row.find("args")) r.args = *args;
    if (const json::Value* v = row.find("resolve")) r.answer = "resolve " + json::to_compact(*v);
    if (const json::Value* v = row.find("reject")) r.answer = "reject " + json::to_compact(*v);
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(PluginPermissions, OneTableForEveryCaller) {
  Harness h;
  ASSERT_TRUE(h.setup().ok());
  const auto rows = permission_rows();
  ASSERT_FALSE(rows.empty());
  for (const PermissionRow& row : rows) EXPECT_EQ(h.invoke(row.cmd, row.args), row.answer) << row.cmd;

  // Whatever the key, a window other than "main" or a page that is not ours
  // is refused before anything runs; application commands included.
  std::vector<std::string> keys = {"login", "logout"};
  for (const PermissionRow& row : rows) keys.push_back(row.cmd);
  for (const std::string& key : keys) {
    const std::string refused = "reject \"Command " + key + " not allowed by ACL\"";
    EXPECT_EQ(h.invoke(key, json::Value(json::Object{}), "settings"), refused) << key;
    EXPECT_EQ(h.invoke_from(key, json::Value(json::Object{}), "main", "https://example.com"), refused) << key;
    // This origin begins with the local one's text, so a check by prefix would let it through.
    EXPECT_EQ(h.invoke_from(key, json::Value(json::Object{}), "main", "zarp://localhost.example.com"), refused)
        << key;
  }
}

TEST(PluginPermissions, TableFollowsTheGrant) {
  const auto& keys = shell::allowed_plugin_keys();
  // The total equals the sum of the counts per plugin below, so a key added to the grant needs
  // both numbers changed.
  EXPECT_EQ(keys.size(), 98u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::map<std::string, int> per_plugin;
  // "plugin:" is 7 characters long. In "plugin:window|title" the bar is at 13, so 13 - 7 = 6
  // characters are taken, which gives "window".
  for (const std::string& key : keys) ++per_plugin[key.substr(7, key.find('|') - 7)];
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},
                                                    {"dialog", 5},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"shell", 1},
                                                    {"tray", 11},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 26}}));
  // The grant's window pattern is a glob without wildcards: it matches only
  // "main", not a label that merely begins with it.
  const shell::Caller main_window{.window = "main", .webview = "main", .origin = shell::kLocalOrigin};
  const shell::Caller other{.window = "mainx", .webview = "mainx", .origin = shell::kLocalOrigin};
  EXPECT_TRUE(shell::plugin_command_allowed("plugin:window|title", main_window));
  EXPECT_FALSE(shell::plugin_command_allowed("plugin:window|title", other));
}

TEST(AppConfiguration, CompiledRecord) {
  const shell::AppConfig& c = shell::app_config();
  EXPECT_EQ(c.product_name, "zarp");
  EXPECT_EQ(c.package.package_name, "zarp-desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Zarp");
  EXPECT_EQ(c.windows[0].width, 800);
  EXPECT_EQ(c.windows[0].height, 600);
  EXPECT_EQ(c.version, "0.11.11");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 11u);
  EXPECT_EQ(c.package.version.patch, 11u);
  // One endpoint, the update host with no path after it.
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& endpoint = c.updater.endpoints[0];
  ASSERT_TRUE(endpoint.starts_with("https://"));
  EXPECT_EQ(endpoint.find('/', 8), std::string::npos) << endpoint;
}

}  // namespace
}  // namespace zarp::desktop
