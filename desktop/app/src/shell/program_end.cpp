#include "desktop/app/src/shell/program_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "desktop/app/src/shell/json_lines.h"
#include "platform/src/log.h"

namespace zarp::desktop::shell {

namespace {

// The pipe through which a signal reaches the thread that ends the
// program, and the process whose handler may write to it (a child between
// its fork and its exec runs the handler too, and must not end its parent).
int signal_pipe_in = -1;
pid_t signalled_process = 0;

void on_signal(int signal_number) {
  if (::getpid() != signalled_process) return;
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  (void)!::write(signal_pipe_in, &byte, 1);
  errno = saved;
}

}  // namespace

void end_program(int status, LineWriter* writer) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) ::pause();
  if (writer && !writer->finish(kLineFinishPatience))
    platform::log_warn("the output's last line is cut off: its reader did not take it");
  std::quick_exit(status);
}

void end_program_on_signals(LineWriter* writer) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    platform::log_warn("signals end the program at once: no pipe for them");
    return;
  }
  signal_pipe_in = ends[1];
  signalled_process = ::getpid();
  std::thread([out = ends[0], writer] {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(out, &byte, 1);
      if (n == 1) end_program(0, writer);
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

}  // namespace zarp::desktop::shell
