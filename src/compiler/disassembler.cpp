#include "compiler/compiled_scenario.hpp"
#include "compiler/statements.hpp"
#include "platform/sjis.hpp"
#include "platform/text_output.hpp"

namespace tav::compiler {

namespace {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (platform::is_script_lead_byte(b) && i + 1 < s.size()) {
      out += c;  // a double-byte character, whose second byte may be 5Ch or 22h
      out += s[++i];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += platform::format_text("\\x%02X", b);
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string disassemble(const compiled_scenario& s) {
  std::string out;
  const auto& code = s.code_words;
  std::size_t pc = 0;
  while (pc < code.size()) {
    out += platform::format_text("%04zu  ", pc);
    const std::uint16_t word = code[pc++];
    if (word >= statement_count) {
      out += platform::format_text("?%u\n", word);
      continue;
    }
    const statement_info& st = keyword_table[word];
    out += st.keyword;
    const operand_layout layout = layout_of(st.shape);
    for (std::uint8_t k = 0; k < layout.count; ++k) {
      out += k == 0 ? " " : ", ";
      if (pc >= code.size()) {
        out += "<missing>";
        continue;
      }
      const std::uint16_t v = code[pc++];
      if (layout.kinds[k] == operand::number) {
        out += std::to_string(v);
      } else if (v < s.string_table.size()) {
        out += platform::format_text("#%u ", v);
        append_quoted(out, s.string_table[v]);
      } else {
        out += platform::format_text("#%u <no such string>", v);
      }
    }
    out += '\n';
  }
  for (std::size_t i = 0; i < s.label_table.size(); ++i) {
    out += platform::format_text("label %zu ", i);
    append_quoted(out, s.label_table[i].label_name);
    out += platform::format_text(" -> %04u\n", s.label_table[i].label_position);
  }
  return out;
}

}  // namespace tav::compiler
