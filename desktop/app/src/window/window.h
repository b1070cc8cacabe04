// The window front door of the shell core: the GTK window "main" with its
// WebKit web view, showing the embedded front end through the URI scheme
// "zarp" (origin kLocalOrigin), with the script bridge (desktop/ui/bridge.js)
// placed in our pages before their own scripts. The page's calls become the
// core's invocations (window "main", the page's origin); replies, emissions
// of listened events and channel messages go back to the page as evaluated
// script. The view refuses navigation to any other origin, and every page we
// serve carries the policy "default-src 'self'".
//
// Threads: `WindowFrontDoor` is made on any thread, but `open` and the
// accessors run on the GTK main thread. The emitter, the dialogs, replies and
// channel messages may be used from any thread: what they do with GTK or
// WebKit is handed to the GTK main context, in one queue, in the order it
// was handed over, and runs there; no GTK or WebKit call is made elsewhere.
// What is meant for a page that has gone away is dropped.
//
// A call of the page is read as the line protocol reads a request line, by
// the same rules (shell/front_door.h): no more than 64 MiB, refused with the
// parser's own texts, and its answer sent once the memory it took has gone
// back to the system.
//
// Failures: a call of the page that cannot be read is rejected with
// "not a request: ..."; the dialogs cannot fail (a dialog that cannot be
// shown is cancelled); a page that is gone makes a channel's send fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "desktop/app/src/project_daemon/update_listener.h"
#include "desktop/app/src/shell/app_config.h"
#include "desktop/app/src/shell/services.h"
#include "desktop/app/src/shell/shell.h"
#include "desktop/app/src/window/assets.h"

namespace zarp::desktop::window {

// Initialises GTK without reading the command line. False when no display
// can be opened.
bool init_gtk();
// Runs the GTK main loop until quit_gtk_main.
void run_gtk_main();
void quit_gtk_main();
// Runs the GTK main context until `done()` holds or `timeout` has passed;
// returns done(). On the GTK main thread.
bool run_gtk_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class WindowFrontDoor {
 public:
  WindowFrontDoor();
  ~WindowFrontDoor();
  WindowFrontDoor(const WindowFrontDoor&) = delete;
  WindowFrontDoor& operator=(const WindowFrontDoor&) = delete;

  // What the application is built with: emissions to the page, GTK dialogs.
  std::shared_ptr<Emitter> emitter() const;
  std::shared_ptr<shell::Dialogs> dialogs() const;

  // Creates and shows the window of `config` with its web view and starts
  // loading the start page; `on_closed` runs when the user closes it.
  // REQUIRES: init_gtk succeeded; on the GTK main thread; called once; the
  // shell and the assets outlive the window.
  void open(shell::Shell& shell, const AssetTable& assets, const shell::WindowConfig& config,
            std::function<void()> on_closed);

  // What the window shows, for the smoke test. On the GTK main thread.
  std::string title() const;
  std::pair<int, int> size() const;
  // The window's icon: its width and height ({0, 0} without one), and its
  // pixels, 8-bit red, green, blue and alpha, rows from the top ("" without
  // one).
  std::pair<int, int> icon_size() const;
  std::string icon_pixels() const;
  std::string uri() const;
  // Pages that have finished loading, and navigations refused, so far.
  int pages_loaded() const;
  int navigations_refused() const;
  // Runs `body` as the body of an async function in the page and hands its
  // result, as JSON text, or the error's text to `done` (on the GTK main
  // thread).
  void call_in_page(const std::string& body, std::function<void(Result<std::string, std::string>)> done);

  // The window's state, known to the window's own file only.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarp::desktop::window
