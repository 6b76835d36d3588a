// The program frame: the entry routine and the order of its phases, the command-line options and
// the settings file. All of a run's state is reachable from one `program`.
#pragma once

#include "compiler/compiled_scenario.hpp"
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"
#include "platform/command_shell.hpp"
#include "platform/text_output.hpp"
#include "platform/text_stream.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tav::frame {

// Bits of run_flags, set by options and never cleared.
inline constexpr std::uint8_t compile_only = 0x80;       // -D
inline constexpr std::uint8_t view_mode = 0x40;          // -V
inline constexpr std::uint8_t status_suppressed = 0x20;  // -S

// The external programs that statements run, named by the settings file.
using external_programs = interp::program_names;

// The longest file name accepted from the command line: the system's path limit.
inline constexpr std::size_t max_file_name = 4095;
inline constexpr std::size_t max_z_list_text = 79;

struct program {
  program(platform::text_output& o, console::console& c) : out(o), con(c) {}

  platform::text_output& out;  // standard output: every message of the program
  console::console& con;
  driver::driver_link driver;
  std::uint8_t run_flags = 0;
  std::string scenario_name;
  external_programs settings;
  compiler::compiled_scenario scenario;
  interp::sync_state sync;
  platform::command_shell* shell = nullptr;  // runs the external programs
};

// Reads the arguments in order; ends the program for help, -E, -Z and over-long input.
void parse_options(program& p, std::span<const char* const> args);
[[noreturn]] void print_usage(program& p);
// The values of a Z list text: comma-separated items, each read as a number, low 8 bits kept.
std::vector<std::uint8_t> parse_z_list(std::string_view z_list_text);
// Waits until the driver's Z value is one of the list's, then ends with it as the exit code.
[[noreturn]] void wait_z_values(program& p, std::string_view z_list_text);
[[noreturn]] void escape_abort(program& p);
// Puts the screen and keyboard back as a DOS user expects them: white, the window cleared, the
// function-key line and the cursor shown, no keys waiting.
void restore_screen(program& p);

// Where the settings file of a program file lies: its directory (or, when it has none, the
// directory of the running executable) and "TAV98.DEF".
std::string settings_file_name(std::string_view program_path);
// Reads TAV98.DEF beside the program; a missing file leaves the defaults.
void read_settings_file(external_programs& settings, std::string_view program_path);
// The settings statements of an open stream.
void read_settings(external_programs& settings, platform::text_stream& file);

// The entry routine: runs the phases in order and returns the exit code.
int run_program(program& p, std::span<const char* const> args);

}  // namespace tav::frame
