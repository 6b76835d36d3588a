// The resident driver itself: one thread that serves the action calls, plays (the state machine
// for now) and makes key-ons, all from one event loop.
#pragma once

#include "pavo2/segment.hpp"

#include <cstdint>
#include <string>

namespace pavo2 {

struct engine_options {
  std::uint32_t fade_ms = 2000;  // how long a fade out or fade in takes
};

// Runs the driver on a segment this process has made resident, until it is shut down or gets
// SIGTERM, SIGINT or SIGHUP; then retires the segment. Once callers can reach it, it writes one
// byte to ready_fd (when that is not -1) and closes it. Logs to standard error. Returns the
// process's exit code.
int run_driver(mapped_segment& segment, const std::string& dir, const engine_options& options, int ready_fd);

// A log line on standard error, with the time and the process id.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pavo2
