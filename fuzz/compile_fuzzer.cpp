// Fuzz target: arbitrary bytes as a scenario file, through the line reader and the statement
// compiler. Each check returns a description of what is broken (empty when all holds), so that
// the regression test can run the very same checks and report instead of trapping.
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "compiler/compiled_scenario.hpp"
#include "compiler/compiler.hpp"
#include "compiler/line_reader.hpp"
#include "compiler/statements.hpp"
#include "platform/exit.hpp"
#include "platform/sjis.hpp"
#include "platform/text_stream.hpp"
#include "tests/support/fakes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tav::fuzz::compile {

// Where a normalised text breaks the normaliser's promises: it starts with a blank, or holds a
// tab or two blanks in a row outside quoted text. The text is walked with the normaliser's own
// idea of characters (a lead byte takes the byte after it along, inside quotes and out).
inline std::string normalised_text_fault(std::string_view t) {
  if (!t.empty() && (t[0] == ' ' || t[0] == '\t')) return "normalised text starts with a blank";
  bool after_blank = false;
  for (std::size_t i = 0; i < t.size();) {
    const auto b = static_cast<std::uint8_t>(t[i]);
    if (platform::is_script_lead_byte(b)) {
      i += 2;
      after_blank = false;
    } else if (b == '"') {
      for (++i; i < t.size();) {
        const auto q = static_cast<std::uint8_t>(t[i++]);
        if (q == '"') break;
        if (platform::is_script_lead_byte(q)) ++i;
      }
      after_blank = false;
    } else if (b == '\t') {
      return "tab outside quotes in normalised text at " + std::to_string(i);
    } else if (b == ' ') {
      if (after_blank) return "two blanks in a row outside quotes at " + std::to_string(i);
      after_blank = true;
      ++i;
    } else {
      after_blank = false;
      ++i;
    }
  }
  return {};
}

// What the line reader made of one statement.
struct statement_record {
  int read = 0;          // read_statement's result
  std::string raw;       // the bytes it stored, zero bytes included
  int length = 0;        // normalise_statement's result
  std::string text;      // the normalised text
  std::uint32_t line = 0;
  bool operator==(const statement_record&) const = default;
};

// read_statement and normalise_statement over a whole stream, with their promises checked on
// every statement; the statements go to `out`.
inline std::string read_all(platform::text_stream& file, std::vector<statement_record>& out) {
  compiler::line_reader r(file);
  for (std::size_t statement = 0;; ++statement) {
    // The message is only built when something is broken: this runs for every statement.
    auto where = [statement] { return "statement " + std::to_string(statement) + ": "; };
    const int read = compiler::read_statement(r);
    if (read == compiler::end_of_file) return {};
    if (read < 0 || static_cast<std::size_t>(read) > compiler::statement_limit)
      return where() + "read_statement returned " + std::to_string(read);
    if (r.raw_statement[static_cast<std::size_t>(read)] != '\0')
      return where() + "read_statement left no zero byte after its " + std::to_string(read) + " characters";
    statement_record rec{read, std::string(r.raw_statement.data(), static_cast<std::size_t>(read)), 0, {}, 0};

    // The text ends at the first zero byte; one of statement_limit characters or more is dropped.
    const std::size_t text_length = std::strlen(r.raw_statement.data());
    const int length = compiler::normalise_statement(r);
    const std::size_t raw_length = std::strlen(r.raw_statement.data());
    if (text_length >= compiler::statement_limit && length != 0)
      return where() + "a statement of " + std::to_string(text_length) + " characters was kept, normalised to " +
             std::to_string(length);
    if (length < 0 || static_cast<std::size_t>(length) >= r.raw_statement.size())
      return where() + "normalise_statement returned " + std::to_string(length);
    if (static_cast<std::size_t>(length) != raw_length)
      return where() + "normalise_statement returned " + std::to_string(length) + " but raw_statement holds " +
             std::to_string(raw_length) + " characters";
    if (length > 0 && r.normalised() != r.raw())
      return where() + "raw_statement differs from normalised_statement";
    if (auto fault = normalised_text_fault(r.raw()); !fault.empty()) return where() + fault;
    rec.length = length;
    rec.text = r.raw();
    rec.line = r.line_number;
    out.push_back(std::move(rec));
  }
}

// The bytes as a file that arrives in pieces, as a file read through a pipe or a slow disk does:
// a pipe in packet mode, where every read returns what one write put in. The piece sizes follow
// from the bytes themselves, so a finding replays. Null when the system offers no such pipe or
// the bytes do not fit in it.
inline std::unique_ptr<platform::text_stream> pieced_stream(std::span<const std::uint8_t> bytes) {
  int fds[2];
  if (::pipe2(fds, O_DIRECT | O_CLOEXEC) != 0) return nullptr;
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024);
  // A full pipe fails the write instead of hanging (O_DIRECT kept: it is what makes the packets).
  (void)::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto write_all = [&](std::span<const std::uint8_t> piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fds[1], piece.data(), piece.size());
      if (n <= 0) return false;
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return true;
  };
  std::uint32_t h = 2166136261u;  // FNV-1a of the bytes seeds the piece sizes
  for (const std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  bool ok = true;
  std::size_t pos = 0;
  // Up to 32 pieces, mostly short ones (1-8 bytes), some long ones (up to 1100, past a
  // statement's limit); the rest in one write.
  for (int piece = 0; ok && piece < 32 && pos < bytes.size(); ++piece) {
    h = h * 1103515245u + 12345u;
    const std::uint32_t r = h >> 8;
    const std::size_t len = std::min<std::size_t>((r & 3) != 0 ? 1 + (r >> 2) % 8 : 1 + (r >> 2) % 1100,
                                                  bytes.size() - pos);
    ok = write_all(bytes.subspan(pos, len));
    pos += len;
  }
  if (ok) ok = write_all(bytes.subspan(pos));
  ::close(fds[1]);
  if (!ok) {
    ::close(fds[0]);
    return nullptr;
  }
  return std::make_unique<platform::text_stream>(fds[0]);
}

// The line reader over the input in memory, and over the same input arriving in pieces: the
// statements must be the same.
inline std::string check_line_reader(std::span<const std::uint8_t> bytes) {
  std::vector<statement_record> whole;
  platform::text_stream file(bytes);
  if (auto fault = read_all(file, whole); !fault.empty()) return fault;

  const auto pieced_file = pieced_stream(bytes);
  if (!pieced_file) return {};
  std::vector<statement_record> pieced;
  if (auto fault = read_all(*pieced_file, pieced); !fault.empty()) return "in pieces: " + fault;
  const std::size_t common = std::min(whole.size(), pieced.size());
  for (std::size_t i = 0; i < common; ++i)
    if (!(whole[i] == pieced[i]))
      return "statement " + std::to_string(i) + " differs when the file arrives in pieces";
  if (whole.size() != pieced.size())
    return std::to_string(whole.size()) + " statements from memory, " + std::to_string(pieced.size()) +
           " when the file arrives in pieces";
  return {};
}

// The compiled form as the interpreter relies on it.
inline std::string compiled_form_fault(const compiler::compiled_scenario& s) {
  using compiler::compiled_scenario;
  if (s.code_words.size() > compiled_scenario::code_capacity)
    return "code_count " + std::to_string(s.code_words.size());
  if (s.string_table.size() > compiled_scenario::string_capacity)
    return "string_count " + std::to_string(s.string_table.size());
  if (s.label_table.size() > compiled_scenario::label_capacity)
    return "label_count " + std::to_string(s.label_table.size());

  // Statement by statement: a known opcode that emits code, all its operand words present, and
  // string operands that name the strings in the order they were made, each once.
  const auto& code = s.code_words;
  std::vector<bool> statement_start(code.size() + 1, false);
  std::size_t next_string = 0;
  for (std::size_t pc = 0; pc < code.size();) {
    statement_start[pc] = true;
    auto where = [pc] { return "code word " + std::to_string(pc) + ": "; };
    const std::uint16_t op = code[pc];
    if (op >= compiler::statement_count) return where() + "opcode " + std::to_string(op);
    const compiler::statement_info& st = compiler::keyword_table[op];
    if (!compiler::emits_code(st.shape)) return where() + "opcode of " + std::string(st.keyword) + " in the code";
    const compiler::operand_layout layout = compiler::layout_of(st.shape);
    if (pc + 1 + layout.count > code.size()) return where() + std::string(st.keyword) + " cut short";
    for (std::size_t k = 0; k < layout.count; ++k) {
      if (layout.kinds[k] != compiler::operand::string) continue;
      const std::uint16_t index = code[pc + 1 + k];
      if (index >= s.string_table.size())
        return where() + "string operand " + std::to_string(index) + " past the table";
      if (index != next_string)
        return where() + "string operand " + std::to_string(index) + " where " + std::to_string(next_string) +
               " was due";
      ++next_string;
    }
    pc += 1 + layout.count;
  }
  statement_start[code.size()] = true;
  if (next_string != s.string_table.size())
    return std::to_string(s.string_table.size() - next_string) + " strings that no code refers to";

  for (std::size_t i = 0; i < s.string_table.size(); ++i)
    if (s.string_table[i].size() > compiler::statement_limit)
      return "string " + std::to_string(i) + " is " + std::to_string(s.string_table[i].size()) + " bytes";
  for (std::size_t i = 0; i < s.label_table.size(); ++i) {
    const compiler::label_entry& l = s.label_table[i];
    if (l.label_name.size() > compiler::statement_limit)
      return "label " + std::to_string(i) + " name is " + std::to_string(l.label_name.size()) + " bytes";
    if (l.label_position > code.size() || !statement_start[l.label_position])
      return "label " + std::to_string(i) + " at " + std::to_string(l.label_position) + ", not a statement start";
  }
  return {};
}

// The statement compiler over the whole input, then the compiled form and its listing.
inline std::string check_compiler(std::span<const std::uint8_t> bytes) {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  console::console con(keyboard, clock);
  compiler::compile_context ctx{out, con, "pvp", "pload"};
  compiler::compiled_scenario scenario;
  platform::text_stream file(bytes);
  try {
    compiler::compile_statements(ctx, file, 0, scenario);
  } catch (const platform::program_exit& e) {
    if (e.code != 1) return "the compiler ended the program with exit code " + std::to_string(e.code);
  }
  if (auto fault = compiled_form_fault(scenario); !fault.empty()) return fault;
  (void)compiler::disassemble(scenario);
  return {};
}

inline std::string check(std::span<const std::uint8_t> bytes) {
  if (auto fault = check_line_reader(bytes); !fault.empty()) return "line reader: " + fault;
  if (auto fault = check_compiler(bytes); !fault.empty()) return "compiler: " + fault;
  return {};
}

}  // namespace tav::fuzz::compile

#ifndef TAV_FUZZ_CHECKS_ONLY
// UndefinedBehaviorSanitizer findings end the run, so that libFuzzer keeps them as crashes.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = tav::fuzz::compile::check(std::span(data, size));
  if (!fault.empty()) {
    std::fprintf(stderr, "compile_fuzzer: %s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
#endif
