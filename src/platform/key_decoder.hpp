// The terminal's input turned into the keyboard the program polls: is ESC held, is SHIFT held,
// is a key waiting. Pure logic: the caller reads the terminal, feeds the bytes in as they arrive
// together with the time they arrived, and calls tick() when next_deadline() comes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tav::platform {

// How the terminal was asked to report keys at start-up.
enum class key_protocol {
  plain,              // legacy bytes: ESC is a lone 1Bh, other keys are text or escape sequences
  modify_other_keys,  // level 2: modified keys also as CSI 27;modifiers;code~ (or CSI code;mods u)
  kitty,              // flags 1|2|8 pushed: every key as CSI ... u/~/letter with press, repeat, release
};

// An ESC byte that no other byte follows within this time is the ESC key itself, and so is one
// that another ESC follows; with any other following byte it starts an escape sequence. Long enough for a sequence split across two reads to join up
// again, shorter than the gap between two keys that a person types one after the other.
inline constexpr std::chrono::milliseconds lone_esc_timeout{40};

// Where no release is ever reported, an ESC press counts as held until this long has passed
// without a further ESC: about the usual delay before key repeat starts, so that a key held down
// stays held through its repeats and a tap long ago does not count.
inline constexpr std::chrono::milliseconds esc_hold_time{500};

// The characters that make the terminal raise a signal (VINTR, VQUIT, VSUSP of the modes found,
// while their ISIG is on); 0 for none. Sent as a plain byte, such a key never reaches the program:
// the terminal's line discipline raises the signal. A keyboard protocol sends it as a sequence,
// which the terminal passes on as it is, so the decoder picks the keys out of those.
struct signal_chars {
  std::uint8_t interrupt = 0, quit = 0, suspend = 0;
};

// The signal keys pressed (or repeated) since they were last taken.
struct signal_keys {
  bool interrupt = false, quit = false, suspend = false;
  bool any() const { return interrupt || quit || suspend; }
  friend bool operator==(const signal_keys&, const signal_keys&) = default;
};

// The answer to a cursor position request (CSI 6n), 1-based.
struct cursor_report {
  int row = 1;
  int column = 1;
  friend bool operator==(const cursor_report&, const cursor_report&) = default;
};

class key_decoder {
 public:
  using clock = std::chrono::steady_clock;

  explicit key_decoder(key_protocol p) : protocol_(p) {}
  // Once the terminal's answers show what it speaks; held states already sensed stay.
  void set_protocol(key_protocol p) { protocol_ = p; }
  // The keys that stand for the signal characters; none until this is called.
  void set_signal_chars(signal_chars c) { signal_chars_ = c; }

  // Bytes as read, split anywhere. A sequence left unfinished by an earlier call whose time is up
  // by `now` is settled first.
  void feed(std::string_view bytes, clock::time_point now);
  // Time passes: an ESC or a sequence left unfinished past lone_esc_timeout is settled.
  void tick(clock::time_point now);
  // When tick() is next needed; nothing while no sequence is unfinished.
  std::optional<clock::time_point> next_deadline() const;

  bool esc_held(clock::time_point now) const;
  bool shift_held(clock::time_point now) const;
  // A key press has arrived since the last reset(). A key whose first byte came before the reset
  // stays discarded even when its last byte comes after it.
  bool key_waiting() const { return waiting_; }
  // Empties the buffer; held states stay.
  void reset();
  // The signal keys that came as sequences since the last call, and forgets them. They are no
  // keys in the buffer, as the line discipline takes a signal character out of the input.
  signal_keys take_signal_keys() { return std::exchange(signals_, {}); }

  // Answers to the queries made at start-up. They are never keys.
  std::optional<int> kitty_flags() const { return kitty_flags_; }          // CSI ? flags u
  bool device_attributes_seen() const { return device_attributes_; }       // CSI ? ... c
  std::optional<cursor_report> cursor_position() const { return cursor_; } // CSI row;col R

 private:
  enum class state : std::uint8_t { ground, escape, csi, ss3 };
  static constexpr std::size_t max_parameter_bytes = 64;

  void step(std::uint8_t b, clock::time_point now);
  void ground_byte(std::uint8_t b, clock::time_point now);
  void escape_byte(std::uint8_t b, clock::time_point now);
  void csi_byte(std::uint8_t b, clock::time_point now);
  void settle();
  void dispatch_csi(char final_byte);
  void key_event(int code, int modifiers, int event, bool modify_other_keys_form);
  void legacy_esc_press(clock::time_point t, bool shifted);
  bool signal_key_event(int code, int modifiers);
  void note_key(bool before_reset) {
    if (!before_reset) waiting_ = true;
  }

  key_protocol protocol_;

  // The sequence being read.
  state state_ = state::ground;
  clock::time_point esc_time_{};  // the latest ESC byte; the sequence's timeout runs from it
  bool before_reset_ = false;     // the latest ESC came before the last reset()
  std::array<char, max_parameter_bytes> params_{};
  std::size_t params_len_ = 0;
  bool garbled_ = false;  // too long or malformed: dropped when it ends
  bool intermediates_ = false;
  int utf8_left_ = 0;  // continuation bytes still owed to a character already counted

  bool waiting_ = false;

  // kitty: the true state, from presses and releases.
  bool esc_down_ = false;
  bool left_shift_ = false;
  bool right_shift_ = false;
  bool shift_in_modifiers_ = false;  // the last key event said SHIFT was down
  // Elsewhere: the last ESC press, and the last one made with SHIFT.
  std::optional<clock::time_point> last_esc_;
  std::optional<clock::time_point> last_shift_esc_;

  signal_chars signal_chars_;
  signal_keys signals_;

  std::optional<int> kitty_flags_;
  bool device_attributes_ = false;
  std::optional<cursor_report> cursor_;
};

}  // namespace tav::platform
