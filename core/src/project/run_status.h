// The status of a run's analyses and the messages of the run channel.
//
// The runner keeps one `AnalysisState` per (container, analysis) of a run:
// `Pending` until its process starts, `Running` while it runs, then either
// `Killed` (on the user's request) or `Complete` with the process's output
// (absent when collecting it failed). The run command reports on its channel
// with `event::analysis::Update`: a `Progress` count at every poll and, last,
// `Done` with the final states in the runner's order.
//
// These records are only written, in compact JSON. Standard output and error
// are raw bytes, written as arrays of numbers 0 to 255, never as strings; an
// exit code is a signed 32-bit number, and a process that ended without one
// (killed by a signal) has its code written as null. Writing never fails.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/project/identifiers.h"

namespace zarp {

// How a process ended: its exit code, or none when it had none.
struct ExitStatus {
  std::optional<int32_t> code;

  // The status for a wait(2) status word: the exit code of a process that
  // exited, none for one that a signal ended.
  static ExitStatus from_wait_status(int wait_status);
  bool operator==(const ExitStatus&) const = default;
};

// What an ended process left behind.
struct ProcessOutput {
  ExitStatus status;
  std::vector<uint8_t> standard_output;
  std::vector<uint8_t> standard_error;
  bool operator==(const ProcessOutput&) const = default;
};

struct AnalysisStatus {
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Killed {
    bool operator==(const Killed&) const = default;
  };
  struct Complete {
    std::optional<ProcessOutput> output;
    bool operator==(const Complete&) const = default;
  };
  std::variant<Pending, Running, Killed, Complete> value;

  static AnalysisStatus pending() { return {Pending{}}; }
  static AnalysisStatus running() { return {Running{}}; }
  static AnalysisStatus killed() { return {Killed{}}; }
  static AnalysisStatus complete(std::optional<ProcessOutput> output) { return {Complete{std::move(output)}}; }
  bool is_complete() const { return std::holds_alternative<Complete>(value); }
  bool operator==(const AnalysisStatus&) const = default;
};

// The status of one analysis in one container of a run.
struct AnalysisState {
  ResourceId container;
  ResourceId analysis;
  AnalysisStatus status;
  bool operator==(const AnalysisState&) const = default;
};

}  // namespace zarp

namespace zarp::event::analysis {

// `completed`: states that are Complete; `remaining`: all others (pending,
// running or killed).
struct Progress {
  uint64_t completed = 0;
  uint64_t remaining = 0;
  bool operator==(const Progress&) const = default;
};

// One message of the run channel: a progress count, or the final states.
struct Update {
  std::variant<Progress, std::vector<AnalysisState>> value;

  static Update progress(Progress p) { return {p}; }
  static Update done(std::vector<AnalysisState> states) { return {std::move(states)}; }
  bool operator==(const Update&) const = default;
};

// The progress count of a run's state list.
Progress progress_of(std::span<const AnalysisState> states);

// The body of one channel message: {"Progress":{...}} or {"Done":[...]} in
// compact JSON. Takes the update over; does not fail.
std::string to_message(Update&& update);

}  // namespace zarp::event::analysis

namespace zarp::json {

ZARP_JSON_CODEC(ExitStatus);

ZARP_JSON_CODEC(ProcessOutput);

// "Pending", "Running", "Killed", or {"Complete": output or null}.
ZARP_JSON_WRITE_CODEC(AnalysisStatus);

ZARP_JSON_WRITE_CODEC(AnalysisState);

ZARP_JSON_CODEC(event::analysis::Progress);

ZARP_JSON_WRITE_CODEC(event::analysis::Update);

}  // namespace zarp::json
