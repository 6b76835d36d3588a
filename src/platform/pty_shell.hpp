// The command shell: a command line run by the system's shell in a pseudo-terminal of the text
// screen's size. What the program prints lands in the text VRAM at the cursor, through a terminal
// emulator, so that the program shares the text screen with the scenario; the keys typed at the
// terminal meanwhile go to the program.
#pragma once

#include "platform/command_shell.hpp"
#include "platform/vram_screen.hpp"

#include <string>

namespace tav::platform {

class terminal;

class pty_shell final : public command_shell {
 public:
  // Without a terminal, nothing is ever typed to the program. `shell` is the shell program that
  // is given "-c" and the command line.
  explicit pty_shell(vram_screen& screen, terminal* term = nullptr, std::string shell = "/bin/sh");

  // Returns once the shell has ended and its output is read to the end. Output that a program
  // left running in the background still writes is read for a short while after the shell's end,
  // and then no longer.
  void run(const std::string& command_line) override;

 private:
  vram_screen& screen_;
  terminal* terminal_;
  std::string shell_;
};

}  // namespace tav::platform
