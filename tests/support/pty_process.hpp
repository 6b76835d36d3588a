// Running a program in a pseudo-terminal (80x25 unless asked), as a user's terminal would run it: its output
// collected (and, if wanted, fed to an independent terminal emulator), keys sent to it, and the
// terminal's modes readable after it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace tav::testing {

class pty_process {
 public:
  pty_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& cwd = {}, int columns = 80, int rows = 25);
  ~pty_process();
  pty_process(const pty_process&) = delete;
  pty_process& operator=(const pty_process&) = delete;

  pid_t pid() const { return pid_; }
  void send(std::string_view bytes);
  // A new window size, as when the user resizes the terminal (the program gets SIGWINCH).
  void resize(int columns, int rows);
  // Reads what is there for up to `for_ms`; returns everything read so far.
  const std::string& read_for(int for_ms);
  // Sleeps in poll until something comes (up to timeout_ms) and reads it: the bytes read, 0 when
  // nothing came in time, -1 when the program's side has gone.
  long read_some(int timeout_ms);
  // Waits up to timeout_ms for the next read that brings something: its CLOCK_MONOTONIC time in ns.
  std::optional<std::uint64_t> read_once(int timeout_ms);
  // Reads what comes until the time `until`, to the microsecond.
  void read_until_time(std::chrono::steady_clock::time_point until);
  // Reads until `text` has appeared in the output (true) or timeout_ms passed (false).
  bool wait_for(std::string_view text, int timeout_ms);
  // Reads until `text` appears at `from` or after, returning right after the read that brought it:
  // the CLOCK_MONOTONIC time of that read in ns, or nothing after timeout_ms.
  std::optional<std::uint64_t> read_until(std::string_view text, std::size_t from, int timeout_ms);
  // Waits for the end; the exit code, or 128+signal, or nullopt after the timeout (then killed).
  std::optional<int> wait_exit(int timeout_ms);
  const std::string& output() const { return output_; }
  // Reads that returned something, so far: each is what the program wrote since the read before.
  std::size_t reads() const { return reads_; }
  // Closes the terminal's side, as a terminal window that is closed does; nothing is read after.
  void close_terminal();
  // The terminal's modes now (the master shares them with the program's side).
  termios modes() const;
  // The modes the terminal had when the program started.
  const termios& initial_modes() const { return initial_; }

 private:
  // One read of what the program wrote, into the output (counted in reads()); read's result.
  ssize_t take_ready();

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
  std::size_t reads_ = 0;
  termios initial_{};
};

// True when two sets of terminal modes are the same in everything a program may change.
bool same_modes(const termios& a, const termios& b);

}  // namespace tav::testing
