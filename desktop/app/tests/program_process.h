// A program of ours run as a child for a test: started with an argument
// vector and an environment, its standard input and output on pipes (its
// standard error stays the test's), read line by line with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarp::desktop::testing {

class ProgramProcess {
 public:
  // Starts `program` with no arguments and exactly the environment `env`.
  ProgramProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~ProgramProcess() {
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_child_ >= 0) close(from_child_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write_line(const std::string& line) {
    std::string whole = line + "\n";
    for (size_t at = 0; at < whole.size();) {
      ssize_t n = ::write(to_child_, whole.data() + at, whole.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the child has gone
      at += static_cast<size_t>(n);
    }
  }
  void close_input() {
    close(to_child_);
    to_child_ = -1;
  }

  // The next line of output, or nullopt when the output ended or nothing
  // came within `patience`.
  std::optional<std::string> read_line(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      // Only what came since the last look is searched: a line of many
      // megabytes arrives in many reads.
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Whether the output reaches its end (every writer closed it) within
  // `patience`; what comes before the end is dropped.
  bool output_ends(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    buffer_.clear();
    while (read_line(patience)) buffer_.clear();
    pollfd p{from_child_, POLLIN, 0};
    char chunk[1];
    return poll(&p, 1, 0) == 1 && ::read(from_child_, chunk, sizeof chunk) == 0;
  }

  // The bytes of output that wait in the pipe, unread.
  size_t unread_output() const {
    int waiting = 0;
    return ::ioctl(from_child_, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
  }

  // Waits for the child to end; its exit status, or -1 when it was killed
  // by a signal or did not end within `patience`.
  int wait_exit(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!status_) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10'000);
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
  std::optional<int> status_;
};

}  // namespace zarp::desktop::testing
