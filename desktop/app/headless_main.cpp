// zarp-desktop-headless: the desktop program without its window, speaking
// the JSON-lines protocol of src/shell/json_lines.h on standard input and
// output (the README describes it). Logs go to standard error.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/shell/curl_updater.h"
#include "desktop/app/src/shell/front_door.h"
#include "desktop/app/src/shell/xdg_opener.h"
#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/src/shell/headless.h"
#include "desktop/app/src/shell/json_lines.h"
#include "desktop/app/src/shell/key_value_store_file.h"
#include "desktop/app/src/shell/program_end.h"
#include "desktop/app/src/shell/program_setup.h"
#include "desktop/app/src/shell/side_process.h"

int main() {
  using namespace zarp::desktop::shell;
  // Blocks of a mebibyte and more (request lines, their argument lists, long
  // answers) are mapped on their own and go back to the system when freed.
  map_large_blocks_apart();
  // Never destroyed: threads that go on to the process's end may still
  // write (program_end.h).
  static LineWriter& writer = *new LineWriter(fd_line_output(STDOUT_FILENO));
  end_program_on_signals(&writer);

  HeadlessOptions options;
  options.emitter = std::make_shared<JsonLinesEmitter>(writer);
  options.facilities.store = std::make_shared<KeyValueStoreFile>(KeyValueStoreFile::desktop_settings());
  options.facilities.side = std::make_shared<SpawnSideProcess>();
  options.facilities.updater = std::make_shared<CurlUpdater>();
  options.facilities.opener = std::make_shared<XdgOpener>();
  options.facilities.trash = std::make_shared<GioTrash>();
  HeadlessShell headless(std::move(options));
  headless.shell().set_setup_hook(program_setup_hook(
      [](pid_t pid) { writer.write("{\"daemon_launched\":" + std::to_string(pid) + "}"); }));

  auto started = headless.shell().start();
  if (!started) {
    writer.write("{\"setup_failed\":" + zarp::json::to_compact(zarp::json::Value(started.error())) + "}");
    end_program(1, &writer);
  }
  writer.write("{\"ready\":true}");

  JsonLinesSession session(headless.shell(), writer);
  RequestLineReader input(STDIN_FILENO);
  std::string line;
  for (;;) {
    auto got = input.next(line);
    if (got == RequestLineReader::Got::End) break;
    if (got == RequestLineReader::Got::TooLong)
      session.reject_too_long(line);
    else
      session.handle_line(std::move(line));
  }
  session.wait_for_replies();
  // Tasks that go on after their reply and the listener's thread end with
  // the process, once the line being written is whole.
  end_program(0, &writer);
}
