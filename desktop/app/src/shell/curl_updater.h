// The shell's updater over libcurl: asks the update endpoint whether a newer
// version exists and downloads it to verify its signature. It never installs
// or runs anything; what it downloads is dropped after the check.
//
// The check is a GET of the settings' endpoint with its placeholders filled
// in: {{target}} "linux", {{arch}} the machine's (uname, e.g. "x86_64"),
// {{current_version}} the program's version. 204 means no update; 200 with a
// JSON object of the texts "version", "url" and "signature" an update;
// anything else is an error. Only http and https are spoken, redirects are
// not followed, and every transfer ends by the settings' time-out. Replies
// are held in memory: a check reply is at most 1 MiB, a download at most
// 256 MiB.
//
// Thread-safe: every call uses a handle of its own. Failures are
// descriptions (libcurl's text, the status, or the verification's).
#pragma once

#include <string>

#include "desktop/app/src/shell/services.h"

namespace zarp::desktop::shell {

class CurlUpdater final : public Updater {
 public:
  // The program's version as the build gives it.
  CurlUpdater();
  explicit CurlUpdater(std::string current_version);

  Result<std::optional<AvailableUpdate>, std::string> check(const UpdaterSettings& settings) override;
  Result<uint64_t, std::string> download_and_verify(const UpdaterSettings& settings,
                                                    const AvailableUpdate& update) override;

  // The endpoint with its placeholders replaced.
  std::string filled_endpoint(std::string_view endpoint) const;

 private:
  std::string current_version_;
};

// The processor architecture as uname(2) names it.
std::string machine_architecture();

}  // namespace zarp::desktop::shell
