// The front end's files, carried inside the program: a table built when the
// program is built (tools/embed_assets.cpp writes it from a folder), one
// Brotli stream per file, keyed by the file's path below that folder written
// with a leading "/" and "/" between names ("/index.html"). Keys are matched
// exactly: letter case counts, and neither a folder nor "/" is a key. Files
// of equal content share one stored stream.
//
// `serve_asset` makes the answer that the window's URI scheme gives for a
// path: the file with its content type, or 404. Every answer carries the
// policy kContentSecurityPolicy, so a page can load only what we serve.
// `page_origin` tells which origin a page's URL belongs to: only pages of
// kLocalOrigin (invocation.h) are ours.
//
// Threads: tables are constant data; lookups take no lock and may run on any
// thread, each decompressing into its own buffer (nothing is cached).
// Failures: a path that is not a key, or a damaged stream, yields nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarp::desktop::window {

struct AssetEntry {
  std::string_view key;
  std::string_view brotli;  // the file's content, Brotli-compressed
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key bytes
};

// The table of the front end of this build (desktop/ui), generated.
const AssetTable& ui_assets();
// The window's pictures (desktop/app/icons), generated: the window icon, a
// 32 x 32 PNG, under kWindowIconKey.
const AssetTable& window_icons();
inline constexpr std::string_view kWindowIconKey = "/window-icon.png";

// The decompressed content under `key`, or nullopt.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

inline constexpr std::string_view kContentSecurityPolicy = "default-src 'self'";

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string body;
};

// The answer for the path of a request ("/index.html").
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// The origin of a page's URL: scheme, "://", host and port, letters of the
// scheme and host in lower case ("zarp://localhost" for
// "zarp://localhost/index.html"); "null" for a URL without a host.
std::string page_origin(std::string_view url);

// The content type that a file's name implies ("text/html" for ".html"),
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

}  // namespace zarp::desktop::window
