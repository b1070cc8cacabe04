// A small HTTP server on 127.0.0.1 for the updater tests: a thread that
// accepts one connection at a time, records each request line, and answers
// from a table of replies by path (the part before "?"); any other path is
// answered 404. Every reply closes its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarp::desktop::testing {

struct HttpReply {
  int status = 200;
  std::string body;
};

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::map<std::string, HttpReply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for base().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, when the socket listens and the members that serve() uses have been
    // constructed.
    server_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // The order matters: the flag ends the loop, join waits for the reply in progress, and only
    // then is the socket closed that the thread polls.
    stop_ = true;
    server_.join();
    ::close(listener_);
  }

  // "http://127.0.0.1:<port>".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      answer(conn);
      ::close(conn);
    }
  }
  void answer(int conn) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      // A connection that ends before the blank line is neither recorded nor answered.
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    HttpReply reply{404, ""};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
      // For "GET /a?x=1 HTTP/1.1" start is 4 and the next space is at 10, so the target is
      // "/a?x=1" and the key looked up is "/a".
      const size_t start = line.find(' ') + 1;
      const std::string target = line.substr(start, line.find(' ', start) - start);
      if (auto found = replies_.find(target.substr(0, target.find('?'))); found != replies_.end()) reply = found->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\n";
    // A 204 reply has no body by definition, so it gets no length, and a scripted body is left
    // out.
    if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n" + (reply.status == 204 ? std::string() : reply.body);
    for (size_t sent = 0; sent < out.size();) {
      // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a client that
      // hung up into an error instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread server_;
  std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
  std::vector<std::string> requests_;
};

}  // namespace zarp::desktop::testing
