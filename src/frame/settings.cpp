#include "frame/frame.hpp"

#include "compiler/line_reader.hpp"
#include "platform/dos_files.hpp"

namespace tav::frame {

std::string settings_file_name(std::string_view program_path) {
  // The directory part ends at the last separator; a 5Ch byte that is the second half of a
  // double-byte character is no separator.
  const std::size_t dir_end = platform::dos_directory_length(program_path);
  std::string dir(program_path.substr(0, dir_end));
  if (dir.empty()) dir = platform::executable_directory();
  return dir + "TAV98.DEF";
}

void read_settings(external_programs& settings, platform::text_stream& file) {
  struct entry {
    std::string_view word;
    std::string external_programs::*setting;
  };
  // In the order in which the key words are tested.
  static constexpr entry entries[] = {
      {"mag", &external_programs::image_command},
      {"play", &external_programs::play_command},
      {"pvp", &external_programs::player_command},
      {"pload", &external_programs::pcm_loader_command},
  };
  compiler::line_reader reader(file);
  while (compiler::read_statement(reader) != compiler::end_of_file) {
    if (compiler::normalise_statement(reader) == 0 || reader.raw_statement[0] == ';') continue;
    compiler::token_cutter tokens(reader.raw());
    std::string key(*tokens.cut(" "));
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A key may hold several key words ("magplay"); each takes the next value, in word order.
    for (const entry& e : entries) {
      if (key.find(e.word) == std::string::npos) continue;
      const auto value = tokens.cut(" ");
      if (value && value->size() <= external_programs::max_length) settings.*e.setting = *value;
    }
  }
}

void read_settings_file(external_programs& settings, std::string_view program_path) {
  const auto path = platform::find_dos_path(settings_file_name(program_path));
  if (!path) return;
  if (auto file = platform::open_text_file(*path)) read_settings(settings, *file);
}

}  // namespace tav::frame
