// tavdis: compiles a scenario and prints its compiled code, for looking inside a scenario.
//   tavdis FILE      (the file name is taken as it stands; the compile report goes to stderr)
#include "compiler/compiler.hpp"
#include "platform/clock.hpp"
#include "platform/exit.hpp"
#include "platform/keyboard.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  using namespace tav;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavdis FILE\n");
    return 2;
  }
  const auto charset = platform::choose_charset_from_environment();
  platform::fd_text_output report(2, charset);
  platform::fd_text_output out(1, charset);
  platform::system_clock clock;
  platform::no_keyboard keyboard;
  console::console con(keyboard, clock);
  compiler::compile_context ctx{report, con, "pvp", "pload"};
  compiler::compiled_scenario scenario;
  auto file = platform::open_text_file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "tavdis: cannot open %s\n", argv[1]);
    return 1;
  }
  try {
    const bool errors = compiler::compile_statements(ctx, *file, 0, scenario);
    report.flush();
    out.write(compiler::disassemble(scenario));
    return errors ? 1 : 0;
  } catch (const platform::program_exit& e) {
    return e.code;
  }
}
