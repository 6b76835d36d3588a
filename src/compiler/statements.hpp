// The 40 statements of the scenario language. This list is the single source of truth: the
// opcode numbering, the keyword table, the operand layout of the compiled code, the disassembler
// and the interpreter's handler table (op_<name>) are all derived from it.
//
//   X(name, keyword, shape)   in opcode order, from 0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#define TAV_STATEMENTS(X)                    \
  X(pload, "pload", string)                  \
  X(pvp, "pvp", string)                      \
  X(print, "print", string)                  \
  X(write, "write", string)                  \
  X(pause, "pause", string)                  \
  X(system, "system", string)                \
  X(goto_, "goto", string)                   \
  X(gosub, "gosub", string)                  \
  X(status_mode, "status_mode", two_numbers) \
  X(cls, "cls", number)                      \
  X(dline, "dline", number)                  \
  X(wait, "wait", number)                    \
  X(color, "color", number)                  \
  X(timer, "timer", number)                  \
  X(locate, "locate", two_numbers)           \
  X(width, "width", three_numbers)           \
  X(return_, "return", none)                 \
  X(end, "end", none)                        \
  X(if_, "if", ignored)                      \
  X(label, "label", label)                   \
  X(t_check, "t_check", number)              \
  X(z_check, "z_check", number)              \
  X(t_print, "t_print", string)              \
  X(z_print, "z_print", string)              \
  X(t_mode, "t_mode", number)                \
  X(z_mode, "z_mode", number)                \
  X(m_stop, "m_stop", none)                  \
  X(m_start, "m_start", none)                \
  X(m_fin, "m_fin", none)                    \
  X(m_fout, "m_fout", none)                  \
  X(dollar_pload, "$pload", string)          \
  X(dollar_pvp, "$pvp", string)              \
  X(easy_off, "#easy_off", switch_)          \
  X(z_gosub, "z_gosub", number_string)       \
  X(z_goto, "z_goto", number_string)         \
  X(t_set, "t_set", number)                  \
  X(z_set, "z_set", number)                  \
  X(status_locate, "status_locate", two_numbers) \
  X(dollar_play, "$play", string)            \
  X(dollar_mag, "$mag", string)

namespace tav::compiler {

// How a statement's arguments are cut from its text and what it appends after its opcode word.
enum class shape : std::uint8_t {
  none,           // nothing; the rest of the statement is ignored
  string,         // S: one cut up to '"'
  number,         // N: one cut up to ' '
  two_numbers,    // N, N: cuts up to ','
  three_numbers,  // N, N, N: cuts up to ','
  number_string,  // N, S: a cut up to ',', then one up to '"'
  ignored,        // no code at all (`if`)
  label,          // no code; records a label (one cut up to '"')
  switch_,        // no code; `#easy_off`
};

enum class opcode : std::uint16_t {
#define TAV_X(name, keyword, shp) name,
  TAV_STATEMENTS(TAV_X)
#undef TAV_X
};

struct statement_info {
  std::string_view keyword;
  compiler::shape shape;
};

inline constexpr std::array keyword_table = {
#define TAV_X(name, keyword, shp) statement_info{keyword, shape::shp},
    TAV_STATEMENTS(TAV_X)
#undef TAV_X
};

inline constexpr std::size_t statement_count = keyword_table.size();
static_assert(statement_count == 40, "the language has exactly 40 statements");
static_assert(static_cast<int>(opcode::pload) == 0 && static_cast<int>(opcode::status_mode) == 8 &&
              static_cast<int>(opcode::return_) == 16 && static_cast<int>(opcode::t_print) == 22 &&
              static_cast<int>(opcode::easy_off) == 32 && static_cast<int>(opcode::dollar_mag) == 39,
              "opcode numbering is part of the compiled form");

// Kinds of the words that follow an opcode word.
enum class operand : std::uint8_t { number, string };

struct operand_layout {
  std::uint8_t count = 0;
  std::array<operand, 3> kinds{};
};

constexpr operand_layout layout_of(shape s) {
  using enum operand;
  switch (s) {
    case shape::string: return {1, {string}};
    case shape::number: return {1, {number}};
    case shape::two_numbers: return {2, {number, number}};
    case shape::three_numbers: return {3, {number, number, number}};
    case shape::number_string: return {2, {number, string}};
    default: return {0, {}};
  }
}

// True for the shapes whose opcode word is taken back: they never appear in compiled code.
constexpr bool emits_code(shape s) {
  return s != shape::ignored && s != shape::label && s != shape::switch_;
}

static_assert(layout_of(shape::three_numbers).count == 3);
static_assert(!emits_code(keyword_table[static_cast<int>(opcode::if_)].shape) &&
              !emits_code(keyword_table[static_cast<int>(opcode::label)].shape) &&
              !emits_code(keyword_table[static_cast<int>(opcode::easy_off)].shape));

// The statement whose keyword equals the word, ignoring the case of ASCII letters.
std::optional<opcode> find_keyword(std::string_view word);

constexpr const statement_info& info(opcode op) { return keyword_table[static_cast<std::size_t>(op)]; }

}  // namespace tav::compiler
