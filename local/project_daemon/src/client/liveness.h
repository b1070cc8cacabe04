// Whether a project daemon of this system runs on this machine now: the
// check the desktop makes before it launches `zarp-project-daemon`, and
// again after the launch until it answers true.
//
// The check never binds the daemon's port (a daemon launched in that moment
// would fail to bind and end). In order:
// 1. a TCP connect to 127.0.0.1 on the request port: refused (or failed in
//    any other way), the answer is false at once and no ZeroMQ socket is
//    opened;
// 2. the socket listening there is looked up in the kernel's TCP table: one
//    of another operating-system user is not asked (the desktop writes to
//    paths that the daemon hands it, so only the user's own daemon is
//    trusted);
// 3. the liveness request {"Config":"Id"} on a REQ socket of a context of
//    the check's own (linger 0, connect and receive time-outs), and true
//    exactly when the reply is the JSON string "zarp local project daemon".
//    No reply within the time-out, a reply that is not UTF-8 or not that one
//    string: false.
// One attempt, no retry; waiting and retrying belong to the caller.
//
// Blocks the calling thread, at most about the time-out; thread-safe (each
// check has its own sockets and context). Never fails: every failure is a
// false answer.
#pragma once

#include <cstdint>

#include "local/project_daemon/src/client/daemon_client.h"

namespace zarp::daemon_client {

inline constexpr std::string_view kIdentityText = "zarp local project daemon";

// Where the check asks; the desktop uses the defaults, tests free ports.
struct LivenessProbe {
  uint16_t port = project_daemon::kQueryPort;
  int32_t timeout_ms = kDefaultTimeoutMs;
};

// The step at which a check ended.
enum class Liveness : uint8_t {
  NothingListens,   // the connect was refused: no ZeroMQ socket was opened
  ForeignListener,  // the port's listener belongs to another user
  NoIdentity,       // no reply in time, or not the identity
  Identity,         // the daemon answered
};

Liveness check_daemon_liveness(const LivenessProbe& probe);

// check_daemon_liveness(probe) == Liveness::Identity.
bool daemon_is_running(const LivenessProbe& probe = {});

}  // namespace zarp::daemon_client
