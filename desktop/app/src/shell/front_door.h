// What both front doors (the window's script messages and the headless
// program's request lines) do with one request text as it arrives, so that
// neither door lets through what the other refuses:
//
//   the bound      a text longer than kMaxRequestBytes (64 MiB) is never
//                  parsed: it is answered with too_long_text;
//   the texts      read_request_object parses a text and answers a failure
//                  with "not a request: " and the parser's own text (its
//                  message and position), or with "not a request: the line
//                  is not a JSON object";
//   the memory     for a text of kTrimAfterBytes (1 MiB) or more,
//                  reply_after_release holds the answer until everything the
//                  request took is freed and the allocator has given its free
//                  memory back to the system (glibc keeps it otherwise), so
//                  that whoever reads the answer finds the program's size
//                  back at about what it was; each program calls
//                  map_large_blocks_apart once, first, so that large blocks
//                  are mapped on their own and go back to the system when
//                  freed.
//
// Threads: every function may be called from any thread; the answers come
// from the thread that sends them, or that lets the request's last share go.
// Failures are the texts above; nothing else fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/src/json/value.h"
#include "desktop/app/src/shell/invocation.h"
#include "platform/src/result.h"

namespace zarp::desktop::shell {

// The longest request text that is read (64 MiB).
inline constexpr size_t kMaxRequestBytes = size_t{64} << 20;
// Requests from this size on give the allocator's free memory back once
// they are answered (1 MiB).
inline constexpr size_t kTrimAfterBytes = size_t{1} << 20;

// Fixes the allocator's bound for mapping a block on its own at
// kTrimAfterBytes: glibc would otherwise raise it after each large free, up
// to 32 MiB, and keep such blocks in its heap after a huge request.
void map_large_blocks_apart();

// "not a request: the line is longer than <limit> bytes, the most that is
// read; it was not read".
std::string too_long_text(size_t limit = kMaxRequestBytes);

// The request object of `text`; fails with the rejection text.
Result<json::Value, std::string> read_request_object(std::string_view text);

// Sets `inv.reply`: each answer is made into the door's text by `envelope`
// and sent by `deliver`. With `large`, the text is held until the
// invocation's release (which comes after the answer: the work that sends it
// is the invocation's own), then moved to pages of its own, the allocator's
// free memory given back, and the text delivered.
void reply_after_release(Invocation& inv, bool large, std::function<std::string(CommandReply)> envelope,
                         std::function<void(std::string_view)> deliver);

// Gives the allocator's free memory back to the system now (a request that
// was refused unread may have filled it).
void give_back_free_memory();

}  // namespace zarp::desktop::shell
