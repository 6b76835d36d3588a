// The statement compiler: one pass over the scenario, statement by statement, into a
// compiled_scenario, with a progress line, error lines and a closing report on standard output.
#pragma once

#include "compiler/compiled_scenario.hpp"
#include "compiler/line_reader.hpp"
#include "console/console.hpp"
#include "platform/text_output.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tav::compiler {

inline constexpr std::uint8_t compile_only_flag = 0x80;

struct compile_context {
  platform::text_output& out;
  console::console& con;
  std::string_view player_command;      // shown in the closing report
  std::string_view pcm_loader_command;  // shown in the closing report
  // Makes the heap copy of a string or label name; tests replace it to exhaust memory.
  std::function<std::string(std::string_view)> copy_text = [](std::string_view s) { return std::string(s); };
};

// The file name as the compiler opens it: upper-cased byte by byte (a-z only, second bytes of
// double-byte characters included), with ".TAV" appended when it holds no "." at all.
void complete_scenario_name(std::string& scenario_name);

// Compiles the named scenario. Returns only when it compiled without an error and compile-only
// (bit 80h of run_flags) was not asked for, after a one-second pause; otherwise ends the program
// with exit code 1. Completes scenario_name in place.
void compile_scenario(compile_context& ctx, std::string& scenario_name, std::uint8_t run_flags,
                      compiled_scenario& out);

// The statement loop and the closing lines over an open stream. Returns true when the compile
// must stop the program (an error, or compile-only). The limits end the program at once.
bool compile_statements(compile_context& ctx, platform::text_stream& file, std::uint8_t run_flags,
                        compiled_scenario& out);

}  // namespace tav::compiler
