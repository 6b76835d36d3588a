// View mode: the driver's meters without a scenario, under a framed title screen, optionally for
// a song that the song player loads first; ends with a key.
#pragma once

#include "console/console.hpp"
#include "interp/interpreter.hpp"
#include "platform/command_shell.hpp"

#include <functional>
#include <string>

namespace tav::status {

struct view_context {
  console::console& con;
  interp::sync_state& sync;
  platform::command_shell& shell;
  const std::string& player_command;
  std::string& scenario_name;  // the song's name on the way in; "VIEW MODE" from then on
  std::function<void()> restore_screen;
};

// Never returns: ends the program with exit code 0 after a key.
[[noreturn]] void run_view_mode(view_context& v);

// The frame's three strings, as the console wraps them into a box from column 5 to 76, rows 2-8.
std::string view_frame_top();
std::string view_frame_side();
std::string view_frame_bottom();

}  // namespace tav::status
