#include "frame/frame.hpp"
#include "frame/texts.hpp"

#include "compiler/compiler.hpp"
#include "status/panel.hpp"
#include "status/view_mode.hpp"
#include "platform/exit.hpp"

namespace tav::frame {

namespace {
// Where no shell is given, nothing runs (as when the system has no command processor).
class no_shell final : public platform::command_shell {
 public:
  void run(const std::string&) override {}
};
}  // namespace

void restore_screen(program& p) {
  console::set_color(p.con, 7);
  console::clear_screen(p.con, 1);
  console::show_function_keys(p.con, 1);
  console::show_cursor(p.con, 1);
  console::flush_keys(p.con);
}

int run_program(program& p, std::span<const char* const> args) {
  no_shell none;
  platform::command_shell& shell = p.shell != nullptr ? *p.shell : none;
  // Every poll draws the panel, which also samples the key-on flags and counts TSYNC.
  status::panel panel{{}, p.con, p.driver, p.sync, p.scenario_name};
  p.con.on_poll = [&panel] { status::draw_status_panel(panel); };
  try {
    driver::detect_driver(p.driver, p.out);
    parse_options(p, args);
    read_settings_file(p.settings, args.empty() || args[0] == nullptr ? "" : args[0]);
    if (p.run_flags & view_mode) {
      status::view_context v{p.con, p.sync, shell, p.settings.player_command, p.scenario_name,
                             [&p] { restore_screen(p); }};
      status::run_view_mode(v);
    }
    compiler::compile_context ctx{p.out, p.con, p.settings.player_command, p.settings.pcm_loader_command};
    compiler::compile_scenario(ctx, p.scenario_name, p.run_flags, p.scenario);

    interp::machine m{p.scenario, p.con, p.driver, shell, p.out, p.sync,
                      p.settings, p.run_flags, [&p] { restore_screen(p); }, {}};
    interp::run_scenario(m);
    restore_screen(p);
    if (p.con.state.abort_state != 0) platform::print(p.out, "%s\n", text::escape_pressed);
    if (p.con.state.abort_state == 1) {
      // Without SHIFT the music ends too; with it, it plays on after the program.
      platform::print(p.out, "%s\n", text::shift_not_held);
      driver::drv_fout(p.driver);
    }
    p.con.on_poll = nullptr;
    p.out.flush();
    return 0;
  } catch (const platform::program_exit& e) {
    p.con.on_poll = nullptr;
    p.out.flush();
    return e.code;
  } catch (const driver::driver_lost&) {
    // The driver went and none followed it: the run ends as a start without a driver ends.
    p.con.on_poll = nullptr;
    platform::print(p.out, "%s\n", driver::not_found_message);
    p.out.flush();
    return 1;
  }
}

}  // namespace tav::frame
