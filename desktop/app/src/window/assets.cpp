/*
 * Turns a request path into an answer: serve_asset asks lookup_asset for the content, which finds
 * the entry by binary search and unpacks its Brotli stream, and content_type_for then picks the
 * type by the path's ending. When no content comes back, the answer keeps the defaults of
 * AssetResponse, status 404 with empty texts. page_origin stands apart from that path and reduces
 * a URL to a text that can be compared with ==.
 */
#include "desktop/app/src/window/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zarp::desktop::window {

namespace {

std::optional<std::string> decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 16384> buffer;
  // Each pass offers the whole buffer again and keeps what was written, so 40000 bytes come out as
  // 16384, 16384 and 7232. Input that runs out makes the decoder ask for more, which also ends the
  // loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early, or is followed by bytes of its own, is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
  auto at = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound stops at the first key not below the one sought, so a missing key lands on its
  // neighbour or on the end.
  if (at == table.entries.end() || at->key != key) return std::nullopt;
  return decompress(at->brotli);
}

std::string page_origin(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host are not part of the origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  std::string origin;
  for (char c : scheme) origin += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  origin += "://";
  for (char c : authority) origin += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return origin;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},     {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},  {".png", "image/png"},      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},   {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  // Endings are compared by exact bytes, so "/A.PNG" gets the fallback type.
  for (const auto& [ending, type] : kTypes)
    if (path.ends_with(ending)) return type;
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  AssetResponse response;
  if (auto body = lookup_asset(table, path)) {
    response.status = 200;
    response.content_type = std::string(content_type_for(path));
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace zarp::desktop::window
