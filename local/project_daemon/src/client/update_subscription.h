// The desktop's end of the project daemon's update socket, shared by every
// subscriber of the desktop program (the update listener and the search
// database's subscriber): one SUB socket subscribed to a topic prefix and
// connected to the update endpoint, the receipt of one whole multipart
// message, and the reading of a message's frames as one update batch.
//
// A SUB socket connects whether or not a daemon runs and reconnects by
// itself whenever one comes up, so a subscription made before the daemon
// starts receives its updates once it does.
//
// Threads: an `UpdateSubscription` belongs to one thread at a time; only
// shut_down may be called from any other thread. Failures are values: the
// ZeroMQ error text of the set-up or of a receive, and the reason a message
// does not read as a batch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local/project_daemon/src/service/zmq_support.h"
#include "local/project_daemon/src/state/endpoints.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::daemon_client {

class UpdateSubscription {
 public:
  // Makes a context of its own and a SUB socket, subscribes it to `prefix`
  // and connects it to `endpoint`. Fails with "<step>: <ZeroMQ's text>".
  static Result<UpdateSubscription, std::string> open(
      const std::string& endpoint = std::string(project_daemon::kUpdateEndpoint),
      std::string_view prefix = project_daemon::kUpdateTopicPrefix);

  // Waits for the next whole message and returns its frames, topic first. A
  // receive interrupted by a signal inside a message goes on with the same
  // message. Fails with the error of the receive: EINTR or EAGAIN before a
  // message began, ETERM once shut_down was called.
  Result<std::vector<std::string>, project_daemon::ZmqError> receive();

  // Makes a receive that waits, and every later one, fail with ETERM.
  // Callable from any thread.
  void shut_down() const;

 private:
  UpdateSubscription(std::shared_ptr<project_daemon::ZmqContext> ctx, project_daemon::ZmqSocket socket)
      : ctx_(std::move(ctx)), socket_(std::move(socket)) {}
  // The socket is closed before its context ends (members end in reverse).
  std::shared_ptr<project_daemon::ZmqContext> ctx_;
  project_daemon::ZmqSocket socket_;
};

// The batch of one message's frames: a topic frame that is UTF-8, then the
// payload frames, each UTF-8, joined in order with nothing between them and
// read with the one batch reader (only a topic frame: the empty text, which
// is no batch). Fails with why the message is dropped: "no topic frame",
// "topic is not UTF-8", "a payload frame is not UTF-8", or "not an update
// batch: " and the reader's error.
Result<UpdateBatch, std::string> read_message_batch(const std::vector<std::string>& frames);

}  // namespace zarp::daemon_client
