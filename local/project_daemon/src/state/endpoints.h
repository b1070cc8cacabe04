// Where the running project daemon is found, the same for the daemon that
// binds and the desktop that connects: its request port and its update port
// on 127.0.0.1, and the prefix of every update topic. Tests bind and
// connect elsewhere through the endpoints their constructors take.
// Constants only; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarp::project_daemon {

inline constexpr uint16_t kQueryPort = 7047;
inline constexpr uint16_t kUpdatePort = 7048;
inline constexpr std::string_view kQueryEndpoint = "tcp://127.0.0.1:7047";
inline constexpr std::string_view kUpdateEndpoint = "tcp://127.0.0.1:7048";
// What every topic frame begins with; subscribers subscribe to it.
inline constexpr std::string_view kUpdateTopicPrefix = "zarp://local-project-daemon";

}  // namespace zarp::project_daemon
