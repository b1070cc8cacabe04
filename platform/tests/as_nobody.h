// Test helper: runs part of a test as user "nobody" (tests run as root), in
// a child process forked from the test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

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

// Waits for the child; its exit status, or -1 when it did not exit.
inline int wait_for_exit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zarp::testing
