// Fuzz target: what a terminal may send, with the times it arrives, through the key decoder of
// each keyboard protocol. The input is a script: bytes fed at times, time passing, resets,
// protocol changes, and probes that feed a known key or answer and look at what was sensed.
//
// Two decoders run the same script, one fed each read whole and one fed it in pieces at the same
// moment: they must sense the same at every step. Then the held states must follow the terminal:
// without the kitty protocol ESC is held only within esc_hold_time of an ESC byte, and SHIFT only
// with ESC; a kitty release of ESC and both SHIFT keys lets go of both; an unfinished sequence is
// settled once its time is up; known keys and answers are sensed as such after anything.
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "fuzz/fuzz_input.hpp"
#include "platform/key_decoder.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tav::fuzz::key_decoder_checks {

using platform::key_decoder;
using platform::key_protocol;
using clk = key_decoder::clock;
using std::chrono::milliseconds;

// What a caller can sense of a decoder at a moment.
struct sensed {
  bool esc = false, shift = false, waiting = false, device_attributes = false;
  std::optional<int> kitty_flags;
  std::optional<platform::cursor_report> cursor;
  std::optional<clk::time_point> deadline;
  bool operator==(const sensed&) const = default;
};

inline sensed sense(const key_decoder& d, clk::time_point now) {
  return {d.esc_held(now), d.shift_held(now), d.key_waiting(), d.device_attributes_seen(),
          d.kitty_flags(), d.cursor_position(), d.next_deadline()};
}

// Steps of time, around the decoder's own timeouts.
constexpr milliseconds time_steps[16] = {
    milliseconds(0),   milliseconds(0),   milliseconds(1),   milliseconds(5),
    milliseconds(20),  milliseconds(39),  milliseconds(40),  milliseconds(41),
    milliseconds(100), milliseconds(250), milliseconds(499), milliseconds(500),
    milliseconds(501), milliseconds(800), milliseconds(1000), milliseconds(5000),
};

class script_run {
 public:
  explicit script_run(key_protocol p)
      : whole_(p), pieces_(p), protocol_(p), kitty_ever_(p == key_protocol::kitty) {}

  // Both decoders get the bytes at `now_`: one whole, one in pieces of 1-4 bytes.
  void feed(std::string_view bytes, unsigned split_seed) {
    split_seed *= 0x9E3779B9u;
    whole_.feed(bytes, now_);
    if (bytes.empty()) pieces_.feed(bytes, now_);  // a read of nothing still lets time pass
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t n = 1 + (split_seed >> (2 * (i % 8)) & 3);
      pieces_.feed(bytes.substr(i, n), now_);
      i += n;
    }
    for (const char c : bytes)
      if (c == '\x1b') last_esc_byte_ = now_;
  }
  void tick() {
    whole_.tick(now_);
    pieces_.tick(now_);
  }
  void reset() {
    whole_.reset();
    pieces_.reset();
  }
  void set_protocol(key_protocol p) {
    whole_.set_protocol(p);
    pieces_.set_protocol(p);
    protocol_ = p;
    kitty_ever_ = kitty_ever_ || p == key_protocol::kitty;
  }
  void pass(milliseconds d) { now_ += d; }
  // Past every deadline: whatever was unfinished is settled.
  void settle() {
    pass(platform::lone_esc_timeout + milliseconds(1));
    tick();
  }

  // The rules that hold after every step.
  std::string fault() const {
    const sensed a = sense(whole_, now_);
    if (!(a == sense(pieces_, now_))) return "the decoder fed in pieces senses something else than the one fed whole";
    if (a.deadline && *a.deadline <= now_) return "a sequence is left unfinished past its time";
    if (!kitty_ever_) {
      if (a.esc && (!last_esc_byte_ || now_ - *last_esc_byte_ >= platform::esc_hold_time))
        return "ESC held without an ESC byte within the hold time";
      if (a.shift && !a.esc) return "SHIFT held without ESC and without the kitty protocol";
    }
    return {};
  }

  // Probes: a known input after whatever came before, sensed as it must be.
  std::string probe(unsigned which) {
    settle();
    switch (which) {
      case 0: {  // a plain key, after a reset
        reset();
        if (whole_.key_waiting()) return "a key waiting right after a reset";
        feed("a", 0);
        if (!whole_.key_waiting()) return "the key 'a' was not sensed";
        return {};
      }
      case 1: {  // the answers to the start-up queries, never keys
        reset();
        feed("\x1b[7;9R\x1b[?13u\x1b[?62;22c", 0x55);
        if (whole_.cursor_position() != platform::cursor_report{7, 9}) return "the cursor report was not sensed";
        if (whole_.kitty_flags() != 13) return "the kitty flags answer was not sensed";
        if (!whole_.device_attributes_seen()) return "the device attributes were not sensed";
        if (whole_.key_waiting()) return "an answer counted as a key";
        return {};
      }
      case 2: {  // a lone ESC: once its timeout is past, ESC is held and a key waits
        feed("\x1b", 0);
        pass(platform::lone_esc_timeout);
        tick();
        if (!whole_.esc_held(now_) || !whole_.key_waiting()) return "a lone ESC was not sensed as ESC";
        return {};
      }
      case 3: {  // Shift+Esc as every protocol's terminal sends it
        feed(protocol_ == key_protocol::modify_other_keys ? "\x1b[27;2;27~" : "\x1b[27;2u", 0xAA);
        if (!whole_.esc_held(now_) || !whole_.shift_held(now_)) return "Shift+Esc was not sensed";
        return {};
      }
      default: {  // kitty: ESC and both SHIFT keys released let go of both
        if (protocol_ != key_protocol::kitty) return {};
        feed("\x1b[27;1:3u\x1b[57441;1:3u\x1b[57447;1:3u", 0x1B);
        // A lone ESC counts as a press for esc_hold_time in every protocol: wait that out (the
        // release's own ESC bytes start sequences, not presses).
        pass(platform::esc_hold_time);
        if (whole_.esc_held(now_) || whole_.shift_held(now_)) return "ESC or SHIFT held after their release";
        return {};
      }
    }
  }

 private:
  key_decoder whole_, pieces_;
  key_protocol protocol_;
  bool kitty_ever_;
  clk::time_point now_ = clk::time_point{} + std::chrono::hours(1);
  std::optional<clk::time_point> last_esc_byte_;
};

inline key_protocol protocol_of(std::uint8_t b) { return static_cast<key_protocol>(b % 3); }

inline std::string check(std::span<const std::uint8_t> bytes) {
  input_reader in(bytes);
  const key_protocol first = protocol_of(in.byte());
  script_run run(first);
  for (std::size_t step = 0; !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    const std::uint8_t arg = in.byte();
    std::string fault;
    switch (op >> 5) {
      case 0: case 1: case 2: case 3:  // bytes: 1-32 of them, after a step of time
        run.pass(time_steps[arg & 15]);
        run.feed(in.take((op & 31) + 1u), arg);
        break;
      case 4: run.pass(time_steps[arg & 15]); run.tick(); break;
      case 5: run.reset(); break;
      case 6: run.set_protocol(protocol_of(arg)); break;
      default: fault = run.probe(arg % 5); break;
    }
    if (fault.empty()) fault = run.fault();
    if (!fault.empty()) return "step " + std::to_string(step) + ": " + fault;
  }
  return {};
}

}  // namespace tav::fuzz::key_decoder_checks

#ifndef TAV_FUZZ_CHECKS_ONLY
TAV_FUZZ_ENTRY("key_decoder_fuzzer", tav::fuzz::key_decoder_checks::check)
#endif
