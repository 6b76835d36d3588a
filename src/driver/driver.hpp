// The link to the resident music driver: finding it, and its functions, all reached through one
// register call that stands for the driver's software interrupt.
#pragma once

#include "pavo2/registers.hpp"
#include "platform/text_output.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace tav::driver {

using registers = pavo2::registers;
namespace fn = pavo2::fn;

// What the program can reach of the driver: the bytes of its segment (the segment that its
// interrupt vector points into), and the interrupt itself.
class driver_port {
 public:
  virtual ~driver_port() = default;
  // Copies bytes from the driver's segment; false when there is no segment to read.
  virtual bool read_vector_segment(std::uint16_t offset, std::span<std::uint8_t> out) = 0;
  virtual registers call(const registers& in) = 0;
  // The driver's key-on counts of channel numbers 1-11 (out[0] is channel 1), each read whole, so
  // that a count caught in the middle of an increase is never half old and half new; false when
  // they cannot be read. This one reads the segment's bytes again until two reads agree.
  virtual bool read_keyon_counts(std::span<std::uint32_t, 11> out);
  // What the driver has changed so far, as a value that differs after every change (of the Z
  // value, a key-on flag, or the driver itself), and a sleep until it differs from `seen` (true)
  // or timeout_ms passes (false; never, when it is negative). The port's own stand-in sleeps
  // until the time is up or wake_waiters is called.
  virtual std::uint64_t change_count() { return 0; }
  virtual bool wait_change(std::uint64_t seen, int timeout_ms);
  // Ends every wait_change in progress early.
  virtual void wake_waiters();

 private:
  std::mutex wait_mutex_;
  std::condition_variable waiters_;
  std::uint64_t wakes_ = 0;
};

// A driver that has gone and that no driver has followed in the same directory: the program
// ends as a start without a driver ends.
struct driver_lost {};

// A thread that wakes `notify` whenever the driver's Z value or a key-on flag changes, or the
// driver itself goes or is followed, so that a waiting pass can sleep until then. It sleeps until
// the driver changes, with no periodic wake-up. The count it starts from is the one when it is
// made, so that a change between then and its thread's start is not missed.
class change_watcher {
 public:
  change_watcher(driver_port& port, std::function<void()> notify);
  ~change_watcher();
  change_watcher(const change_watcher&) = delete;
  change_watcher& operator=(const change_watcher&) = delete;

 private:
  driver_port& port_;
  std::uint64_t seen_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// What detect_driver learns, kept for the driver operations.
struct driver_link {
  driver_port* port = nullptr;
  std::uint16_t work_base = 0;
  std::uint16_t channel_table = 0;
  std::uint8_t channel_record_size = 0;
  std::uint8_t group_al = 0, group_bl = 0, group_bh = 0;
};

inline constexpr char not_found_message[] = "PAVO2 not found!";

// True when the signature is found; the link is then filled in. False when the driver is not
// resident (the caller prints not_found_message and ends).
bool probe_driver(driver_link& link);
// probe_driver, ending the program with "PAVO2 not found!" and exit code 1 on a mismatch.
void detect_driver(driver_link& link, platform::text_output& out);

void drv_start(driver_link& link);
void drv_fout(driver_link& link);
void drv_stop(driver_link& link);
void drv_fin(driver_link& link);
std::uint8_t drv_get_z(driver_link& link);
std::uint16_t drv_get_work_base(driver_link& link);
std::uint8_t drv_peek(driver_link& link, std::uint16_t address);
void drv_poke(driver_link& link, std::uint16_t address, std::uint8_t value);
registers drv_get_channel_groups(driver_link& link);
void drv_set_z(driver_link& link, std::uint8_t value);
// One fresh Z read, compared with the low byte of v: mode 1 Z >= v, mode 2 Z <= v, else Z = v.
bool z_reached(driver_link& link, std::uint16_t v, std::uint8_t z_compare_mode);
// The status byte of panel channel index i (0-10); bit 7 is the key-on flag.
std::uint8_t drv_channel_status(driver_link& link, unsigned i);
// The record number that drv_channel_status reads for panel channel index i.
std::uint16_t channel_record_index(const driver_link& link, unsigned i);

struct connection {
  std::unique_ptr<driver_port> port;  // null when the driver is not resident or is refused
  std::string reason;                 // why there is no port
  bool refused = false;               // its directory or segment breaks the safety rules
};
// How long a port waits for a driver to follow one that has gone.
inline constexpr int follow_ms = 2000;
// The resident driver of this machine, reached through its shared segment. The port notices
// when the driver goes: its signature cleared (a driver leaving), its connection hung up (its
// process ended, however it ended), or the lock of its segment file let go (looked at before a
// call, at most every 250 ms). It then follows a driver that becomes resident in the same
// directory within follow_ms; when none does, its calls throw driver_lost.
connection connect_resident_driver();

}  // namespace tav::driver
