// zarp-desktop: the desktop program with its window. It builds the shell
// core with the real facilities, opens the window "main" on the embedded
// front end, runs the set-up once the window exists (the daemon found or
// launched, the listener and the search database started), and runs the GTK
// main loop until the window is closed. It reads neither its arguments nor
// its environment (GTK reads the display's). Logs go to standard error; a
// failed set-up ends the program with status 1. Every end, SIGTERM
// included, is the clean end of program_end.h.
#include <cstdio>
#include <iostream>
#include <memory>

#include "desktop/app/src/shell/app_config.h"
#include "desktop/app/src/shell/curl_updater.h"
#include "desktop/app/src/shell/front_door.h"
#include "desktop/app/src/shell/xdg_opener.h"
#include "desktop/app/src/shell/gio_trash.h"
#include "desktop/app/src/shell/key_value_store_file.h"
#include "desktop/app/src/shell/program_end.h"
#include "desktop/app/src/shell/program_setup.h"
#include "desktop/app/src/shell/side_process.h"
#include "desktop/app/src/window/window.h"

int main() {
  using namespace zarp::desktop;
  // Large blocks (a page's huge request, its arguments, a long answer) are
  // mapped on their own and go back to the system when freed.
  shell::map_large_blocks_apart();
  if (!window::init_gtk()) {
    std::cerr << "zarp-desktop: cannot open a display\n";
    return 1;
  }
  shell::end_program_on_signals(nullptr);
  const shell::AppConfig& config = shell::app_config();
  window::WindowFrontDoor front_door;

  shell::ApplicationConfig app;
  app.emitter = front_door.emitter();
  app.facilities.dialogs = front_door.dialogs();
  app.facilities.store = std::make_shared<shell::KeyValueStoreFile>(shell::KeyValueStoreFile::desktop_settings());
  app.facilities.side = std::make_shared<shell::SpawnSideProcess>();
  app.facilities.updater = std::make_shared<shell::CurlUpdater>();
  app.facilities.opener = std::make_shared<shell::XdgOpener>();
  app.facilities.trash = std::make_shared<shell::GioTrash>();
  shell::Shell core(std::move(app));
  shell::place_entry_values(core.app());
  core.set_setup_hook(shell::program_setup_hook([](pid_t pid) {
    std::cerr << "zarp-desktop: launched zarp-project-daemon (process " << pid << ")\n";
  }));

  front_door.open(core, window::ui_assets(), config.windows.front(), [] { window::quit_gtk_main(); });
  // The set-up runs on the shell's "main" loop, ahead of every call of the
  // page, while the window already shows.
  core.start_async([](zarp::Result<void, std::string> started) {
    if (started) return;
    std::cerr << "zarp-desktop: set-up failed: " << started.error() << "\n";
    shell::end_program(1, nullptr);
  });
  window::run_gtk_main();
  // Tasks still running and the listener's thread end with the process; the
  // daemon outlives it.
  shell::end_program(0, nullptr);
}
