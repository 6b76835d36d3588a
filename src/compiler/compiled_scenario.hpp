// The compiled form of a scenario: code words, the string table and the label table. Built once
// by the compiler and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tav::compiler {

struct label_entry {
  std::string label_name;
  std::uint16_t label_position = 0;  // code_count when the label statement was compiled
};

struct compiled_scenario {
  // Limits of the compiled form, tested after each statement ("more than" the limit fails). The
  // capacities leave room for the statement that crosses a limit, and for the text statement that
  // an unknown word adds after the tests.
  static constexpr std::size_t code_limit = 5000, code_capacity = 5010;
  static constexpr std::size_t string_limit = 2000, string_capacity = 2010;
  static constexpr std::size_t label_limit = 100, label_capacity = 110;

  compiled_scenario() {
    code_words.reserve(code_capacity);
    string_table.reserve(string_capacity);
    label_table.reserve(label_capacity);
  }

  std::vector<std::uint16_t> code_words;  // opcodes 0-39 and their operand words
  std::vector<std::string> string_table;  // referred to by index from operand words
  std::vector<label_entry> label_table;

  std::uint16_t code_count() const { return static_cast<std::uint16_t>(code_words.size()); }
  std::uint16_t string_count() const { return static_cast<std::uint16_t>(string_table.size()); }
  std::uint16_t label_count() const { return static_cast<std::uint16_t>(label_table.size()); }
};

// A listing of compiled code: one line per statement with its position, opcode name and
// operands (numbers as stored, strings quoted with their index), then the label table.
std::string disassemble(const compiled_scenario& s);

}  // namespace tav::compiler
