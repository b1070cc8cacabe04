/*
 * Asks an HTTP endpoint for an update and checks a download against its minisign signature,
 * reporting only the size. `check` fills the endpoint's placeholders, fetches it through `get` and
 * hands a 200 body to `read_update`. The url and signature found there are what
 * `download_and_verify` takes: it reads the key, fetches through the same `get` and verifies the
 * body in memory. Calls share only the version text set at construction and libcurl's one-time
 * set-up.
 */
#include "desktop/app/src/shell/curl_updater.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <memory>
#include <mutex>

#include "core/src/json/value.h"
#include "desktop/app/src/setup/build_settings.h"
#include "desktop/app/src/shell/minisign.h"

namespace zarp::desktop::shell {

namespace {

constexpr size_t kMaxCheckReply = size_t{1} << 20;
constexpr size_t kMaxDownload = size_t{256} << 20;

// curl_global_init must not run in two threads at once, so the first transfer runs it and a
// concurrent one waits here.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string bytes;
  size_t limit;
  bool too_large = false;
};

// libcurl calls this for each piece received, and returning anything but the piece's size aborts
// the transfer. The test comes before the append, so `bytes` never exceeds `limit`: with a limit
// of 1048576, 1048000 bytes held and 1000 arriving, 1049000 is over and the piece is dropped,
// while a body of exactly the limit passes.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  Body& body = *static_cast<Body*>(user);
  const size_t n = size * count;
  if (body.bytes.size() + n > body.limit) {
    body.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.bytes.append(data, n);
  return n;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// One GET of `url`, the whole reply held in memory up to `limit` bytes.
Result<HttpReply, std::string> get(const std::string& url, std::chrono::milliseconds timeout, size_t limit) {
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Err{std::string("cannot make a transfer handle")};
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  Body body{{}, limit};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer therefore comes back as an ordinary reply, which both callers turn into an error
  // by its status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // other threads run beside it
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zarp-desktop");
  const CURLcode code = curl_easy_perform(h);
  // Tested before `code`: the abort in append_body also fails the transfer, and libcurl's write
  // error would not mention the size limit.
  if (body.too_large) return Err{url + ": the reply is larger than " + std::to_string(limit) + " bytes"};
  if (code != CURLE_OK) return Err{url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(code))};
  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.bytes);
  return reply;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty, or it would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

Result<AvailableUpdate, std::string> read_update(std::string_view body) {
  const std::string refused = "the update endpoint's reply is not an update";
  auto value = json::parse(body);
  if (!value.ok() || !value.value().if_object()) return Err{refused};
  AvailableUpdate update;
  // Each key is paired with the field it fills. All three must be present as texts, and the first
  // that is not is named in the error; other members are ignored.
  for (auto [key, field] : {std::pair{"version", &update.version}, std::pair{"url", &update.url},
                            std::pair{"signature", &update.signature}}) {
    const json::Value* member = value.value().find(key);
    if (!member || !member->if_string()) return Err{refused + " (no text \"" + key + "\")"};
    *field = *member->if_string();
  }
  return update;
}

}  // namespace

std::string machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

CurlUpdater::CurlUpdater() : CurlUpdater(std::string(setup::build_program_version())) {}
CurlUpdater::CurlUpdater(std::string current_version) : current_version_(std::move(current_version)) {}

std::string CurlUpdater::filled_endpoint(std::string_view endpoint) const {
  std::string url(endpoint);
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", machine_architecture());
  replace_all(url, "{{current_version}}", current_version_);
  return url;
}

Result<std::optional<AvailableUpdate>, std::string> CurlUpdater::check(const UpdaterSettings& settings) {
  HttpReply reply = ZARP_TRY(get(filled_endpoint(settings.endpoint), settings.timeout, kMaxCheckReply));
  // An empty optional is a success without an update, distinct from an error.
  if (reply.status == 204) return std::optional<AvailableUpdate>();
  if (reply.status != 200)
    return Err{"the update endpoint answered with status " + std::to_string(reply.status)};
  AvailableUpdate update = ZARP_TRY(read_update(reply.body));
  return std::optional<AvailableUpdate>(std::move(update));
}

Result<uint64_t, std::string> CurlUpdater::download_and_verify(const UpdaterSettings& settings,
                                                               const AvailableUpdate& update) {
  // The key first: with an unusable key nothing is worth downloading.
  MinisignKey key = ZARP_TRY(read_minisign_key(settings.public_key));
  HttpReply reply = ZARP_TRY(get(update.url, settings.timeout, kMaxDownload));
  if (reply.status != 200) return Err{"the download answered with status " + std::to_string(reply.status)};
  ZARP_TRY(verify_minisign(reply.body, update.signature, key));
  return uint64_t{reply.body.size()};
}

}  // namespace zarp::desktop::shell
