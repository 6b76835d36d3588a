// The driver port of this machine: the resident driver reached through its segment's memory (for
// the work-area functions, served here as memory accesses) and its control socket (for the rest),
// and what the port does when that driver goes.
#include "driver/driver.hpp"
#include "pavo2/client.hpp"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace tav::driver {

namespace {

std::uint64_t coarse_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

constexpr std::uint64_t lock_check_ns = 250'000'000;
constexpr int follow_step_ms = 10;

class resident_port final : public driver_port {
 public:
  resident_port(std::unique_ptr<pavo2::driver_client> client, std::string dir)
      : dir_(std::move(dir)), client_(std::move(client)), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_fd_ >= 0)
      hangups_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tav98-hangup");
        watch_hangups();
      });
  }

  ~resident_port() override {
    stopping_ = true;
    poke_hangup_thread();
    if (hangups_.joinable()) hangups_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  bool read_vector_segment(std::uint16_t offset, std::span<std::uint8_t> out) override {
    const auto v = present().view();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.load(static_cast<std::uint16_t>(offset + i));
    return true;
  }

  // Each count is one aligned word of the segment, loaded at once.
  bool read_keyon_counts(std::span<std::uint32_t, 11> out) override {
    const auto v = present().view();
    for (int ch = 1; ch <= pavo2::channel_count; ++ch) out[static_cast<std::size_t>(ch - 1)] = v.keyon_count(ch);
    return true;
  }

  registers call(const registers& in) override {
    registers out = present().call(in);
    if (!client_->reachable()) {
      // The driver went during the call: the call goes to the driver that follows it, if one does.
      out = present().call(in);
    }
    return out;
  }

  // The driver's change counter, and above it the number of times the driver went or was
  // followed: a value that never comes back after either.
  std::uint64_t change_count() override {
    const auto c = current();
    return static_cast<std::uint64_t>(epoch_.load()) << 32 | c->change_count();
  }

  bool wait_change(std::uint64_t seen, int timeout_ms) override {
    const std::uint32_t epoch = epoch_.load();
    const auto c = current();
    if (static_cast<std::uint32_t>(seen >> 32) != epoch) return true;
    // A hang-up or a follow moves the counter of the segment left behind, so a sleep on it ends.
    const bool changed = c->wait_change(static_cast<std::uint32_t>(seen), timeout_ms);
    return changed || epoch_.load() != epoch;
  }

  void wake_waiters() override { current()->view().wake_waiters(); }

 private:
  std::shared_ptr<pavo2::driver_client> current() const {
    std::lock_guard lock(mutex_);
    return client_;
  }

  // The client of a driver that is there: the one found, or one that followed it. Only the
  // calling thread changes client_, so it reads it here without the lock.
  pavo2::driver_client& present() {
    if (lost_) throw driver_lost{};
    if (!gone(*client_)) return *client_;
    follow();
    return *client_;
  }

  bool gone(const pavo2::driver_client& c) {
    // A leaving driver clears the signature's first byte.
    if (hung_up_.load(std::memory_order_relaxed) || !c.reachable() ||
        c.view().load(pavo2::signature_offset) != static_cast<std::uint8_t>(pavo2::signature[0]))
      return true;
    const std::uint64_t now = coarse_now_ns();
    if (now < next_lock_check_ns_) return false;
    next_lock_check_ns_ = now + lock_check_ns;
    return !c.lock_held();
  }

  // Waits up to follow_ms for a driver to become resident in the same directory and takes it as
  // its own; when none comes, every call from now on ends the program.
  void follow() {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      auto found = pavo2::driver_client::connect(dir_);
      if (found.client) {
        take(std::move(found.client));
        return;
      }
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
      if (waited_ms >= follow_ms) {
        lost_ = true;
        throw driver_lost{};
      }
      timespec step{0, follow_step_ms * 1'000'000L};
      ::nanosleep(&step, nullptr);
    }
  }

  void take(std::unique_ptr<pavo2::driver_client> next) {
    std::shared_ptr<pavo2::driver_client> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(client_, std::move(next));
      hung_up_ = false;
      ++epoch_;
    }
    next_lock_check_ns_ = 0;
    // Whoever still sleeps on the segment left behind is moved on to the new one.
    old->view().note_change();
    poke_hangup_thread();
  }

  void poke_hangup_thread() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  // A thread asleep on the connection to the driver: the connection hangs up when the driver's
  // process ends, however it ends, and the port knows at once, with no look now and then.
  void watch_hangups() {
    while (!stopping_) {
      const auto watched = current();
      bool hung = false;
      for (;;) {
        pollfd p[2] = {{hung ? -1 : watched->connection(), POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents != 0) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd_, &count, sizeof count);
          break;  // a new driver to watch, or the end
        }
        if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
          hung = true;
          {
            std::lock_guard lock(mutex_);
            if (client_ != watched) break;
            hung_up_ = true;
            ++epoch_;
          }
          watched->view().note_change();  // a change that the waiters cannot miss
        }
      }
    }
  }

  std::string dir_;
  mutable std::mutex mutex_;
  std::shared_ptr<pavo2::driver_client> client_;
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<bool> hung_up_{false};
  bool lost_ = false;                    // no driver followed: the calls end the program
  std::uint64_t next_lock_check_ns_ = 0;  // the calling thread's
  int wake_fd_;
  std::atomic<bool> stopping_{false};
  std::thread hangups_;
};

}  // namespace

connection connect_resident_driver() {
  const std::string dir = pavo2::driver_directory();
  auto opened = pavo2::driver_client::connect(dir);
  connection c;
  c.reason = std::move(opened.reason);
  c.refused = opened.refused;
  if (opened.client) c.port = std::make_unique<resident_port>(std::move(opened.client), dir);
  return c;
}

}  // namespace tav::driver
