#include "frame/frame.hpp"
#include "frame/texts.hpp"

#include "compiler/line_reader.hpp"
#include "platform/dos_files.hpp"
#include "platform/exit.hpp"

namespace tav::frame {

namespace {

// On DOS every argument that began with "/" was an option. Here "/" also begins absolute paths,
// so such an argument is a file name when it holds a further "/" or names an existing file.
bool is_option(std::string_view arg) {
  if (arg.empty()) return false;
  if (arg[0] == '-') return true;
  if (arg[0] != '/') return false;
  return arg.find('/', 1) == std::string_view::npos && !platform::names_existing_file(arg);
}

[[noreturn]] void fail(program& p, const std::string& line) {
  p.out.write(line);
  p.out.write("\n");
  platform::end_program(1);
}

}  // namespace

void print_usage(program& p) {
  for (const char* line : text::usage) platform::print(p.out, "%s\n", line);
  platform::end_program(0);
}

void parse_options(program& p, std::span<const char* const> args) {
  if (args.size() <= 1) print_usage(p);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i] != nullptr ? args[i] : "";
    if (!is_option(arg)) {
      if (arg.size() > max_file_name) fail(p, platform::format_text(text::file_name_too_long, arg.size(), max_file_name));
      p.scenario_name = arg;  // the last file name wins
      continue;
    }
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    switch (letter) {
      case '?':
      case 'H':
      case 'h':
        print_usage(p);
      case 'D':
      case 'd':
        p.run_flags |= compile_only;
        break;
      case 'E':
      case 'e':
        p.out.flush();
        platform::end_program(driver::drv_get_z(p.driver));
      case 'S':
      case 's':
        p.run_flags |= status_suppressed;
        break;
      case 'V':
      case 'v':
        p.scenario_name.clear();
        p.run_flags |= view_mode;
        break;
      case 'Z':
      case 'z':
        wait_z_values(p, arg.substr(2));
      default:
        break;  // unknown options, and a lone "-" or "/", are ignored
    }
  }
}

std::vector<std::uint8_t> parse_z_list(std::string_view z_list_text) {
  std::vector<std::uint8_t> values;
  compiler::token_cutter items(z_list_text);
  while (const auto item = items.cut(",")) values.push_back(static_cast<std::uint8_t>(compiler::parse_long(*item)));
  return values;
}

void wait_z_values(program& p, std::string_view z_list_text) {
  if (z_list_text.size() > max_z_list_text) fail(p, platform::format_text(text::z_list_too_long, z_list_text.size()));
  const std::vector<std::uint8_t> z_list = parse_z_list(z_list_text);
  if (z_list.empty()) fail(p, text::z_list_empty);
  p.out.flush();
  for (;;) {
    // The whole list is compared before ESC is looked at, each value against a fresh Z read.
    for (const std::uint8_t v : z_list)
      if (driver::drv_get_z(p.driver) == v) platform::end_program(v);
    if (console::poll_escape(p.con)) escape_abort(p);
    console::wait_pass(p.con);
  }
}

void escape_abort(program& p) {
  platform::print(p.out, "%s\n", text::wait_aborted);
  platform::end_program(1);
}

}  // namespace tav::frame
