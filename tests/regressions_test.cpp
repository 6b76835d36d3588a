// Inputs that once broke one of the fuzz targets' rules, and a few made by hand to sit on the
// edges of the line reader, the statement compiler and the settings reader, run through the very
// checks of the fuzz targets (compiled in here from the targets' sources), so that a fault found
// once stays fixed. tests/data/regressions/<target>/ holds the inputs of each target. (The
// targets without any such input yet are compiled in all the same, so that their checks build
// with every compiler.)
#define TAV_FUZZ_CHECKS_ONLY
#include "fuzz/charset_fuzzer.cpp"
#include "fuzz/cmdline_fuzzer.cpp"
#include "fuzz/compile_fuzzer.cpp"
#include "fuzz/control_fuzzer.cpp"
#include "fuzz/key_decoder_fuzzer.cpp"
#include "fuzz/program_output_fuzzer.cpp"
#include "fuzz/screen_fuzzer.cpp"
#include "fuzz/settings_fuzzer.cpp"

#include "support/case_name.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tav::fuzz {
namespace {

struct input_file {
  std::string name;  // the file name, made into a test name
  std::string path;
};

std::ostream& operator<<(std::ostream& os, const input_file& f) { return os << f.path; }

std::vector<input_file> inputs_in(const char* folder) {
  std::vector<input_file> files;
  const std::filesystem::path dir = std::filesystem::path(TAV_TEST_DATA) / "regressions" / folder;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    files.push_back({name, entry.path().string()});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

// One test case per file of tests/data/regressions/FOLDER, through CHECK.
#define REGRESSION_SUITE(suite, folder, check_function)                                 \
  class suite : public ::testing::TestWithParam<input_file> {};                         \
  TEST_P(suite, KeepsTheInvariants) {                                                   \
    const std::string bytes = testing::read_file(GetParam().path);                      \
    ASSERT_FALSE(bytes.empty()) << GetParam().path;                                     \
    EXPECT_EQ(check_function(bytes_of(bytes)), "");                                     \
  }                                                                                     \
  INSTANTIATE_TEST_SUITE_P(Inputs, suite, ::testing::ValuesIn(inputs_in(folder)), testing::case_name())

REGRESSION_SUITE(CompileRegression, "compile", compile::check);
REGRESSION_SUITE(ControlRegression, "control", pavo2::fuzz::control_checks::check);
REGRESSION_SUITE(CmdlineRegression, "cmdline", cmdline_checks::check);
REGRESSION_SUITE(ProgramOutputRegression, "program_output", program_output_checks::check);
REGRESSION_SUITE(SettingsRegression, "settings", settings::check);
REGRESSION_SUITE(ScreenRegression, "screen", screen_checks::check);

// The checks must see the faults they look for, or a clean run of the fuzzers means nothing.
TEST(FuzzChecks, NormalisedTextFaults) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"print \"a  \t b\" ", false},  // blanks inside quotes are kept
      {"\x81  x", false},             // the blank after a lead byte is its second half
      {"\"\x81\"  \"", false},        // a lead byte in quotes takes the quote along
      {" print", true},
      {"print  x", true},
      {"print\tx", true},
      {"\"a\"  b", true},
  };
  for (const auto& [text, broken] : cases)
    EXPECT_EQ(!compile::normalised_text_fault(text).empty(), broken) << '"' << text << '"';
}

TEST(FuzzChecks, CompiledFormFaults) {
  using compiler::opcode;
  auto word = [](opcode op) { return static_cast<std::uint16_t>(op); };
  compiler::compiled_scenario good;
  good.string_table = {"a", "b"};
  good.code_words = {word(opcode::print), 0, word(opcode::locate), 1, 2, word(opcode::z_goto), 3, 1};
  good.label_table = {{"x", 2}, {"end", 8}};
  EXPECT_EQ(compile::compiled_form_fault(good), "");

  struct broken_case {
    const char* what;
    void (*change)(compiler::compiled_scenario&);
  };
  const broken_case cases[] = {
      {"string past the table", [](auto& s) { s.code_words[1] = 2; }},
      {"strings out of order", [](auto& s) { std::swap(s.code_words[1], s.code_words[7]); }},
      {"string no code refers to", [](auto& s) { s.string_table.push_back("c"); }},
      {"statement cut short", [](auto& s) { s.code_words.pop_back(); }},
      {"opcode out of range", [](auto& s) { s.code_words[2] = 40; }},
      {"label opcode in the code", [](auto& s) { s.code_words[2] = static_cast<std::uint16_t>(opcode::label); }},
      {"label inside a statement", [](auto& s) { s.label_table[0].label_position = 3; }},
      {"label past the code", [](auto& s) { s.label_table[1].label_position = 9; }},
      {"string over 1000 bytes", [](auto& s) { s.string_table[0].assign(1001, 'x'); }},
  };
  for (const auto& c : cases) {
    compiler::compiled_scenario s = good;
    c.change(s);
    EXPECT_NE(compile::compiled_form_fault(s), "") << c.what;
  }
}

TEST(FuzzChecks, SettingFaults) {
  EXPECT_EQ(settings::setting_fault("pvp", std::string(79, 'p')), "");
  EXPECT_NE(settings::setting_fault("pvp", std::string(80, 'p')), "");
  EXPECT_NE(settings::setting_fault("pvp", ""), "");
  EXPECT_NE(settings::setting_fault("pvp", "a b"), "");
}

}  // namespace
}  // namespace tav::fuzz
