// The command shell: how statements run other programs.
#pragma once

#include <string>

namespace tav::platform {

class command_shell {
 public:
  virtual ~command_shell() = default;
  // Runs the command line (Shift-JIS) with /bin/sh -c and waits until it has ended; its exit status is
  // not looked at. A command that cannot be started is passed over silently.
  virtual void run(const std::string& command_line) = 0;
};

}  // namespace tav::platform
