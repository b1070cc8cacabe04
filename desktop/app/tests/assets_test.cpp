/*
 * Checks the embedded asset table, the answers served from it and the origin computed from a
 * page's URL. The lookup and serving tests read the small fixture table, and serving is also tried
 * for a missing key. The damage test builds its own table by spoiling one of the fixture's
 * streams, and the origin test needs no table. The tests share no state that changes, so they can
 * run in any order.
 */
#include "desktop/app/src/window/assets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarp::desktop::window {
// Generated from tests/data/assets.
const AssetTable& fixture_assets();

namespace {

TEST(Assets, LookupByExactKey) {
  const AssetTable& t = fixture_assets();
  struct Case {
    std::string key;
    // Empty content and nullopt are different answers: "/empty.js" is found and holds "", while
    // "/public" is not found.
    std::optional<std::string> content;
  };
  for (const Case& c : std::vector<Case>{
           {"/index.html", "<!DOCTYPE html><title>fixture</title>\n"},
           {"/fonts/oddity/Oddity-Bold.woff2", "wOF2 not really"},
           {"/empty.js", ""},
           {"/a.js", "same bytes\n"},
           {"/public/scripts/b.js", "same bytes\n"},
           // Letter case counts; folders, "/" and paths without the leading
           // "/" are not keys.
           {"/INDEX.html", std::nullopt},
           {"/Index.html", std::nullopt},
           {"/fonts/oddity", std::nullopt},
           {"/fonts/oddity/", std::nullopt},
           {"/public", std::nullopt},
           {"/", std::nullopt},
           {"", std::nullopt},
           {"index.html", std::nullopt},
           {"/index.html/", std::nullopt},
       })
    EXPECT_EQ(lookup_asset(t, c.key), c.content) << c.key;
  // Five matches the five keys found above, so the fixture holds no entry that the cases leave
  // out.
  EXPECT_EQ(t.entries.size(), 5u);
  // Equal files share one stored stream.
  const AssetEntry* a = nullptr;
  const AssetEntry* b = nullptr;
  for (const AssetEntry& e : t.entries) {
    if (e.key == "/a.js") a = &e;
    if (e.key == "/public/scripts/b.js") b = &e;
  }
  ASSERT_TRUE(a && b);
  // Compares addresses, not bytes: two separate copies of the same stream would fail here.
  EXPECT_EQ(a->brotli.data(), b->brotli.data());
}

TEST(Assets, DamagedStreamYieldsNothing) {
  const AssetTable& t = fixture_assets();
  const std::string_view good = t.entries.front().brotli;
  const std::string truncated(good.substr(0, good.size() / 2));
  // A whole stream with one byte after it. Decoding that stops at the stream's end without looking
  // for leftover input would wrongly accept this.
  const std::string trailing = std::string(good) + "x";
  const AssetEntry entries[] = {{"/cut", truncated}, {"/junk", "\xff\xff\xff\xff"}, {"/long", trailing}};
  const AssetTable damaged{entries};
  for (const char* key : {"/cut", "/junk", "/long"}) EXPECT_EQ(lookup_asset(damaged, key), std::nullopt) << key;
}

TEST(Assets, ServedAnswers) {
  AssetResponse page = serve_asset(fixture_assets(), "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(serve_asset(fixture_assets(), "/public/scripts/b.js").content_type, "text/javascript");
  // The root path is not mapped to the index page; it gets the plain 404 with an empty body.
  AssetResponse missing = serve_asset(fixture_assets(), "/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  // The front end of this build: a page that says so, and the bridge.
  auto index = lookup_asset(ui_assets(), "/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("not part of this build"), std::string::npos);
  EXPECT_TRUE(lookup_asset(ui_assets(), "/bridge.js"));
}

TEST(Assets, PageOrigins) {
  struct Case {
    std::string url;
    std::string origin;
  };
  // Scheme and host come out in lower case, a port is kept, and user, path, query and fragment are
  // dropped. The host counts as a whole, so "localhost.example.com" is not taken for "localhost".
  // URLs without a host give "null".
  for (const Case& c : std::vector<Case>{
           {"zarp://localhost/index.html", "zarp://localhost"},
           {"ZARP://LocalHost/x?y#z", "zarp://localhost"},
           {"zarp://localhost", "zarp://localhost"},
           {"zarp://localhost.example.com/index.html", "zarp://localhost.example.com"},
           {"zarp://user@localhost/index.html", "zarp://localhost"},
           {"https://example.com:8443/a/b", "https://example.com:8443"},
           {"zarp://localhost:1/index.html", "zarp://localhost:1"},
           {"about:blank", "null"},
           {"file:///etc/passwd", "null"},
           {"", "null"},
       })
    EXPECT_EQ(page_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace zarp::desktop::window
