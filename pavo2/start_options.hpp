// The options of `pavo2 start`, which the pavo2 command checks and the driver program takes again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pavo2 {

struct engine_options {
  std::uint32_t fade_ms = 2000;  // how long a fade out or fade in takes
  bool audio = true;             // play through the machine's sound device when there is one
  int latency_offset_ms = 0;     // the user's calibration, added to the device's latency
  int buffer_frames = 256;       // the device buffer asked for (5.3 ms)
  bool debug = false;            // a log line for every call
};

struct start_options {
  engine_options engine;
  bool foreground = false;  // stay in the foreground, logging to standard error
};

// --foreground, --debug, --fade MS, --audio auto|none, --latency-offset MS, --buffer FRAMES.
// Nothing, with what is wrong in `error`, for an argument it does not take. PAVO2_DEBUG=1 in the
// environment turns debugging on as --debug does.
std::optional<start_options> parse_start_options(const std::vector<std::string>& args, std::string& error);

// The arguments that give the driver program the same options.
std::vector<std::string> start_arguments(const engine_options& options);

}  // namespace pavo2
