// A home for one real driver in a test: a private temporary directory whose subfolder is the
// driver's directory (made by the driver itself), the programs run against it, and the end of
// whatever driver lives there with the home. Every home checks at its end that the driver's log
// holds no sanitizer report, so a leak or undefined behaviour in the driver fails the test.
#pragma once

#include "pavo2/client.hpp"
#include "pavo2/registers.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tav::testing {

// Polls until the condition holds or the time runs out; true when it held.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(5));

std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args);
// True while the process runs (an ended one that is not yet reaped counts as gone).
bool process_exists(pid_t pid);
pavo2::registers regs_of(std::uint8_t ah);
pavo2::registers keyon_regs(int channel, std::uint16_t count, std::uint16_t every_ms);
// The CPU a process has used, in clock ticks (user and system, from /proc/PID/stat).
long cpu_ticks(pid_t pid);
// The first line of a sanitizer's report in text, or empty.
std::string sanitizer_report(const std::string& text);

using status_lines = std::map<std::string, std::string>;

struct driver_home {
  temp_dir root;
  std::string dir = root / "pavo2";
  std::map<std::string, std::optional<std::string>> env{
      {"PAVO2_DIR", dir}, {"TAV98_CHARSET", "SHIFT_JIS"}, {"LC_ALL", "C.UTF-8"}};

  driver_home() = default;
  driver_home(const driver_home&) = delete;
  driver_home& operator=(const driver_home&) = delete;
  ~driver_home();

  process_options options() const;
  process_result pavo2(const std::vector<std::string>& args) const;
  std::unique_ptr<child_process> spawn_pavo2(const std::vector<std::string>& args) const;
  process_result tav98(const std::vector<std::string>& args) const;
  std::unique_ptr<child_process> spawn_tav98(const std::vector<std::string>& args) const;

  // Makes the driver resident; false, with the reason as a test failure, when it did not start.
  bool start(const std::vector<std::string>& start_options = {}) const;

  // `pavo2 status` as name -> value; empty when it did not exit 0.
  status_lines status() const;
  pid_t driver_pid() const;
  std::string keyons() const;
  std::string state() const;

  // A caller of the driver in this process, or null when none is resident.
  std::unique_ptr<pavo2::driver_client> client() const;
  bool resident() const { return client() != nullptr; }
  std::string segment_file() const { return dir + "/segment"; }
  std::string log() const;  // pavo2.log.1 and pavo2.log, in that order

  // Ends the driver living here: `pavo2 stop`, and if that does not end it, SIGKILL by the pid
  // that `pavo2 status` prints.
  void leave() const;
};

}  // namespace tav::testing
