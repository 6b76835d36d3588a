#include "compiler/compiler.hpp"

#include "compiler/statements.hpp"
#include "compiler/texts.hpp"
#include "platform/dos_files.hpp"
#include "platform/exit.hpp"

#include <cstdint>
#include <new>

namespace tav::compiler {

std::optional<opcode> find_keyword(std::string_view word) {
  constexpr std::size_t longest = 13;  // "status_locate"
  if (word.size() > longest) return std::nullopt;
  char lower[longest];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view w(lower, word.size());
  for (std::size_t op = 0; op < keyword_table.size(); ++op)
    if (keyword_table[op].keyword == w) return static_cast<opcode>(op);
  return std::nullopt;
}

void complete_scenario_name(std::string& name) {
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name.find('.') == std::string::npos) name += ".TAV";
}

namespace {

// The progress line, "\rTAV Status   … COM:%4d STR:%4d", formatted by hand: it is printed for
// every statement, and a general formatter would be the largest cost of a compile.
void print_status_line(platform::text_output& out, unsigned code_count, unsigned string_count) {
  static constexpr std::string_view head = "\rTAV Status   \x81" "c COM:";
  char line[head.size() + 20];
  std::size_t n = head.copy(line, head.size());
  auto put = [&](unsigned v) {
    char digits[10];
    std::size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (std::size_t pad = k; pad < 4; ++pad) line[n++] = ' ';
    while (k > 0) line[n++] = digits[--k];
  };
  put(code_count);
  for (const char c : std::string_view(" STR:")) line[n++] = c;
  put(string_count);
  out.write(std::string_view(line, n));
}

[[noreturn]] void fail(compile_context& ctx, const char* message) {
  platform::print(ctx.out, "%s\n", message);
  platform::end_program(1);
}

class statement_compiler {
 public:
  statement_compiler(compile_context& ctx, compiled_scenario& out) : ctx_(ctx), out_(out) {}

  // Compiles one normalised statement; sets `stop` on an error.
  void compile(line_reader& r, bool& stop) {
    const std::string_view text = r.raw();
    token_cutter cutter(text);
    const std::string_view first_word = *cutter.cut(" ");  // the text begins with no blank

    print_status_line(ctx_.out, out_.code_count(), out_.string_count());

    const auto op = find_keyword(first_word);
    if (op && !take_arguments(*op, cutter)) {
      platform::print(ctx_.out, text::missing_argument, static_cast<int>(r.line_number), r.normalised().data());
      stop = true;
    }

    if (out_.string_table.size() > compiled_scenario::string_limit) fail(ctx_, text::too_many_strings);
    if (out_.code_words.size() > compiled_scenario::code_limit) fail(ctx_, text::too_many_code_words);
    if (out_.label_table.size() > compiled_scenario::label_limit) fail(ctx_, text::too_many_labels);

    if (!op) {
      if (!easy_off_) {
        // A line that begins with no keyword is text shown at the next key-on: its first word.
        out_.code_words.push_back(static_cast<std::uint16_t>(opcode::t_print));
        out_.code_words.push_back(store_string(first_word));
      } else {
        platform::print(ctx_.out, text::invalid_statement, static_cast<int>(r.line_number),
                        r.normalised().data());
        stop = true;
      }
    }
  }

 private:
  // Appends the opcode and the operand words its shape asks for; false (with nothing appended)
  // when an argument is missing.
  bool take_arguments(opcode op, token_cutter& cutter) {
    const std::size_t code_before = out_.code_words.size();
    const shape s = info(op).shape;
    switch (s) {
      case shape::ignored:
        return true;
      case shape::switch_:
        platform::print(ctx_.out, "%s\n", text::easy_off_notice);
        easy_off_ = true;
        return true;
      case shape::label: {
        const auto name = cutter.cut("\"");
        out_.label_table.push_back({copy(name.value_or(std::string_view{})), out_.code_count()});
        return true;
      }
      default:
        break;
    }
    out_.code_words.push_back(static_cast<std::uint16_t>(op));
    const operand_layout layout = layout_of(s);
    for (std::uint8_t k = 0; k < layout.count; ++k) {
      const bool is_string = layout.kinds[k] == operand::string;
      // Numbers of a one-number statement end at a blank; lists of numbers at commas.
      const std::string_view delimiters = is_string ? "\"" : (layout.count == 1 ? " " : ",");
      const auto arg = cutter.cut(delimiters);
      if (!arg) {
        out_.code_words.resize(code_before);
        return false;
      }
      out_.code_words.push_back(is_string ? store_string(*arg)
                                          : static_cast<std::uint16_t>(parse_long(*arg)));
    }
    return true;
  }

  std::string copy(std::string_view s) {
    try {
      return ctx_.copy_text(s);
    } catch (const std::bad_alloc&) {
      fail(ctx_, text::out_of_memory);
    }
  }

  std::uint16_t store_string(std::string_view s) {
    out_.string_table.push_back(copy(s));
    return static_cast<std::uint16_t>(out_.string_table.size() - 1);
  }

  compile_context& ctx_;
  compiled_scenario& out_;
  bool easy_off_ = false;
};

}  // namespace

namespace {

// The error lines of a UTF-8 scenario's characters that did not convert, for the lines up to
// `through_line`, each once: they follow the progress line of the statement
// that has read past them, as a statement's own errors do.
class conversion_report {
 public:
  explicit conversion_report(const platform::text_stream& file) : file_(file) {}

  void print_through(platform::text_output& out, std::uint32_t through_line, bool& stop) {
    const auto& errors = file_.conversion_errors();
    for (; next_ < errors.size() && errors[next_].line <= through_line; ++next_) {
      const auto& e = errors[next_];
      if (e.byte >= 0)
        platform::print(out, text::not_utf8_byte, static_cast<int>(e.line), e.byte);
      else
        platform::print(out, text::unconvertible_character, static_cast<int>(e.line),
                        static_cast<unsigned>(e.character));
      stop = true;
    }
  }

 private:
  const platform::text_stream& file_;
  std::size_t next_ = 0;
};

}  // namespace

bool compile_statements(compile_context& ctx, platform::text_stream& file, std::uint8_t run_flags,
                        compiled_scenario& out) {
  bool stop = (run_flags & compile_only_flag) != 0;
  line_reader reader(file);
  statement_compiler sc(ctx, out);
  conversion_report conversions(file);
  for (;;) {
    if (read_statement(reader) == end_of_file) break;
    if (normalise_statement(reader) != 0 && reader.raw_statement[0] != ';') sc.compile(reader, stop);
    conversions.print_through(ctx.out, reader.line_number, stop);
  }
  conversions.print_through(ctx.out, UINT32_MAX, stop);  // and the last line, which no line feed ended
  print_status_line(ctx.out, out.code_count(), out.string_count());
  ctx.out.write("\n");
  platform::print(ctx.out, text::player_line, std::string(ctx.player_command).c_str());
  platform::print(ctx.out, text::pcm_loader_line, std::string(ctx.pcm_loader_command).c_str());
  return stop;
}

void compile_scenario(compile_context& ctx, std::string& scenario_name, std::uint8_t run_flags,
                      compiled_scenario& out) {
  console::show_cursor(ctx.con, 0);
  platform::print(ctx.out, "%s\n", text::now_loading);
  complete_scenario_name(scenario_name);

  const auto path = platform::find_dos_path(scenario_name);
  auto file = path ? platform::open_text_file(*path) : nullptr;
  if (!file) fail(ctx, text::file_not_found);

  if (compile_statements(ctx, *file, run_flags, out)) {
    ctx.out.flush();
    platform::end_program(1);
  }
  ctx.out.flush();
  console::delay_tenths(ctx.con, 10);
}

}  // namespace tav::compiler
