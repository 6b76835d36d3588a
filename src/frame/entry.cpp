#include "frame/frame.hpp"
#include "frame/texts.hpp"

#include "compiler/compiler.hpp"
#include "platform/exit.hpp"

namespace tav::frame {

void restore_screen(program& p) {
  console::set_color(p.con, 7);
  console::clear_screen(p.con, 1);
  console::show_function_keys(p.con, 1);
  console::show_cursor(p.con, 1);
  console::flush_keys(p.con);
}

int run_program(program& p, std::span<const char* const> args) {
  try {
    driver::detect_driver(p.driver, p.out);
    parse_options(p, args);
    read_settings_file(p.settings, args.empty() || args[0] == nullptr ? "" : args[0]);
    if (p.run_flags & view_mode) {
      platform::print(p.out, "%s\n", text::view_mode_not_built);
      platform::end_program(1);
    }
    compiler::compile_context ctx{p.out, p.con, p.settings.player_command, p.settings.pcm_loader_command};
    compiler::compile_scenario(ctx, p.scenario_name, p.run_flags, p.scenario);
    platform::print(p.out, "%s\n", text::running_not_built);
    platform::end_program(1);
  } catch (const platform::program_exit& e) {
    p.out.flush();
    return e.code;
  }
}

}  // namespace tav::frame
