#include "local/project_daemon/src/service/publisher.h"

#include <zmq.h>

#include <cerrno>
#include <unordered_map>

#include "local/project_daemon/src/service/peer_check.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace publisher_detail {
constexpr std::string_view kZapThreadName = "zarp local project daemon publisher authenticator";
}  // namespace publisher_detail

Result<Publisher, ZmqError> Publisher::create(std::string endpoint) {
  Publisher p;
  p.ctx_ = ZARP_TRY(ZmqContext::create());
  // The handler is bound before the PUB socket so that no subscriber is
  // ever taken without its check.
  auto zap = std::make_shared<ZmqSocket>(ZARP_TRY(ZmqSocket::open(*p.ctx_, ZMQ_REP)));
  ZARP_TRY(zap->bind(kZapEndpoint));
  p.socket_ = ZARP_TRY(ZmqSocket::open(*p.ctx_, ZMQ_PUB));
  if (zmq_setsockopt(p.socket_.get(), ZMQ_ZAP_DOMAIN, kZapDomain.data(), kZapDomain.size()) != 0)
    return Err{last_zmq_error()};
  ZARP_TRY(p.socket_.bind(endpoint));
  p.endpoint_ = p.socket_.last_endpoint();
  const auto server = platform::parse_tcp_endpoint(p.endpoint_);
  if (!server) return Err{ZmqError{EPROTONOSUPPORT, "the update endpoint must be a TCP address: " + endpoint}};
  auto thread = platform::spawn_thread(std::string(publisher_detail::kZapThreadName), [zap, server = *server] {
    serve_same_user_authentication(zap->get(), server);
    zap->close();
  });
  if (!thread) return Err{ZmqError{thread.error().code, describe(thread.error())}};
  p.zap_thread_ = std::move(*thread);
  return p;
}

void Publisher::close() {
  socket_.close();  // before the context ends
  if (ctx_) ctx_->shut_down();  // wakes the authentication handler
  if (zap_thread_.joinable()) (void)zap_thread_.join();
}

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  if (this != &other) {
    close();
    ctx_ = std::move(other.ctx_);
    zap_thread_ = std::move(other.zap_thread_);
    socket_ = std::move(other.socket_);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

Publisher::~Publisher() { close(); }

std::string update_topic(const Update& update) {
  if (const auto* app = std::get_if<UpdateKind::App>(&update.kind.value)) {
    const auto& which = app->value.value;
    if (std::holds_alternative<update::App::UserManifest>(which)) return "app/user_manifest";
    if (std::holds_alternative<update::App::ProjectManifest>(which)) return "app/project_manifest";
    return "app/local_config";
  }
  const auto& project = std::get<UpdateKind::Project>(update.kind.value);
  return project.project ? "project/" + to_string(*project.project) : "project/unknown";
}

std::vector<TopicGroup> group_updates_by_topic(const std::vector<Update>& batch) {
  std::vector<TopicGroup> groups;
  std::unordered_map<std::string, size_t> index;
  index.reserve(batch.size());
  for (const Update& u : batch) {
    std::string topic = update_topic(u);
    auto [it, inserted] = index.try_emplace(topic, groups.size());
    if (inserted) groups.push_back(TopicGroup{std::move(topic), {}});
    groups[it->second].updates.push_back(&u);
  }
  return groups;
}

namespace publisher_detail {

Result<void, ZmqError> send_frame(void* socket, std::string_view bytes, int flags) {
  int rc;
  do rc = zmq_send(socket, bytes.data(), bytes.size(), flags);
  while (rc < 0 && zmq_errno() == EINTR);
  if (rc < 0) return Err{last_zmq_error()};
  return {};
}

}  // namespace publisher_detail

Result<void, ZmqError> publish_updates(void* socket, std::string_view topic, std::span<const Update* const> updates) {
  std::vector<DroppedUpdate> dropped;
  const std::string payload = write_update_refs(updates, &dropped);
  for (const DroppedUpdate& d : dropped)
    platform::log_error("update left out of the message of topic " + std::string(topic) + ": " + d.message);
  // Nothing of the group could be written: a message with an empty array
  // would tell subscribers of a change that says nothing.
  if (dropped.size() == updates.size()) return {};

  std::string frame1;
  frame1.reserve(kUpdateTopicPrefix.size() + 1 + topic.size());
  frame1.append(kUpdateTopicPrefix).append("/").append(topic);
  auto first = publisher_detail::send_frame(socket, frame1, ZMQ_SNDMORE);
  auto second = publisher_detail::send_frame(socket, payload, 0);

  if (!first) return first;
  return second;
}

std::vector<ZmqError> publish_batch(Publisher& publisher, const std::vector<Update>& batch) {
  std::vector<ZmqError> errors;
  for (const TopicGroup& group : group_updates_by_topic(batch)) {
    auto sent = publish_updates(publisher.socket(), group.topic, group.updates);
    if (!sent) errors.push_back(sent.error());
  }
  return errors;
}

}  // namespace zarp::project_daemon
