/*
 * Receives the daemon's published updates and turns each message into a batch. Opening sets up
 * context, socket, options and connection in that order, and a failed step returns its text while
 * the locals release what was already made. Receiving and reading are separate, so a message that
 * is no valid batch has already been taken whole from the socket and the next receive starts on a
 * fresh one.
 */
#include "local/project_daemon/src/client/update_subscription.h"

#include <zmq.h>

#include <cerrno>

#include "core/src/json/utf8.h"

namespace zarp::daemon_client {

namespace {

// Reads ZeroMQ's last error, so it must run straight after the failed call, before another one
// replaces that error.
std::string failure(std::string_view step) {
  return std::string(step) + ": " + project_daemon::describe(project_daemon::last_zmq_error());
}

}  // namespace

Result<UpdateSubscription, std::string> UpdateSubscription::open(const std::string& endpoint,
                                                                 std::string_view prefix) {
  auto ctx = project_daemon::ZmqContext::create();
  if (!ctx.ok()) return Err{"no ZeroMQ context: " + project_daemon::describe(ctx.error())};
  auto socket = project_daemon::ZmqSocket::open(**ctx, ZMQ_SUB);
  if (!socket.ok()) return Err{"no SUB socket: " + project_daemon::describe(socket.error())};
  void* s = socket->get();
  // Closing never waits for the subscription to reach a daemon that is not
  // there.
  const int linger = 0;
  if (zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger) != 0) return Err{failure("setting the linger")};
  // A SUB socket delivers nothing until it has a subscription; an empty prefix would match every
  // topic.
  if (zmq_setsockopt(s, ZMQ_SUBSCRIBE, prefix.data(), prefix.size()) != 0) return Err{failure("subscribing")};
  if (zmq_connect(s, endpoint.c_str()) != 0) return Err{failure("connecting to " + endpoint)};
  return UpdateSubscription(std::move(ctx).value(), std::move(socket).value());
}

Result<std::vector<std::string>, project_daemon::ZmqError> UpdateSubscription::receive() {
  std::vector<std::string> frames;
  int more = 1;
  while (more) {
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    if (zmq_msg_recv(&frame, socket_.get(), 0) < 0) {
      // The error is saved before the frame is closed, since that is another ZeroMQ call and could
      // change it.
      const project_daemon::ZmqError error = project_daemon::last_zmq_error();
      zmq_msg_close(&frame);
      // Inside a message the rest of it is on its way: an interrupted wait
      // for it resumes, so the next receive never starts mid-message.
      if (!frames.empty() && (error.code == EINTR || error.code == EAGAIN)) continue;
      // Other errors, such as ETERM, end the call even inside a message, and the frames gathered
      // so far are dropped.
      return Err{error};
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    more = zmq_msg_more(&frame);
    zmq_msg_close(&frame);
  }
  return frames;
}

void UpdateSubscription::shut_down() const { ctx_->shut_down(); }

Result<UpdateBatch, std::string> read_message_batch(const std::vector<std::string>& frames) {
  if (frames.empty()) return Err{std::string("no topic frame")};
  if (!json::is_valid_utf8(frames[0])) return Err{std::string("topic is not UTF-8")};
  std::string payload;
  for (size_t i = 1; i < frames.size(); ++i) {
    // Frames are checked one by one, so a character split between two of them is refused: C3
    // ending one frame and A9 starting the next fails, though joined they would be valid.
    if (!json::is_valid_utf8(frames[i])) return Err{std::string("a payload frame is not UTF-8")};
    payload += frames[i];
  }
  auto batch = read_update_batch(payload);
  if (!batch.ok()) return Err{"not an update batch: " + batch.error().text()};
  return std::move(batch).value();
}

}  // namespace zarp::daemon_client
