// The resident driver itself: one thread that serves the action calls, publishes the music's
// key-ons and Z marks when they are heard and makes requested key-ons, all from one event loop;
// and the audio device's thread, which renders the music. Without a device the event loop
// drives the music by the clock.
#pragma once

#include "pavo2/segment.hpp"
#include "pavo2/start_options.hpp"

#include <cstdint>
#include <string>

namespace pavo2 {

class driver_log;

// Runs the driver on a segment this process has made resident, until it is shut down or gets
// SIGTERM, SIGINT or SIGHUP; then retires the segment. Once callers can reach it, it writes one
// byte to ready_fd (when that is not -1) and closes it. Returns the process's exit code.
int run_driver(mapped_segment& segment, const std::string& dir, const engine_options& options, int ready_fd,
               driver_log& log);

}  // namespace pavo2
