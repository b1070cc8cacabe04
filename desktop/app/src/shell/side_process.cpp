/*
 * Starts a program from one fixed folder and hands back its bare process id. The folder is settled
 * at construction; each spawn then checks the name, checks the file and starts it detached. No
 * child is remembered here, so the caller keeps the id and passes it to reap_if_ended.
 */
#include "desktop/app/src/shell/side_process.h"

#include <sys/stat.h>

#include <string>

#include "platform/src/file.h"
#include "platform/src/log.h"
#include "platform/src/process.h"

namespace zarp::desktop::shell {

namespace {

// Keeps the joined path inside the folder: `../x` fails on the slash, and a NUL would cut the path
// short at c_str(), so a name of `a`, NUL, `b` would be looked up as `a`.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> own_program_folder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

// When the link cannot be read either, folder_ stays empty and every spawn fails with the "binary
// command" text.
SpawnSideProcess::SpawnSideProcess(std::optional<std::filesystem::path> folder)
    : folder_(folder ? std::move(folder) : own_program_folder()) {}

Result<pid_t, std::string> SpawnSideProcess::spawn_beside_self(std::string_view name) {
  const std::string no_command = "failed to create `" + std::string(name) + "` binary command";
  if (!folder_ || !is_plain_file_name(name)) return Err{no_command};
  const std::string program = (*folder_ / name).string();
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err{no_command};

  platform::SpawnRequest request;
  request.argv = {program};
  request.stdin_null = true;
  // Not our output: whoever reads the desktop program's output to its end
  // (a front end driving the headless program) would otherwise wait for the
  // daemon, which outlives us.
  request.output_null = true;
  request.new_session = true;
  auto child = platform::spawn_process(request);
  if (!child) {
    platform::log_error("cannot start " + program + ": " + platform::describe(child.error()));
    return Err{std::string("failed to spawn sidecar")};
  }
  pid_t pid = child->release();
  return pid;
}

bool SpawnSideProcess::reap_if_ended(pid_t pid) { return platform::reap_if_ended(pid); }

}  // namespace zarp::desktop::shell
