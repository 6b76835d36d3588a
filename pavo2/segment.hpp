// The resident driver's memory: a 64 KiB segment, a file mapped shared by the driver and by every
// program that calls it. This header is the one description of its layout, used by the driver,
// by the player's driver link and by the tests.
//
//   0102h  "Pavo2System" and a zero byte while the driver is resident
//   0120h  change counter (32 bits): advanced after every change of the Z value or a key-on flag
//   0128h  time of the last change (64 bits, CLOCK_MONOTONIC nanoseconds)
//   0140h  the driver's own state, for `pavo2 status`: play state, volume, process id, the clock
//          time at which the song began (64 bits, CLOCK_MONOTONIC nanoseconds), key-on counts of
//          the eleven channels (32 bits each, channel 1 first) and the song's name
//   0200h  work area (work_base):
//            +10  Z value
//            +11  channel table address, low byte    +12  high byte
//            +13  channel record size
//            +14  AL, +15 AH, +16 BL, +17 BH returned by function 17
//   0400h  channel table: 11 records of 32 bytes; byte 17 of a record holds the key-on flag in
//          bit 7, flipped at every key-on of that channel
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pavo2 {

inline constexpr std::size_t segment_size = 0x10000;
inline constexpr std::uint16_t signature_offset = 0x0102;
inline constexpr char signature[12] = "Pavo2System";  // eleven letters and the zero byte
inline constexpr std::uint16_t change_counter_offset = 0x0120;
inline constexpr std::uint16_t last_change_offset = 0x0128;
inline constexpr std::uint16_t work_base = 0x0200;

namespace state_area {
inline constexpr std::uint16_t play_state = 0x0140;
inline constexpr std::uint16_t volume = 0x0141;
inline constexpr std::uint16_t pid = 0x0144;            // 32 bits
inline constexpr std::uint16_t song_start_ns = 0x0148;  // 64 bits; 0 before any song has begun
inline constexpr std::uint16_t keyon_counts = 0x0150;   // 11 x 32 bits
inline constexpr std::uint16_t song_name = 0x0180;      // zero-terminated, at most 63 bytes
inline constexpr std::size_t song_name_size = 64;
}  // namespace state_area

enum class play_state : std::uint8_t { stopped = 0, playing = 1, fading_out = 2, fading_in = 3 };
const char* play_state_name(play_state s);

namespace work {
inline constexpr std::uint16_t z_value = 10;
inline constexpr std::uint16_t channel_table_low = 11;
inline constexpr std::uint16_t channel_table_high = 12;
inline constexpr std::uint16_t record_size = 13;
inline constexpr std::uint16_t group_al = 14;
inline constexpr std::uint16_t group_ah = 15;
inline constexpr std::uint16_t group_bl = 16;
inline constexpr std::uint16_t group_bh = 17;
}  // namespace work

inline constexpr std::uint16_t channel_table = 0x0400;
inline constexpr std::uint8_t channel_record_size = 32;
inline constexpr int channel_count = 11;
inline constexpr std::uint16_t keyon_byte = 17;
inline constexpr std::uint8_t keyon_bit = 0x80;

// The records are kept in the player's panel order (FM 1-6, PCM, rhythm, SSG 1-3), so that the
// function-17 bytes below make the player's channel index formula the identity.
inline constexpr std::uint8_t groups_al = 6, groups_ah = 0, groups_bl = 1, groups_bh = 6;

// Channel number (1-6 FM, 7-9 SSG, 10 PCM, 11 rhythm) to record index; -1 when out of range.
constexpr int record_of_channel(int channel_number) {
  constexpr int map[12] = {-1, 0, 1, 2, 3, 4, 5, 8, 9, 10, 6, 7};
  return channel_number >= 1 && channel_number <= 11 ? map[channel_number] : -1;
}

// Byte access to a mapped segment. Every access is atomic (relaxed), because the driver's own
// thread changes bytes while callers in other processes read them.
class segment_view {
 public:
  explicit segment_view(std::uint8_t* base) : base_(base) {}

  std::uint8_t load(std::uint16_t offset) const {
    return std::atomic_ref<std::uint8_t>(base_[offset]).load(std::memory_order_relaxed);
  }
  void store(std::uint16_t offset, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(base_[offset]).store(value, std::memory_order_relaxed);
  }

  bool has_signature() const;
  std::uint8_t z() const { return load(work_base + work::z_value); }
  // Sets the Z value and tells the waiters.
  void set_z(std::uint8_t v);
  // Flips the key-on flag of a channel number (1-11) and tells the waiters.
  void flip_keyon(int channel_number);
  std::uint8_t keyon_flags(int channel_number) const;

  // The change counter, and the wake-up of whoever sleeps on it.
  std::uint32_t change_count() const;
  void note_change();
  std::uint64_t last_change_ns() const;
  // Sleeps until the counter differs from `seen` or timeout_ms passes. True when it changed.
  bool wait_change(std::uint32_t seen, int timeout_ms) const;
  // Wakes the sleepers without a change (they see none and sleep on).
  void wake_waiters() const;

  // The driver's own state.
  play_state state() const { return static_cast<play_state>(load(state_area::play_state)); }
  void set_state(play_state s) { store(state_area::play_state, static_cast<std::uint8_t>(s)); }
  std::uint32_t keyon_count(int channel_number) const;
  std::uint32_t pid() const { return word32(state_area::pid).load(std::memory_order_relaxed); }
  void set_pid(std::uint32_t pid) { word32(state_area::pid).store(pid, std::memory_order_relaxed); }
  std::string song_name() const;
  void set_song_name(const std::string& name);
  // When the loaded song's sample 0 was (or will be) played, on CLOCK_MONOTONIC: the time every
  // event of the song is due from.
  std::uint64_t song_start_ns() const;
  void set_song_start_ns(std::uint64_t ns);

  std::uint8_t* data() const { return base_; }

 private:
  std::atomic<std::uint32_t>& word32(std::uint16_t offset) const;
  std::atomic<std::uint32_t>& counter() const { return word32(change_counter_offset); }
  std::uint8_t* base_;
};

// Writes a fresh work area and channel table, then the signature last, so that a caller never
// finds the signature on a half-made segment.
void format_segment(segment_view seg);

// --- The driver's directory ------------------------------------------------------------------

// $PAVO2_DIR, else $XDG_RUNTIME_DIR/pavo2, else /tmp/pavo2-UID; made absolute (from the working
// directory) and without trailing slashes or "." components.
std::string driver_directory();
// The same name without trailing slashes and "/." components: "d//./" is "d".
std::string normalised_directory(std::string dir);
// Why the directory may not be used ("DIR: it is a symbolic link", not a directory, another
// owner, open to group or others, each followed by the way out), or nothing when it is fine. The
// directory itself is checked, whatever the spelling ("link/" is the link). A missing directory
// yields "missing".
std::optional<std::string> directory_problem(const std::string& dir);
inline const std::string missing_directory = "missing";
// The checked directory, opened (a descriptor the caller closes), or -1 with the problem as
// directory_problem says it; `missing` when there is no such directory.
int open_driver_directory(const std::string& dir, std::string& problem, bool& missing);

// --- Mapping the segment ---------------------------------------------------------------------

class mapped_segment {
 public:
  ~mapped_segment();
  mapped_segment(const mapped_segment&) = delete;
  mapped_segment& operator=(const mapped_segment&) = delete;

  segment_view view() const { return segment_view(base_); }

  struct open_result {
    std::unique_ptr<mapped_segment> segment;  // null when no driver can be used
    std::string reason;                       // why not
    bool refused = false;                     // the directory or file breaks the safety rules
    std::uint32_t stale_pid = 0;              // a segment left by a driver that did not leave: its process
  };
  // A caller's mapping of the resident driver's segment. No segment when the directory or file is
  // refused, there is no segment, or its driver is gone (nobody holds its lock).
  static open_result open_resident(const std::string& dir);

  // The driver's side: creates (or takes over a stale) segment in dir, holds its lock for as long
  // as this object lives, and formats it. Null, with the reason, when a live driver holds it or
  // the directory is refused. The directory is created with mode 0700 when missing.
  static std::unique_ptr<mapped_segment> create_resident(const std::string& dir, std::string& error);

  // The driver's side on the way out: clears the signature and removes the segment file.
  void retire();

 private:
  mapped_segment(int fd, std::uint8_t* base, std::string path) : fd_(fd), base_(base), path_(std::move(path)) {}
  int fd_;
  std::uint8_t* base_;
  std::string path_;
};

}  // namespace pavo2
