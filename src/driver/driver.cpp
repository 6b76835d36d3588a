#include "driver/driver.hpp"

#include "pavo2/segment.hpp"
#include "platform/exit.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <pthread.h>

namespace tav::driver {

namespace {

registers call(driver_link& link, std::uint8_t ah) {
  registers r;
  r.ah = ah;
  return link.port->call(r);
}

std::uint16_t work_address(const driver_link& link, std::uint16_t offset) {
  return static_cast<std::uint16_t>(link.work_base + offset);
}

}  // namespace

bool driver_port::read_keyon_counts(std::span<std::uint32_t, 11> out) {
  static_assert(pavo2::channel_count == 11);
  std::array<std::uint8_t, 4 * pavo2::channel_count> first{}, second{};
  if (!read_vector_segment(pavo2::state_area::keyon_counts, first)) return false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!read_vector_segment(pavo2::state_area::keyon_counts, second)) return false;
    if (first == second) {
      std::memcpy(out.data(), second.data(), second.size());  // the driver's own byte order
      return true;
    }
    first = second;
  }
  return false;
}

bool driver_port::wait_change(std::uint64_t, int timeout_ms) {
  std::unique_lock lock(wait_mutex_);
  const std::uint64_t wakes = wakes_;
  const auto woken = [&] { return wakes_ != wakes; };
  if (timeout_ms < 0)
    waiters_.wait(lock, woken);
  else
    waiters_.wait_for(lock, std::chrono::milliseconds(timeout_ms), woken);
  return false;
}

void driver_port::wake_waiters() {
  {
    std::lock_guard lock(wait_mutex_);
    ++wakes_;
  }
  waiters_.notify_all();
}

change_watcher::change_watcher(driver_port& port, std::function<void()> notify)
    : port_(port), seen_(port.change_count()), thread_([this, notify = std::move(notify)] {
        ::pthread_setname_np(::pthread_self(), "tav98-watch");
        while (!stop_.load()) {
          if (port_.wait_change(seen_, -1)) {
            seen_ = port_.change_count();
            notify();
          }
        }
        stopped_ = true;
      }) {}

change_watcher::~change_watcher() {
  stop_ = true;
  // A wake-up may come just before the thread goes to sleep again: wake until it has gone.
  while (!stopped_) {
    port_.wake_waiters();
    std::this_thread::yield();
  }
  thread_.join();
}

bool probe_driver(driver_link& link) {
  std::array<std::uint8_t, 12> bytes{};
  if (link.port == nullptr || !link.port->read_vector_segment(pavo2::signature_offset, bytes)) return false;
  // Compared as a zero-terminated string, so the twelfth byte must be zero.
  if (std::memcmp(bytes.data(), pavo2::signature, sizeof pavo2::signature) != 0) return false;
  link.work_base = drv_get_work_base(link);
  link.channel_table =
      static_cast<std::uint16_t>(drv_peek(link, work_address(link, pavo2::work::channel_table_low)) +
                                 256 * drv_peek(link, work_address(link, pavo2::work::channel_table_high)));
  link.channel_record_size = drv_peek(link, work_address(link, pavo2::work::record_size));
  const registers g = drv_get_channel_groups(link);
  link.group_al = g.al;
  link.group_bl = g.bl;
  link.group_bh = g.bh;
  return true;
}

void detect_driver(driver_link& link, platform::text_output& out) {
  if (probe_driver(link)) return;
  platform::print(out, "%s\n", not_found_message);
  platform::end_program(1);
}

void drv_start(driver_link& link) { call(link, fn::start); }
void drv_fout(driver_link& link) { call(link, fn::fade_out); }
void drv_stop(driver_link& link) { call(link, fn::stop); }
void drv_fin(driver_link& link) { call(link, fn::fade_in); }
std::uint8_t drv_get_z(driver_link& link) { return call(link, fn::get_z).al; }
std::uint16_t drv_get_work_base(driver_link& link) { return call(link, fn::get_work_base).si; }
registers drv_get_channel_groups(driver_link& link) { return call(link, fn::get_channel_groups); }

std::uint8_t drv_peek(driver_link& link, std::uint16_t address) {
  registers r;
  r.ah = fn::peek;
  r.si = address;
  return link.port->call(r).al;
}

void drv_poke(driver_link& link, std::uint16_t address, std::uint8_t value) {
  registers r;
  r.ah = fn::poke;
  r.si = address;
  r.al = value;
  link.port->call(r);
}

void drv_set_z(driver_link& link, std::uint8_t value) {
  drv_poke(link, work_address(link, pavo2::work::z_value), value);
}

bool z_reached(driver_link& link, std::uint16_t v, std::uint8_t z_compare_mode) {
  const std::uint8_t z = drv_get_z(link);
  const auto target = static_cast<std::uint8_t>(v & 0xFF);
  switch (z_compare_mode) {
    case 1: return z >= target;
    case 2: return z <= target;
    default: return z == target;
  }
}

std::uint16_t channel_record_index(const driver_link& link, unsigned i) {
  // Each test is made on the value so far, as 16-bit unsigned numbers.
  auto r = static_cast<std::uint16_t>(i);
  if (r > 8) r = static_cast<std::uint16_t>(r + link.group_bl - 1);
  if (r > 7) r = static_cast<std::uint16_t>(r + link.group_bh - 6);
  if (r > 6) r = static_cast<std::uint16_t>(r + link.group_al - 6);
  return r;
}

std::uint8_t drv_channel_status(driver_link& link, unsigned i) {
  const auto r = channel_record_index(link, i);
  return drv_peek(link, static_cast<std::uint16_t>(link.channel_table + r * link.channel_record_size + pavo2::keyon_byte));
}

}  // namespace tav::driver
