// The daemon requests that the handling of an update makes: the local
// configuration, one user's record and projects, and the state of a list of
// project folders.
//
// `DaemonRequests` is the narrow set the update listener needs; each call
// sends one query on a request socket of its own and waits up to the
// receive time-out for the reply. `DaemonSocketRequests` is the one
// implementation: it owns its ZeroMQ context and is used from one thread (the
// listener's). Failures are values: a messaging error (a time-out included),
// a query that cannot be written or a reply of an unexpected form, each
// described as text for the log. Errors the daemon reports inside a reply
// (load errors, absent folders) are data of the result.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/project/user.h"
#include "local/project_daemon/src/state/records.h"
#include "local/project_daemon/src/state/reply.h"
#include "platform/src/result.h"

namespace zarp::desktop {

template <class T>
using RequestResult = Result<T, std::string>;

class DaemonRequests {
 public:
  virtual ~DaemonRequests() = default;
  // The local configuration as the daemon holds it, or its load error.
  virtual RequestResult<DataResource<Config>> local_config() = 0;
  // The user's record, or none when the daemon knows no such user.
  virtual RequestResult<std::optional<User>> user_info(const ResourceId& user) = 0;
  // The projects on which the user holds a right, each with its folder.
  virtual RequestResult<std::vector<ProjectEntry>> user_projects(const ResourceId& user) = 0;
  // The projects at those of `paths` that the daemon holds, in request order.
  virtual RequestResult<std::vector<state::Project>> project_get_many(
      const std::vector<std::filesystem::path>& paths) = 0;
};

struct RequestOptions {
  std::string endpoint = "tcp://127.0.0.1:7047";
  int recv_timeout_ms = 5000;
};

class DaemonSocketRequests final : public DaemonRequests {
 public:
  // Makes the context; opens no socket. Throws BrokenInvariant only when no
  // ZeroMQ context can be made at all.
  explicit DaemonSocketRequests(RequestOptions options = {});
  ~DaemonSocketRequests() override;

  RequestResult<DataResource<Config>> local_config() override;
  RequestResult<std::optional<User>> user_info(const ResourceId& user) override;
  RequestResult<std::vector<ProjectEntry>> user_projects(const ResourceId& user) override;
  RequestResult<std::vector<state::Project>> project_get_many(const std::vector<std::filesystem::path>& paths) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarp::desktop
