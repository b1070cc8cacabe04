// Test helper: runs part of a test as user "nobody" (tests run as root), in
// a child process forked from the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zarp::testing {

inline constexpr unsigned kNobody = 65534;

// Forks a child that changes to "nobody" and exits with what `body` returns
// (2 when the user could not be changed). Returns the child's pid, or -1.
// The child must only make system calls and use what it makes itself after
// the fork (its parent's threads are gone in it).
template <class Body>
pid_t fork_as_nobody(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    _exit(body());
  }
  return pid;
}

// A child of user "nobody" forked before the test starts any thread of its
// own, for a body that allocates or starts threads (a ZeroMQ context): a
// child forked from a threaded process can find an allocator lock held by a
// thread that does not exist in it (the sanitizers' allocator above all) and
// wait for ever. The child waits for the text that `start` sends (an
// endpoint known only once the test's sockets exist) and exits with what
// `body(text)` returns; 4 when the parent closed without sending, 2 when the
// user could not be changed. Destruction ends a child still running.
class WaitingNobodyChild {
 public:
  template <class Body>
  explicit WaitingNobodyChild(Body body) {
    int start[2];
    if (pipe(start) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(start[1]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      std::string text;
      char c;
      while (read(start[0], &c, 1) == 1) text += c;
      _exit(text.empty() ? 4 : body(text));
    }
    close(start[0]);
    start_ = start[1];
  }
  WaitingNobodyChild(const WaitingNobodyChild&) = delete;
  WaitingNobodyChild& operator=(const WaitingNobodyChild&) = delete;
  ~WaitingNobodyChild() {
    if (start_ >= 0) close(start_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void start(const std::string& text) {
    (void)!write(start_, text.data(), text.size());
    close(start_);
    start_ = -1;
  }
  // Waits for the child: its exit status, or -1 when it did not exit.
  int wait() {
    int status = 0;
    const bool exited = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int start_ = -1;
};

// Waits for the child; its exit status, or -1 when it did not exit.
inline int wait_for_exit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zarp::testing
