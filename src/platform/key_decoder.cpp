#include "platform/key_decoder.hpp"

#include <algorithm>
#include <iterator>

namespace tav::platform {

namespace {

constexpr std::uint8_t esc_byte = 0x1B;
constexpr int escape_code = 27;
constexpr int left_shift_code = 57441;
constexpr int right_shift_code = 57447;
constexpr int release_event = 3;
constexpr int shift_bit = 1;
constexpr int ctrl_bit = 4;
constexpr int caps_lock_bit = 64;
constexpr int num_lock_bit = 128;
constexpr int value_cap = 9'999'999;  // numbers saturate here instead of overflowing

// Keys that only change the modifier state: SHIFT, CTRL, ALT, SUPER, HYPER, META (left and
// right), ISO level 3 and 5 shift, and the two locks that have bits of their own in the modifiers.
// Pressing them alone puts nothing in the keyboard buffer.
constexpr bool is_modifier_key(int code) {
  return (code >= 57441 && code <= 57454) || code == 57358 || code == 57360;
}

// Continuation bytes that follow a UTF-8 lead byte.
constexpr int utf8_continuations(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF4) return 3;
  return 0;
}

// The numbers of a CSI sequence: fields separated by ';', sub-fields by ':'. Only the first three
// of each are kept; -1 marks one that is absent.
struct csi_fields {
  std::array<std::array<int, 3>, 3> value{};
  int count = 0;
  bool has_subfields = false;

  int get(std::size_t field, std::size_t sub, int otherwise) const {
    const int v = value[field][sub];
    return v < 0 ? otherwise : v;
  }
};

csi_fields parse_fields(std::string_view p) {
  csi_fields f;
  for (auto& field : f.value) field.fill(-1);
  if (p.empty()) return f;
  f.count = 1;
  std::size_t field = 0, sub = 0;
  for (const char c : p) {
    if (c == ';') {
      ++field;
      sub = 0;
      ++f.count;
    } else if (c == ':') {
      ++sub;
      f.has_subfields = true;
    } else if (c >= '0' && c <= '9' && field < 3 && sub < 3) {
      int& v = f.value[field][sub];
      v = std::min((v < 0 ? 0 : v) * 10 + (c - '0'), value_cap);
    }
  }
  return f;
}

// Whether a key event is the key that types the signal character `c`: a control character is
// CTRL with its key (^C is CTRL with C, ^Z CTRL with Z), DEL the Backspace key alone. SHIFT and
// the locks may be down too (as they may for the byte); any other modifier makes it another key.
// A letter may come in either case: kitty reports the key's own code, modifyOtherKeys the shifted
// one.
bool types_character(int code, int modifiers, std::uint8_t c) {
  if (c == 0) return false;  // the character is switched off
  const int others = (modifiers - 1) & ~(shift_bit | caps_lock_bit | num_lock_bit);
  if (c == 0x7F) return code == 0x7F && others == 0;
  if (c >= 0x20 || others != ctrl_bit) return false;
  if (code >= 'A' && code <= 'Z') code += 'a' - 'A';
  return code == (c <= 0x1A ? c + 0x60 : c + 0x40);
}

}  // namespace

void key_decoder::feed(std::string_view bytes, clock::time_point now) {
  tick(now);
  for (const char c : bytes) step(static_cast<std::uint8_t>(c), now);
}

void key_decoder::tick(clock::time_point now) {
  if (state_ != state::ground && now >= esc_time_ + lone_esc_timeout) settle();
}

std::optional<key_decoder::clock::time_point> key_decoder::next_deadline() const {
  if (state_ == state::ground) return std::nullopt;
  return esc_time_ + lone_esc_timeout;
}

bool key_decoder::esc_held(clock::time_point now) const {
  return esc_down_ || (last_esc_ && now - *last_esc_ < esc_hold_time);
}

bool key_decoder::shift_held(clock::time_point now) const {
  return left_shift_ || right_shift_ || shift_in_modifiers_ ||
         (last_shift_esc_ && now - *last_shift_esc_ < esc_hold_time);
}

void key_decoder::reset() {
  waiting_ = false;
  if (state_ != state::ground) before_reset_ = true;
}

void key_decoder::step(std::uint8_t b, clock::time_point now) {
  switch (state_) {
    case state::ground: ground_byte(b, now); return;
    case state::escape: escape_byte(b, now); return;
    case state::csi: csi_byte(b, now); return;
    case state::ss3:
      if (b >= 0x20 && b <= 0x7E) {
        state_ = state::ground;
        note_key(before_reset_);
      } else {
        settle();
        ground_byte(b, now);
      }
      return;
  }
}

void key_decoder::ground_byte(std::uint8_t b, clock::time_point now) {
  if (utf8_left_ > 0 && (b & 0xC0) == 0x80) {
    --utf8_left_;  // the rest of a character already counted
    return;
  }
  utf8_left_ = 0;
  if (b == esc_byte) {
    state_ = state::escape;
    esc_time_ = now;
    before_reset_ = false;
    return;
  }
  waiting_ = true;
  utf8_left_ = utf8_continuations(b);
}

void key_decoder::escape_byte(std::uint8_t b, clock::time_point now) {
  if (b == esc_byte) {
    // ESC ESC: the older one is the ESC key. The newer may start a sequence of its own: a repeat,
    // another key, or a terminal's late answer that came right behind the press (an ALT+key sent
    // as ESC before a sequence counts as ESC too).
    legacy_esc_press(esc_time_, false);
    note_key(before_reset_);
    esc_time_ = now;
    before_reset_ = false;
    return;
  }
  if (b == '[') {
    state_ = state::csi;
    params_len_ = 0;
    garbled_ = intermediates_ = false;
    return;
  }
  if (b == 'O') {
    state_ = state::ss3;
    return;
  }
  // ALT+key: one key, whatever bytes its character takes.
  state_ = state::ground;
  note_key(before_reset_);
  utf8_left_ = utf8_continuations(b);
}

void key_decoder::csi_byte(std::uint8_t b, clock::time_point now) {
  if (b >= 0x30 && b <= 0x3F) {  // parameter bytes
    if (intermediates_ || params_len_ == params_.size())
      garbled_ = true;
    else
      params_[params_len_++] = static_cast<char>(b);
  } else if (b >= 0x20 && b <= 0x2F) {
    intermediates_ = true;
  } else if (b >= 0x40 && b <= 0x7E) {
    state_ = state::ground;
    dispatch_csi(static_cast<char>(b));
  } else {
    // A byte that cannot be part of the sequence cuts it short; it starts afresh.
    settle();
    ground_byte(b, now);
  }
}

// An ESC or a sequence that will not be finished now. ESC bytes that nothing followed are ESC
// presses. Bytes that did follow an ESC in time make the rest of some key that the terminal sent
// (an ALT+key, a sequence cut short): a key, but not ESC. Garbage is dropped.
void key_decoder::settle() {
  if (state_ == state::escape) {
    legacy_esc_press(esc_time_, false);
    note_key(before_reset_);
  } else if (!(state_ == state::csi && garbled_)) {
    note_key(before_reset_);
  }
  state_ = state::ground;
}

void key_decoder::dispatch_csi(char final_byte) {
  const std::string_view p(params_.data(), params_len_);
  const char marker = (!p.empty() && p.front() >= 0x3C) ? p.front() : '\0';
  if (marker != '\0') {
    // Only the terminal's answers carry a private marker; no key does.
    if (marker == '?' && final_byte == 'u' && !garbled_)
      kitty_flags_ = parse_fields(p.substr(1)).get(0, 0, 0);
    else if (marker == '?' && final_byte == 'c')
      device_attributes_ = true;
    return;
  }
  if (garbled_ || intermediates_) return;

  const csi_fields f = parse_fields(p);
  // CSI row;col R is the cursor report, even where a legacy terminal means a modified F3 by
  // CSI 1;modifiers R: that key then goes uncounted, while a report never counts as a key.
  if (final_byte == 'R' && f.count == 2 && !f.has_subfields) {
    cursor_ = cursor_report{std::max(f.get(0, 0, 1), 1), std::max(f.get(1, 0, 1), 1)};
    return;
  }
  const int modifiers = std::max(f.get(1, 0, 1), 1);
  if (final_byte == '~' && f.get(0, 0, -1) == 27 && f.count >= 3) {
    key_event(f.get(2, 0, -1), modifiers, 1, true);  // CSI 27;modifiers;code~
    return;
  }
  // CSI code;modifiers:event u, or a functional key CSI number;modifiers:event ~ or letter, whose
  // number is not a key code.
  const int code = final_byte == 'u' ? f.get(0, 0, -1) : -1;
  key_event(code, modifiers, f.get(1, 1, 1), false);
}

void key_decoder::key_event(int code, int modifiers, int event, bool modify_other_keys_form) {
  const bool release = event == release_event;
  if (!release && signal_key_event(code, modifiers)) return;
  const bool shifted = ((modifiers - 1) & shift_bit) != 0;
  if (protocol_ == key_protocol::kitty && !modify_other_keys_form) {
    if (code == left_shift_code || code == right_shift_code) {
      (code == left_shift_code ? left_shift_ : right_shift_) = !release;
      if (release) shift_in_modifiers_ = false;
    } else {
      // Every other event tells the modifiers down at that moment, even after a shift press or
      // release went unseen.
      shift_in_modifiers_ = shifted;
      if (!shifted) left_shift_ = right_shift_ = false;
    }
    if (code == escape_code) esc_down_ = !release;
  } else if (code == escape_code && !release) {
    legacy_esc_press(esc_time_, shifted);
  }
  if (!release && !is_modifier_key(code)) note_key(before_reset_);
}

bool key_decoder::signal_key_event(int code, int modifiers) {
  bool* const keys[] = {&signals_.interrupt, &signals_.quit, &signals_.suspend};
  const std::uint8_t chars[] = {signal_chars_.interrupt, signal_chars_.quit, signal_chars_.suspend};
  for (std::size_t i = 0; i < std::size(chars); ++i) {
    if (types_character(code, modifiers, chars[i])) {
      *keys[i] = true;
      return true;
    }
  }
  return false;
}

void key_decoder::legacy_esc_press(clock::time_point t, bool shifted) {
  if (!last_esc_ || *last_esc_ < t) last_esc_ = t;
  if (shifted && (!last_shift_esc_ || *last_shift_esc_ < t)) last_shift_esc_ = t;
}

}  // namespace tav::platform
