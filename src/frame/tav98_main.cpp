// tav98: the scenario player.
#include "frame/frame.hpp"
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"
#include "platform/pty_shell.hpp"
#include "platform/terminal.hpp"
#include "platform/vram_screen.hpp"
#include "platform/waiter.hpp"

#include <cstdio>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace tav;
  const bool stdout_is_terminal = ::isatty(1) == 1;

  // The text screen lives in memory and is shown on the controlling terminal, if there is one.
  // When standard output is that terminal, messages go through the screen at its cursor;
  // otherwise they go to standard output and the screen to the terminal alone.
  // Standard output and the screen on the terminal are written in one charset, chosen once.
  const platform::charset_choice charset = platform::choose_charset_from_environment("tav98");
  platform::vram_screen screen;
  platform::event_gate gate;
  std::unique_ptr<platform::terminal> term = platform::terminal::open(screen, gate, stdout_is_terminal, charset);
  std::unique_ptr<platform::text_output> out;
  if (stdout_is_terminal && term)
    out = std::make_unique<platform::screen_text_output>(screen, term.get());
  else
    out = std::make_unique<platform::fd_text_output>(1, charset);

  platform::system_clock clock;
  platform::no_keyboard no_keys;
  console::console con(screen, term ? static_cast<platform::keyboard&>(*term) : no_keys, clock);
  con.waiter = &gate;
  if (term) {
    con.before_wait = [&term] {
      term->go_live();
      term->render_now();
    };
  }
  frame::program p(*out, con);
  // Other programs run in a pseudo-terminal whose output lands on the screen at the cursor.
  platform::pty_shell shell(screen, term.get());
  p.shell = &shell;

  driver::connection driver = driver::connect_resident_driver();
  if (driver.refused) std::fprintf(stderr, "tav98: %s\n", driver.reason.c_str());
  p.driver.port = driver.port.get();
  // Waiting passes sleep until the driver changes something (or a key comes, or a pass is over).
  std::unique_ptr<driver::change_watcher> watcher;
  if (driver.port) watcher = std::make_unique<driver::change_watcher>(*driver.port, [&gate] { gate.notify(); });

  const int code = frame::run_program(p, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  out->flush();
  watcher.reset();
  if (term) term->finish();  // the terminal as it was found, and what the program printed on it
  return code;
}
