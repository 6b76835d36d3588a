// tavdis: compiles a scenario and prints its compiled code, for looking inside a scenario.
//   tavdis FILE      (found as tav98 finds it; the compile report goes to standard error)
#include "compiler/compiler.hpp"
#include "platform/clock.hpp"
#include "platform/dos_files.hpp"
#include "platform/exit.hpp"
#include "platform/keyboard.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr char usage_text[] =
    "usage: tavdis FILE\n"
    "\n"
    "Compiles the scenario FILE and lists its compiled code: each statement's position, opcode\n"
    "and operands, then the string and label tables. The file is found as tav98 finds it: .TAV\n"
    "is added when the name has no dot, in any case, with \\ or / between folders. The compile\n"
    "report goes to standard error. Exit code 0, or 1 when the scenario has errors or is not\n"
    "found, 2 for a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tav;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (argc != 2 || (argv[1][0] == '-' && argv[1][1] != '\0')) {
    std::fprintf(stderr, "tavdis: %s (see tavdis --help)\n",
                 argc != 2 ? "one scenario file is needed" : "options are not taken, only a file");
    return 2;
  }
  std::string name = argv[1];
  compiler::complete_scenario_name(name);
  const auto path = platform::find_dos_path(name);
  auto file = path ? platform::open_text_file(*path) : nullptr;
  if (!file) {
    std::string shown = argv[1];
    if (shown.find('.', platform::dos_directory_length(shown)) == std::string::npos) shown += ".TAV";
    std::fprintf(stderr, "tavdis: cannot find the scenario %s\n", shown.c_str());
    return 1;
  }
  const auto charset = platform::choose_charset_from_environment("tavdis");
  platform::fd_text_output report(2, charset);
  platform::fd_text_output out(1, charset);
  platform::system_clock clock;
  platform::no_keyboard keyboard;
  console::console con(keyboard, clock);
  compiler::compile_context ctx{report, con, "pvp", "pload"};
  compiler::compiled_scenario scenario;
  try {
    const bool errors = compiler::compile_statements(ctx, *file, 0, scenario);
    report.flush();
    out.write(compiler::disassemble(scenario));
    return errors ? 1 : 0;
  } catch (const platform::program_exit& e) {
    return e.code;
  }
}
