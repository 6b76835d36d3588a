// The scenario interpreter: the loop that runs compiled code, its state, and the synchronisation
// and status variables that statements set and the status panel reads.
#pragma once

#include "compiler/compiled_scenario.hpp"
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "platform/command_shell.hpp"
#include "platform/text_output.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tav::interp {

// Set by statements; drawn by the status panel, which also raises t_counter.
struct sync_state {
  std::uint8_t t_counter = 0;       // key-ons of t_channel not yet consumed
  std::uint8_t t_channel = 0;       // channel number 1-11 whose key-ons count; others count nothing
  std::uint8_t z_compare_mode = 0;  // 1: Z >= v, 2: Z <= v, else Z = v
  std::uint8_t status_channels = 0; // meters shown
  std::uint8_t status_info = 0;     // non-zero: the information block is shown
  std::uint8_t status_x = 0, status_y = 20;  // the panel's origin
};

// A jump that the music triggers: armed with a value 1-255 (0: not armed) and a code position.
struct z_trigger {
  std::uint16_t value = 0;
  std::uint16_t target = 0;
};

inline constexpr std::uint16_t max_gosub_depth = 125;

struct interpreter_state {
  std::uint16_t pc = 0;
  std::array<std::uint16_t, max_gosub_depth> gosub_stack{};
  std::uint16_t gosub_level = 0;
  z_trigger z_goto_trigger;
  z_trigger z_gosub_trigger;
  bool waiting = false;  // the last pass only waited: the next one sleeps first
};

// The names of the external programs that statements run, as the settings file may set them (in
// the order in which its key words are tested).
struct program_names {
  static constexpr std::size_t max_length = 79;
  std::string image_command = "mag";
  std::string play_command = "play";
  std::string player_command = "pvp";
  std::string pcm_loader_command = "pload";
};

inline constexpr std::uint8_t status_suppressed_flag = 0x20;
inline constexpr std::size_t command_line_size = 1024;

// Everything a statement works on.
struct machine {
  const compiler::compiled_scenario& scenario;
  console::console& con;
  driver::driver_link& driver;
  platform::command_shell& shell;
  platform::text_output& out;  // the messages of the error stops
  sync_state& sync;
  program_names names;
  std::uint8_t run_flags = 0;
  // Puts the screen back as a DOS user expects it (used by `end` and two error stops).
  std::function<void()> restore_screen;
  interpreter_state state;
};

// Runs the code from position 0. Returns when the code has run out or ESC was pressed; ends the
// program itself at `end` (exit code 0) and at the error stops (exit code 1).
void run_scenario(machine& m);

// The position of the first label (in script order) whose name occurs in `name`; a missing label
// stops the run.
std::uint16_t find_label(machine& m, const std::string& name);

// The command line of an external program: its name, one blank, the string. Empty when it does
// not fit the command-line buffer (then nothing runs).
std::string external_command_line(const std::string& program, const std::string& arguments);

}  // namespace tav::interp
