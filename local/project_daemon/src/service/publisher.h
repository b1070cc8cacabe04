// The update publisher: the daemon's PUB socket and the sending of a batch's
// updates, one two-frame message per topic.
//
// Frame 1 is "zarp://local-project-daemon/" followed by the topic (sent with
// the more-frames flag), frame 2 the JSON array of the topic's updates in
// batch order. An update that cannot be written (a path that is not UTF-8) is
// left out of its array with a logged error; the rest is sent, and a topic
// whose updates were all left out sends no message at all.
//
// Only subscribers of the daemon's own OS user receive anything: the
// publisher's context runs an authentication handler on a thread of its own
// that shuts down every connection another user opens before its handshake
// can end (see peer_check.h). The wire protocol is unchanged.
//
// Threads: the publisher and its socket belong to one thread (the daemon's
// main thread); it owns its own ZeroMQ context, shared with no other socket,
// and the authentication handler's thread, which ends with it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/project_daemon/src/state/endpoints.h"
#include "local/project_daemon/src/state/update.h"
#include "local/project_daemon/src/service/zmq_support.h"
#include "platform/src/thread.h"

namespace zarp::project_daemon {

class Publisher {
 public:
  // Makes a context and a PUB socket and binds it to `endpoint`. Fails with
  // the ZeroMQ error (EADDRINUSE when the port is taken).
  static Result<Publisher, ZmqError> create(std::string endpoint = std::string(kUpdateEndpoint));

  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept;
  // Closes the socket and ends the authentication handler.
  ~Publisher();

  void* socket() const { return socket_.get(); }
  // The endpoint bound, with the port chosen.
  const std::string& endpoint() const { return endpoint_; }

 private:
  Publisher() = default;
  void close();

  std::shared_ptr<ZmqContext> ctx_;
  platform::NamedThread zap_thread_;
  ZmqSocket socket_;
  std::string endpoint_;
};

// "app/user_manifest", "app/project_manifest", "app/local_config",
// "project/<id>" (the id's 36-character text) or "project/unknown".
std::string update_topic(const Update& update);

// One topic's share of a batch, by reference into the batch, in batch order.
struct TopicGroup {
  std::string topic;
  std::vector<const Update*> updates;
};

// The batch's updates grouped by topic; groups in the order of their first
// update. REQUIRES: `batch` outlives the groups.
std::vector<TopicGroup> group_updates_by_topic(const std::vector<Update>& batch);

// Sends the two frames of one topic's message. The second frame is sent even
// when the first failed. Returns the first failed send's error.
Result<void, ZmqError> publish_updates(void* socket, std::string_view topic, std::span<const Update* const> updates);

// Publishes every topic group of the batch; a failed group does not stop the
// others. Returns the errors, one per failed group (empty: all sent). An
// empty batch sends nothing.
std::vector<ZmqError> publish_batch(Publisher& publisher, const std::vector<Update>& batch);

}  // namespace zarp::project_daemon
