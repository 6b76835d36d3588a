#include "support/terminal_emulator.hpp"

#include "platform/glyphs.hpp"
#include "platform/sjis.hpp"

namespace tav::testing {

namespace {

// Hangul syllables: drawn two cells wide by libvterm, and used by no test as text.
constexpr char32_t first_wide_stand_in = 0xAC00;

}  // namespace

terminal_emulator::terminal_emulator(int rows, int columns, bool ambiguous_wide)
    : rows_(rows), columns_(columns), ambiguous_wide_(ambiguous_wide) {
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<terminal_emulator*>(user)->cursor_visible = val->boolean != 0;
    return 1;
  };
  callbacks_.sb_pushline = [](int, const VTermScreenCell*, void* user) {
    ++static_cast<terminal_emulator*>(user)->scrolled;
    return 1;
  };
  vterm_screen_set_callbacks(screen_, &callbacks_, this);
  vterm_screen_reset(screen_, 1);
}

terminal_emulator::~terminal_emulator() { vterm_free(vt_); }

void terminal_emulator::feed(std::string_view bytes) {
  if (!ambiguous_wide_) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    return;
  }
  // Every glyph of uncertain width becomes one that libvterm draws two cells wide.
  std::string mapped;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > bytes.size()) len = bytes.size() - i;
    char32_t c = len == 1 ? char32_t{b} : (char32_t{b} & (0x3Fu >> (len - 1)));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    if (c >= 0x80 && platform::width_of(c) == platform::width_kind::uncertain) {
      auto [it, added] = stand_in_.emplace(c, first_wide_stand_in + static_cast<char32_t>(stand_in_.size()));
      if (added) sent_for_[it->second] = c;
      platform::append_utf8(mapped, it->second);
    } else {
      mapped.append(bytes.substr(i, len));
    }
    i += len;
  }
  vterm_input_write(vt_, mapped.data(), mapped.size());
}

void terminal_emulator::resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vt_, rows, columns);
  scrolled = 0;
}

VTermScreenCell terminal_emulator::cell(int y, int x) const {
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
  return c;
}

char32_t terminal_emulator::ch(int y, int x) const {
  const std::uint32_t c = cell(y, x).chars[0];
  if (c == continuation) return continuation;
  if (c == 0) return U' ';
  if (const auto it = sent_for_.find(c); it != sent_for_.end()) return it->second;
  return static_cast<char32_t>(c);
}

std::string terminal_emulator::row_text(int y) const {
  std::string s;
  for (int x = 0; x < columns_; ++x) {
    const char32_t c = ch(y, x);
    if (c != continuation) platform::append_utf8(s, c);
  }
  return s;
}

std::pair<int, int> terminal_emulator::cursor() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return {p.col, p.row};
}

int palette_index(int console_index) {
  static const int table[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return table[console_index & 7] + (console_index & 8);
}

bool has_index(const VTermColor& c, int index) { return VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx == index; }

}  // namespace tav::testing
