#include "platform/src/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace zarp::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The parent's environment with `settings` added: each name keeps its first
// place and takes its last value.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& setting : settings) {
    const std::string& name = setting.first;
    const std::string& value = setting.second;
    auto same_name = [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    auto it = std::find_if(env.begin(), env.end(), same_name);
    if (it != env.end())
      *it = name + "=" + value;
    else
      env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Reads what `fd` holds now into `into`; closes it at its end or on an error.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);
    return;
  }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      own_group_(other.own_group_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill_now();
    (void)reap();
  }
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(pidfd_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::kill_now() {
  // Sent before the child is reaped, so its pid and group id cannot have
  // been taken by another process yet. The child itself is killed as well as
  // its group: a child that moved to a group of its own (setpgid) is no
  // longer reached through ours, and the reap that follows would wait for it.
  if (own_group_) ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Result<ProcessEnd, OsError> ChildProcess::reap() {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err{OsError{errno}};
  pid_ = -1;
  if (info.si_code == CLD_EXITED) return ProcessEnd{info.si_status, 0};
  return ProcessEnd{std::nullopt, info.si_status};
}

pid_t ChildProcess::release() {
  close_fds();
  return std::exchange(pid_, -1);
}

WatchOutcome ChildProcess::watch(const std::function<WatchStep()>& look, std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  WatchOutcome outcome;
  bool looking = true;
  bool exited = false;
  Clock::time_point next_look = Clock::now();
  for (;;) {
    Clock::time_point now = Clock::now();
    if (looking && now >= next_look) {
      WatchStep step = look();
      if (step == WatchStep::Kill) {
        kill_now();
        outcome.killed = true;
        outcome.end = reap();
        close_fds();
        return outcome;
      }
      if (step == WatchStep::StopLooking) looking = false;
      next_look = now + interval;
    }
    if (exited && out_ < 0 && err_ < 0) break;

    pollfd fds[3];
    nfds_t count = 0;
    int pid_slot = -1, out_slot = -1, err_slot = -1;
    if (!exited && pidfd_ >= 0) fds[pid_slot = static_cast<int>(count++)] = {pidfd_, POLLIN, 0};
    if (out_ >= 0) fds[out_slot = static_cast<int>(count++)] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[err_slot = static_cast<int>(count++)] = {err_, POLLIN, 0};
    int timeout = -1;
    if (looking)
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now()).count()));
    // Without a pidfd the end is only seen by asking.
    if (!exited && pidfd_ < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    int r = ::poll(fds, count, timeout);
    if (r < 0 && errno != EINTR) {
      int error = errno;
      kill_now();
      (void)reap();
      close_fds();
      outcome.end = Err{OsError{error}};
      return outcome;
    }
    if (r <= 0) {
      if (!exited && pidfd_ < 0) {
        siginfo_t info{};
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
          exited = true;
      }
      continue;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out_, outcome.standard_output);
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err_, outcome.standard_error);
    // Reaped only after the pipes are at their end: until then the group id
    // stays ours for a kill of what the child left running.
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
  }
  outcome.end = reap();
  close_fds();
  return outcome;
}

Result<ChildProcess, OsError> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) return Err{OsError{EINVAL}};
  for (const std::string& a : request.argv)
    if (has_nul(a)) return Err{OsError{EINVAL}};
  for (const auto& [name, value] : request.env)
    if (name.empty() || has_nul(name) || has_nul(value) || name.find('=') != std::string::npos)
      return Err{OsError{EINVAL}};

  ChildProcess child;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec, so that a child started at the same time by another
  // thread does not hold these pipes open.
  if (request.pipe_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err{OsError{errno}};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return Err{OsError{e}};
    }
  }
  auto close_pipes = [&] {
    for (int* p : {out_pipe, err_pipe})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  };

  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  if (request.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int error = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (!error) error = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (!error && request.own_group) error = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (!error) error = posix_spawnattr_setflags(&setup.attr, flags);
  if (!error && request.stdin_null)
    error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!error && request.pipe_output)
    error = posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], STDOUT_FILENO);
  if (!error && request.pipe_output)
    error = posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], STDERR_FILENO);
  if (!error && request.output_null && !request.pipe_output)
    error = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!error && request.output_null && !request.pipe_output)
    error = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  if (error) {
    close_pipes();
    return Err{OsError{error}};
  }

  std::vector<std::string> args = request.argv;
  std::vector<std::string> env = child_environment(request.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  error = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (error) {
    close_pipes();
    return Err{OsError{error}};
  }
  child.pid_ = pid;
  child.own_group_ = request.own_group;
  child.out_ = out_pipe[0];
  child.err_ = err_pipe[0];
  for (int fd : {child.out_, child.err_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Without a pidfd (an old kernel) the watch asks for the end instead.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  child.pidfd_ = pidfd >= 0 ? static_cast<int>(pidfd) : -1;
  return child;
}

bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

bool stat_file_says_ended(const char* path) {
  // Plain reads, not a stream: the process can be reaped between the open
  // and the read, which then fails (ESRCH), and that means it has ended.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string line;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return true;
    }
    if (n == 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The state follows the command name, which may itself hold ") ".
  size_t close = line.rfind(')');
  return line.empty() || (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

bool process_has_ended(pid_t pid) { return stat_file_says_ended(("/proc/" + std::to_string(pid) + "/stat").c_str()); }

}  // namespace zarp::platform
