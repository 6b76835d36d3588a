// A resident driver of the test's own (the real pavo2, in a private directory) and tav98 run on
// a pseudo-terminal against it.
#pragma once

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tav::testing {

struct driver_stage {
  driver_stage();   // `pavo2 start`; a failure is a test failure
  ~driver_stage();  // ends tav98 if it still runs, then `pavo2 stop`
  driver_stage(const driver_stage&) = delete;
  driver_stage& operator=(const driver_stage&) = delete;

  process_options options() const;  // PAVO2_DIR set
  process_result pavo2(const std::vector<std::string>& args) const;
  // One line of `pavo2 status`: the value after "NAME: ", or empty.
  std::string status(const std::string& name) const;
  // tav98 ARGS on an 80x25 pseudo-terminal in the stage's folder; path_prefix goes first on PATH.
  void start(const std::vector<std::string>& args, const std::string& path_prefix = {});

  temp_dir root;
  std::string dir = root / "pavo2";
  std::unique_ptr<pty_process> pty;
};

}  // namespace tav::testing
