// The set-up hook of our programs: the set-up of setup.h with the real
// facilities of the application (its key-value store, updater and side
// processes), the real liveness probe and pauses, the managed daemon
// `Client`, and the update listener started with the application's
// emitter, then the search database's thread with its client placed in the
// managed state, and last the listener of "fs-updates" on the window "main"
// (a window that does not exist fails the set-up). The desktop `State` goes
// into the managed state before the listener starts; a State or search
// client already managed is a broken invariant ("assertion failed: app.manage(state)", "... app.manage(client)").
//
// Threads: the hook runs on the thread the shell starts it on (the "main"
// loop) and blocks it throughout. Failures: the set-up's failure text.
#pragma once

#include <sys/types.h>

#include <functional>

#include "desktop/app/src/shell/shell.h"

namespace zarp::desktop::shell {

// `on_daemon_launched` (may be empty) hears the process id of a daemon that
// the set-up had to launch.
SetupHook program_setup_hook(std::function<void(pid_t)> on_daemon_launched);

}  // namespace zarp::desktop::shell
