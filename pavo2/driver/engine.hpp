// The resident driver itself: one thread that serves the action calls, publishes the music's
// key-ons and Z marks when they are heard and makes requested key-ons, all from one event loop;
// and the audio device's thread, which renders the music. Without a device the event loop
// drives the music by the clock.
#pragma once

#include "pavo2/protocol.hpp"
#include "pavo2/segment.hpp"
#include "pavo2/start_options.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pavo2 {

class driver_log;

// The driver's functions over a segment's memory, without sockets: what the event loop hands
// each request to, and what a test or a fuzzer may drive in-process (with audio off it plays by
// the clock).
class engine {
 public:
  // The reply to a request, and the descriptor that goes with it (-1 for none; the engine's own,
  // which the sender passes on and does not close).
  struct answer {
    reply rep;
    int pass_fd = -1;
  };

  // memory_fd is the segment's memory that function 30h hands to callers.
  engine(segment_view segment, int memory_fd, const engine_options& options, driver_log& log);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // One request packet as it came from caller `caller` (any bytes, any size) and the descriptor
  // that came with it (-1 for none; the engine closes it unless a function keeps what it read).
  // The answer, or nothing while a run of key-ons goes on: its answer comes from take_finished()
  // once run_on() has made the last one.
  std::optional<answer> handle(int caller, const void* packet, std::size_t size, int passed_fd);
  // A caller that went away: what it waited for is dropped.
  void forget(int caller);
  // Plays the music, the fades and the runs of key-ons on to now.
  void run_on();
  std::vector<std::pair<int, answer>> take_finished();
  // True once asked to leave (function 7Fh).
  bool leaving() const;

  class impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Runs the driver on the segment this process has made resident, until it is shut down, gets
// SIGTERM, SIGINT or SIGHUP, or its directory is tampered with; then retires the segment. Once
// callers can reach it, it writes one byte to ready_fd (when that is not -1) and closes it.
// Returns the process's exit code.
int run_driver(driver_segment& segment, const engine_options& options, int ready_fd, driver_log& log);

}  // namespace pavo2
