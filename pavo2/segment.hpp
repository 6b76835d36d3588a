// The resident driver's memory: a 64 KiB segment shared by the driver and every program that
// calls it. This header is the one description of its layout, used by the driver, by the
// player's driver link and by the tests.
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
//
// The memory is a memory file of the driver's (memfd), sealed at its size so that nobody can cut
// it short under a mapping; the driver hands it to each caller over its control socket (function
// 30h). The file `segment` in the driver's directory (mode 0600, 64 KiB) is how callers find the
// driver: a live driver holds a lock on it, and it holds a copy of the signature and of the
// driver's process id at their offsets, so that a driver that ended without leaving can be named.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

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
  // Sleeps until the counter differs from `seen` or timeout_ms passes (never, when it is
  // negative). True when it changed.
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

// --- The segment's memory --------------------------------------------------------------------

class segment_memory {
 public:
  ~segment_memory();
  segment_memory(const segment_memory&) = delete;
  segment_memory& operator=(const segment_memory&) = delete;

  // The driver's: a fresh memory file of segment_size, sealed against shrinking, growing and
  // further seals, mapped and formatted (signature last).
  static std::unique_ptr<segment_memory> create(std::string& error);
  // A caller's: the memory that came from the driver, mapped only when it is a memory file of
  // exactly segment_size that can neither shrink nor grow. Takes the descriptor (closes it).
  static std::unique_ptr<segment_memory> adopt(int fd, std::string& error);

  segment_view view() const { return segment_view(base_); }
  int fd() const { return fd_; }

 private:
  segment_memory(int fd, std::uint8_t* base) : fd_(fd), base_(base) {}
  int fd_;
  std::uint8_t* base_;
};

// --- The segment file --------------------------------------------------------------------------

inline constexpr char segment_file_name[] = "segment";

// What a caller finds in the driver's directory before it asks the driver for the memory.
struct segment_file {
  int dir_fd = -1;   // the checked directory
  int file_fd = -1;  // the segment file, read-only
  std::string reason;           // why there is no driver to ask
  bool refused = false;         // the directory or file breaks the safety rules
  std::uint32_t stale_pid = 0;  // its lock is free: the process of the driver that left it
};
// Opens and checks the directory and its segment file; the descriptors are -1 (closed) when there
// is no live driver to ask.
segment_file find_segment_file(const std::string& dir);

// True while a driver holds the lock of the segment file open at fd (tested, not taken).
bool segment_lock_held(int fd);
// The process id that the segment file open at fd names (0 when unreadable).
std::uint32_t segment_file_pid(int fd);

// The driver's side: its memory and its file, held for as long as the object lives.
class driver_segment {
 public:
  ~driver_segment();
  driver_segment(const driver_segment&) = delete;
  driver_segment& operator=(const driver_segment&) = delete;

  // Makes the driver resident in dir (creating the directory with mode 0700 when missing): a new
  // memory, and a new segment file, locked and written, that takes the place of a stale one.
  // Null, with the reason, when a live driver is there or the directory is refused.
  static std::unique_ptr<driver_segment> create(const std::string& dir, std::string& error);

  segment_view view() const { return memory_->view(); }
  int memory_fd() const { return memory_->fd(); }
  int dir_fd() const { return dir_fd_; }
  int file_fd() const { return file_fd_; }
  const std::string& dir() const { return dir_; }

  // After something was done to the segment file: a file cut short or grown is given its size and
  // its copy of the signature and process id again, a changed mode 0600 again. False when the
  // file is no longer the directory's `segment` (removed, renamed, or another put in its place);
  // `what` says what happened (empty when nothing had to be done).
  bool look_after_file(std::string& what);
  // True while the directory's `segment` is the file this driver made (the same inode).
  bool file_is_ours() const;

  // On the way out: clears the signature, wakes the waiters and removes the segment file if it is
  // still this driver's. The file's lock is held until the object goes.
  void retire();
  // Lets go of the file's lock and leaves the file, as a driver killed with SIGKILL does (tests).
  void abandon();

 private:
  driver_segment(std::unique_ptr<segment_memory> memory, int dir_fd, int file_fd, std::string dir)
      : memory_(std::move(memory)), dir_fd_(dir_fd), file_fd_(file_fd), dir_(std::move(dir)) {}
  std::unique_ptr<segment_memory> memory_;
  int dir_fd_, file_fd_;
  std::string dir_;
};

}  // namespace pavo2
