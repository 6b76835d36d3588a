// Running the real programs from tests: arguments, environment, captured output, exit code, and a
// time limit so that a hang fails the test instead of stalling it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tav::testing {

struct process_result {
  int exit_code = -1;      // -1 when killed by a signal or the time limit
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;
  std::string out;         // standard output, byte for byte
  std::string err;         // standard error
};

struct process_options {
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string cwd;                                        // empty: the test's own
  std::string stdin_bytes;
  std::chrono::milliseconds timeout{10000};
};

// A program running in the background, its output collected.
class child_process {
 public:
  child_process(const std::vector<std::string>& argv, const process_options& options);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  // True when it has ended (without waiting for it).
  bool has_ended();
  // Waits until it ends or the time limit passes (then it is killed).
  process_result wait(std::chrono::milliseconds timeout);

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  process_result result_;
};

process_result run_process(const std::vector<std::string>& argv, const process_options& options = {});

// Paths of the build's programs.
std::string tav98_binary();

}  // namespace tav::testing
