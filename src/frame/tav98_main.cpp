// tav98: the scenario player.
#include "frame/frame.hpp"
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  using namespace tav;
  platform::fd_text_output out(1, platform::choose_charset_from_environment());
  platform::system_clock clock;
  platform::no_keyboard keyboard;
  console::console con(keyboard, clock);
  frame::program p(out, con);

  driver::connection driver = driver::connect_resident_driver();
  if (driver.refused) std::fprintf(stderr, "tav98: %s\n", driver.reason.c_str());
  p.driver.port = driver.port.get();

  // Waiting passes sleep until the driver changes something (or a key comes, or a pass is over).
  platform::event_gate gate;
  std::unique_ptr<driver::change_watcher> watcher;
  if (driver.port) {
    watcher = std::make_unique<driver::change_watcher>(*driver.port, [&gate] { gate.notify(); });
    con.waiter = &gate;
  }

  return frame::run_program(p, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
