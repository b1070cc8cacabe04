// How our programs end. A normal end (the end of the input, the window
// closed, a failed set-up, or SIGTERM, SIGINT or SIGHUP) lets the line that
// the output's writer is writing finish, so that every line stays one JSON
// object, then ends the process by std::quick_exit: the handlers of
// at_quick_exit run (the search database's file is removed there,
// data_file.h), and neither static destructors nor the threads that go on
// (tasks past their reply, the update listener, the search database) hold
// the end up or meet destroyed objects. A writer blocked by a reader that
// never reads holds it up for at most kLineFinishPatience; its line is then
// cut off, as nothing else can be done with it.
//
// Threads: end_program may be called from any thread; the first call ends
// the process, and a later one waits for it to do so.
#pragma once

#include <chrono>

namespace zarp::desktop::shell {

class LineWriter;

inline constexpr std::chrono::seconds kLineFinishPatience{10};

// Ends the process with `status`, after the line `writer` (may be null) is
// writing, if any.
[[noreturn]] void end_program(int status, LineWriter* writer);

// From now on SIGTERM, SIGINT and SIGHUP end the program with status 0 as
// end_program(0, writer) does, from a thread of their own. Call it once,
// before the threads it should hear of start; `writer` (may be null) must
// live as long as the process.
void end_program_on_signals(LineWriter* writer);

}  // namespace zarp::desktop::shell
