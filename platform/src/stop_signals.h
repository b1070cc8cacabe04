// Ending a program from outside: SIGTERM and SIGINT turned into a message on
// a channel, so that the thread that owns the program's work ends it between
// two steps instead of in the middle of one.
//
// `block_stop_signals` must run on the main thread before any other thread
// is started: threads inherit the mask, so the signals are never delivered
// to a thread that happens to be writing a file. `watch_stop_signals` then
// starts the one thread that takes them (sigwaitinfo) and sends the number
// of each signal taken. The thread runs for the life of the process.
//
// Once a stop is due, `stop_requested()` is true for the rest of the
// process: long work that cannot wait for its owner to turn (a walk of a
// deep tree, a row of file replacements) checks it and ends early, so the
// owner reaches the stop within moments. A stop is due `grace` after the
// first signal taken (the owner may finish what it has in hand meanwhile),
// and at once with a second one or without a grace; the flag is set before
// the number of a signal that makes it due is sent, and after the number of
// a first signal that leaves a grace.
//
// Fails with the errno of the call that failed; nothing here throws.
#pragma once

#include <chrono>

#include "platform/src/channel.h"
#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

// Blocks SIGTERM and SIGINT in the calling thread (and in every thread it
// starts afterwards). Fails with the errno of pthread_sigmask.
Result<void, OsError> block_stop_signals();

// Starts the thread that waits for SIGTERM and SIGINT and sends each signal's
// number on the returned channel. REQUIRES: block_stop_signals ran before any
// thread was started. Fails with the thread creation's error.
Result<Receiver<int>, OsError> watch_stop_signals(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// Whether a stop signal has been taken (or request_stop was called).
// Thread-safe; never reset.
bool stop_requested();
// Sets stop_requested(), as a stop signal does (tests).
void request_stop();
// Blocks until stop_requested() is true.
void wait_for_stop_request();

}  // namespace zarp::platform
