// The driver link: finding the driver, its functions, and the resident segment they reach.
#include "driver/driver.hpp"
#include "pavo2/segment.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"
#include "support/resident_segment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::driver {
namespace {

TEST(Detect, ReadsTheWorkAreaParameters) {
  testing::fake_driver_port port;
  driver_link link;
  link.port = &port;
  ASSERT_TRUE(probe_driver(link));
  EXPECT_EQ(link.work_base, pavo2::work_base);
  EXPECT_EQ(link.channel_table, pavo2::channel_table);
  EXPECT_EQ(link.channel_record_size, pavo2::channel_record_size);
  EXPECT_EQ(port.functions(), (std::vector<std::uint8_t>{fn::get_work_base, fn::peek, fn::peek, fn::peek,
                                                         fn::get_channel_groups}));
}

TEST(Detect, NoSignatureNoDriver) {
  testing::fake_driver_port port;
  driver_link link;
  link.port = &port;
  port.memory[pavo2::signature_offset] = 'p';
  EXPECT_FALSE(probe_driver(link));
  EXPECT_TRUE(port.calls.empty());
  driver_link none;
  EXPECT_FALSE(probe_driver(none));
}

TEST(Functions, CallTheirNumbers) {
  testing::fake_driver_port port;
  driver_link link;
  link.port = &port;
  probe_driver(link);
  port.calls.clear();
  drv_start(link);
  drv_fout(link);
  drv_stop(link);
  drv_fin(link);
  drv_set_z(link, 42);
  EXPECT_EQ(port.functions(), (std::vector<std::uint8_t>{0, 2, 3, 15, 12}));
  EXPECT_EQ(port.calls.back().si, pavo2::work_base + 10);
  EXPECT_EQ(drv_get_z(link), 42);
}

TEST(Functions, ZReachedByCompareMode) {
  struct z_case {
    std::uint8_t mode;
    std::uint8_t z;
    std::uint16_t v;
    bool reached;
  };
  const z_case cases[] = {{0, 10, 10, true},  {0, 11, 10, false}, {5, 10, 10, true},  {1, 10, 10, true},
                          {1, 11, 10, true},  {1, 9, 10, false},  {2, 9, 10, true},   {2, 11, 10, false},
                          {0, 10, 266, true}, {1, 255, 0xFFFF, true}, {2, 0, 256, true}};
  for (const auto& c : cases) {
    testing::fake_driver_port port;
    driver_link link;
    link.port = &port;
    probe_driver(link);
    port.set_z(c.z);
    EXPECT_EQ(z_reached(link, c.v, c.mode), c.reached) << int(c.mode) << " " << int(c.z) << " " << c.v;
  }
}

TEST(Channels, IndexFormula) {
  driver_link link;
  // The driver's own bytes make the formula the identity.
  link.group_al = pavo2::groups_al;
  link.group_bl = pavo2::groups_bl;
  link.group_bh = pavo2::groups_bh;
  for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(channel_record_index(link, i), i);
  // Other bytes: each test sees the value so far.
  link.group_al = 9;  // +3 above 6
  link.group_bh = 8;  // +2 above 7
  link.group_bl = 2;  // +1 above 8
  const std::uint16_t expected[] = {0, 1, 2, 3, 4, 5, 6, 10, 13, 15, 16};
  for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(channel_record_index(link, i), expected[i]) << i;
}

TEST(Channels, StatusReadsTheKeyOnFlagOfEachChannel) {
  testing::fake_driver_port port;
  driver_link link;
  link.port = &port;
  probe_driver(link);
  // The panel's channel index order maps to channel numbers 1-6, 10, 11, 7, 8, 9.
  const int number_of_index[] = {1, 2, 3, 4, 5, 6, 10, 11, 7, 8, 9};
  for (unsigned i = 0; i < 11; ++i) {
    EXPECT_EQ(drv_channel_status(link, i) & 0x80, 0) << i;
    port.view().flip_keyon(number_of_index[i]);
    EXPECT_EQ(drv_channel_status(link, i) & 0x80, 0x80) << i;
    for (unsigned j = 0; j < 11; ++j) {
      if (j != i) {
        EXPECT_EQ(drv_channel_status(link, j) & 0x80, 0) << i << " " << j;
      }
    }
    port.view().flip_keyon(number_of_index[i]);
  }
}

// The real segment, as callers in other processes find it.
class Resident : public ::testing::Test {
 protected:
  void use_dir(const std::string& dir) { ::setenv("PAVO2_DIR", dir.c_str(), 1); }
  void TearDown() override { ::unsetenv("PAVO2_DIR"); }
};

TEST_F(Resident, CallsReachTheSegment) {
  testing::resident_segment seg;
  use_dir(seg.dir());
  connection c = connect_resident_driver();
  ASSERT_TRUE(c.port) << c.reason;
  driver_link link;
  link.port = c.port.get();
  ASSERT_TRUE(probe_driver(link));
  seg.set_z(7);
  EXPECT_EQ(drv_get_z(link), 7);
  const std::uint32_t before = seg.view().change_count();
  drv_set_z(link, 9);
  EXPECT_EQ(seg.view().z(), 9);
  EXPECT_NE(seg.view().change_count(), before);  // a poke of Z wakes the waiters
  seg.view().flip_keyon(1);
  EXPECT_EQ(drv_channel_status(link, 0) & 0x80, 0x80);
}

// Counts that never hold still (a writer faster than any reader, as a slow reader under load sees
// the driver in a burst): every read of the counts succeeds, and no count is ever seen smaller
// than before (half of an increase, or a read that gives up).
TEST_F(Resident, KeyOnCountsAreReadWholeDuringABurst) {
  testing::resident_segment seg;
  use_dir(seg.dir());
  connection c = connect_resident_driver();
  ASSERT_TRUE(c.port) << c.reason;
  std::atomic<bool> done{false};
  std::thread burst([&] {
    auto* words = reinterpret_cast<std::uint32_t*>(seg.view().data() + pavo2::state_area::keyon_counts);
    for (int n = 0; n < 3'000'000; ++n)
      std::atomic_ref<std::uint32_t>(words[n % 2]).fetch_add(1, std::memory_order_relaxed);
    done = true;
  });
  std::array<std::uint32_t, 11> last{}, now{};
  int reads = 0;
  while (!done) {
    ASSERT_TRUE(c.port->read_keyon_counts(now));
    for (std::size_t i = 0; i < now.size(); ++i) ASSERT_GE(now[i], last[i]) << "channel " << i + 1;
    last = now;
    ++reads;
  }
  burst.join();
  ASSERT_TRUE(c.port->read_keyon_counts(now));
  EXPECT_EQ(now[0], 1'500'000u);
  EXPECT_EQ(now[1], 1'500'000u);
  EXPECT_GT(reads, 0);
}

TEST_F(Resident, StaleOrMissingIsNotResident) {
  testing::temp_dir empty;
  use_dir(empty / "nothing");
  EXPECT_FALSE(connect_resident_driver().port);
  testing::resident_segment seg;
  seg.go_stale();
  use_dir(seg.dir());
  connection c = connect_resident_driver();
  EXPECT_FALSE(c.port);
  EXPECT_FALSE(c.refused);
  EXPECT_NE(c.reason.find("stale"), std::string::npos);
  // The next driver takes the stale segment over: a new file, locked, in its place.
  std::string error;
  auto again = pavo2::driver_segment::create(seg.dir(), error);
  ASSERT_TRUE(again) << error;
  const pavo2::segment_file found = pavo2::find_segment_file(seg.dir());
  EXPECT_GE(found.file_fd, 0) << found.reason;
  EXPECT_TRUE(again->file_is_ours());
  if (found.file_fd >= 0) ::close(found.file_fd);
  if (found.dir_fd >= 0) ::close(found.dir_fd);
}

TEST_F(Resident, UnsafeDirectoriesAreRefused) {
  testing::resident_segment seg;
  testing::temp_dir other;
  const std::string link_path = other / "link";
  ASSERT_EQ(::symlink(seg.dir().c_str(), link_path.c_str()), 0);
  use_dir(link_path);
  connection c = connect_resident_driver();
  EXPECT_FALSE(c.port);
  EXPECT_TRUE(c.refused) << c.reason;

  use_dir(seg.dir());
  ASSERT_EQ(::chmod(seg.dir().c_str(), 0755), 0);
  c = connect_resident_driver();
  EXPECT_TRUE(c.refused) << c.reason;
  ASSERT_EQ(::chmod(seg.dir().c_str(), 0700), 0);

  ASSERT_EQ(::chmod((seg.dir() + "/segment").c_str(), 0644), 0);
  c = connect_resident_driver();
  EXPECT_TRUE(c.refused) << c.reason;
  ASSERT_EQ(::chmod((seg.dir() + "/segment").c_str(), 0600), 0);
  EXPECT_TRUE(connect_resident_driver().port);

  if (::geteuid() == 0) {  // only root can hand the directory to someone else
    ASSERT_EQ(::chown(seg.dir().c_str(), 65534, 65534), 0);
    c = connect_resident_driver();
    EXPECT_TRUE(c.refused) << c.reason;
    ASSERT_EQ(::chown(seg.dir().c_str(), 0, 0), 0);
  }
}

// A port whose change counter a test moves, and whose first read from another thread than the
// one that made it waits until the test lets it go: so a change can be put between the program's
// first read and the moment the watcher's thread begins.
class counting_port final : public driver_port {
 public:
  bool read_vector_segment(std::uint16_t, std::span<std::uint8_t>) override { return false; }
  registers call(const registers& in) override { return in; }
  std::uint64_t change_count() override {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != maker_) cv_.wait(lock, [&] { return released_; });
    return count_;
  }
  bool wait_change(std::uint64_t seen, int timeout_ms) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    const auto changed = [&] { return count_ != seen || woken_; };
    if (timeout_ms < 0)
      cv_.wait(lock, changed);
    else
      cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), changed);
    woken_ = false;
    return count_ != seen;
  }
  void wake_waiters() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void change() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id maker_ = std::this_thread::get_id();
  std::uint64_t count_ = 0;
  bool released_ = false, woken_ = false;
  int waits_ = 0;
};

TEST(Watcher, AChangeBeforeItsThreadBeginsIsNotMissed) {
  counting_port port;
  std::atomic<int> notified{0};
  change_watcher watcher(port, [&] { ++notified; });
  port.change();  // after the program's first look, before the watcher's thread has looked
  port.release();
  for (int i = 0; i < 200 && notified == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(notified, 1);
}

TEST(Watcher, SleepsUntilAChangeWithoutWakingMeanwhile) {
  counting_port port;
  port.release();
  std::atomic<int> notified{0};
  change_watcher watcher(port, [&] { ++notified; });
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // longer than any timeout it once had
  EXPECT_EQ(port.waits(), 1) << "the watcher woke without a change";
  EXPECT_EQ(notified, 0);
  port.change();
  for (int i = 0; i < 200 && notified == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(notified, 1);
}

TEST(Segment, OneDriverAtATime) {
  testing::resident_segment seg;
  std::string error;
  EXPECT_FALSE(pavo2::driver_segment::create(seg.dir(), error));
  EXPECT_NE(error.find("already"), std::string::npos) << error;
}

TEST(Segment, WaitingForAChange) {
  testing::resident_segment seg;
  const auto v = seg.view();
  const std::uint32_t seen = v.change_count();
  EXPECT_FALSE(v.wait_change(seen, 1));
  seg.set_z(3);
  EXPECT_TRUE(v.wait_change(seen, 1000));
}

}  // namespace
}  // namespace tav::driver
