#include "pavo2/segment.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pavo2 {

bool segment_view::has_signature() const {
  for (std::size_t i = 0; i < sizeof signature; ++i)
    if (load(static_cast<std::uint16_t>(signature_offset + i)) != static_cast<std::uint8_t>(signature[i])) return false;
  return true;
}

const char* play_state_name(play_state s) {
  switch (s) {
    case play_state::stopped: return "stopped";
    case play_state::playing: return "playing";
    case play_state::fading_out: return "fading out";
    case play_state::fading_in: return "fading in";
  }
  return "stopped";
}

std::atomic<std::uint32_t>& segment_view::word32(std::uint16_t offset) const {
  static_assert(change_counter_offset % 4 == 0 && state_area::pid % 4 == 0 && state_area::keyon_counts % 4 == 0);
  static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);
  return *reinterpret_cast<std::atomic<std::uint32_t>*>(base_ + offset);
}

namespace {
std::atomic<std::uint64_t>& last_change_word(std::uint8_t* base) {
  static_assert(last_change_offset % 8 == 0 && std::atomic<std::uint64_t>::is_always_lock_free);
  return *reinterpret_cast<std::atomic<std::uint64_t>*>(base + last_change_offset);
}
std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

std::uint32_t segment_view::change_count() const { return counter().load(std::memory_order_acquire); }

std::uint64_t segment_view::last_change_ns() const {
  return last_change_word(base_).load(std::memory_order_acquire);
}

std::uint32_t segment_view::keyon_count(int channel_number) const {
  if (channel_number < 1 || channel_number > channel_count) return 0;
  return word32(static_cast<std::uint16_t>(state_area::keyon_counts + 4 * (channel_number - 1)))
      .load(std::memory_order_relaxed);
}

std::string segment_view::song_name() const {
  std::string name;
  for (std::size_t i = 0; i + 1 < state_area::song_name_size; ++i) {
    const std::uint8_t c = load(static_cast<std::uint16_t>(state_area::song_name + i));
    if (c == 0) break;
    name += static_cast<char>(c);
  }
  return name;
}

void segment_view::set_song_name(const std::string& name) {
  const std::size_t n = std::min(name.size(), state_area::song_name_size - 1);
  for (std::size_t i = 0; i < state_area::song_name_size; ++i)
    store(static_cast<std::uint16_t>(state_area::song_name + i), i < n ? static_cast<std::uint8_t>(name[i]) : 0);
}

namespace {
std::atomic<std::uint64_t>& song_start_word(std::uint8_t* base) {
  static_assert(state_area::song_start_ns % 8 == 0);
  return *reinterpret_cast<std::atomic<std::uint64_t>*>(base + state_area::song_start_ns);
}
}  // namespace

std::uint64_t segment_view::song_start_ns() const { return song_start_word(base_).load(std::memory_order_acquire); }
void segment_view::set_song_start_ns(std::uint64_t ns) { song_start_word(base_).store(ns, std::memory_order_release); }

void segment_view::note_change() {
  last_change_word(base_).store(monotonic_ns(), std::memory_order_release);
  counter().fetch_add(1, std::memory_order_acq_rel);
  // Shared (not private) futex: the waiters live in other processes that map the same file.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter()), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void segment_view::wake_waiters() const {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter()), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool segment_view::wait_change(std::uint32_t seen, int timeout_ms) const {
  if (change_count() != seen) return true;
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000L};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter()), FUTEX_WAIT, seen, &ts, nullptr, 0);
  return change_count() != seen;
}

void segment_view::set_z(std::uint8_t v) {
  store(work_base + work::z_value, v);
  note_change();
}

void segment_view::flip_keyon(int channel_number) {
  const int r = record_of_channel(channel_number);
  if (r < 0) return;
  const auto off = static_cast<std::uint16_t>(channel_table + r * channel_record_size + keyon_byte);
  store(off, static_cast<std::uint8_t>(load(off) ^ keyon_bit));
  word32(static_cast<std::uint16_t>(state_area::keyon_counts + 4 * (channel_number - 1)))
      .fetch_add(1, std::memory_order_relaxed);
  note_change();
}

std::uint8_t segment_view::keyon_flags(int channel_number) const {
  const int r = record_of_channel(channel_number);
  if (r < 0) return 0;
  return load(static_cast<std::uint16_t>(channel_table + r * channel_record_size + keyon_byte));
}

void format_segment(segment_view seg) {
  std::memset(seg.data(), 0, segment_size);
  seg.store(work_base + work::channel_table_low, channel_table & 0xFF);
  seg.store(work_base + work::channel_table_high, channel_table >> 8);
  seg.store(work_base + work::record_size, channel_record_size);
  seg.store(work_base + work::group_al, groups_al);
  seg.store(work_base + work::group_ah, groups_ah);
  seg.store(work_base + work::group_bl, groups_bl);
  seg.store(work_base + work::group_bh, groups_bh);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < sizeof signature; ++i)
    seg.store(static_cast<std::uint16_t>(signature_offset + i), static_cast<std::uint8_t>(signature[i]));
}

std::string driver_directory() {
  std::string dir;
  if (const char* d = std::getenv("PAVO2_DIR"); d != nullptr && *d != '\0')
    dir = d;
  else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0')
    dir = std::string(x) + "/pavo2";
  else
    dir = "/tmp/pavo2-" + std::to_string(::getuid());
  dir = normalised_directory(dir);
  // The driver leaves its working directory for /, so a relative name is made whole here, where
  // every program of the same directory reads it alike.
  if (dir[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) dir = (std::strcmp(cwd, "/") == 0 ? "" : std::string(cwd)) + "/" + dir;
    dir = normalised_directory(dir);
  }
  return dir;
}

std::string normalised_directory(std::string dir) {
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.size() > 2 && dir.compare(dir.size() - 2, 2, "/.") == 0) {
      dir.resize(dir.size() - 1);  // "a/." -> "a/", whose slash goes next round
      continue;
    }
    if (dir.empty()) dir = ".";
    return dir;
  }
}

const char* const own_directory_advice = "; set PAVO2_DIR (or XDG_RUNTIME_DIR) to a directory of your own";

int open_driver_directory(const std::string& dir, std::string& problem, bool& missing) {
  problem.clear();
  missing = false;
  const std::string name = normalised_directory(dir);
  // The directory itself, never what a link points to, whatever the spelling ("link/", "link/.").
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT && ::lstat(name.c_str(), &st) != 0) {
      missing = true;
      problem = missing_directory;
    } else if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      problem = dir + ": it is a symbolic link" + own_directory_advice;
    } else if (err == ENOTDIR) {
      problem = dir + ": it is not a directory" + own_directory_advice;
    } else {
      problem = dir + ": " + std::strerror(err);
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = dir + ": " + std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    problem = dir + ": it is not a directory" + own_directory_advice;
  } else if (st.st_uid != ::geteuid()) {
    problem = dir + ": it is owned by another user" + own_directory_advice;
  } else if ((st.st_mode & 066) != 0) {
    problem = dir + ": it can be read or written by others (it must have mode 0700)" + own_directory_advice;
  }
  if (!problem.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> directory_problem(const std::string& dir) {
  std::string problem;
  bool missing = false;
  const int fd = open_driver_directory(dir, problem, missing);
  if (fd < 0) return problem;
  ::close(fd);
  return std::nullopt;
}

namespace {

std::string segment_path(const std::string& dir) { return dir + "/segment"; }

std::uint8_t* map_fd(int fd) {
  void* p = ::mmap(nullptr, segment_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// What is wrong with an open segment file, or nothing.
std::optional<std::string> file_problem(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + ": it is not a regular file";
  if (st.st_uid != ::geteuid()) return path + ": it is owned by another user";
  if ((st.st_mode & 077) != 0) return path + ": it can be used by others (it must have mode 0600)";
  return std::nullopt;
}

}  // namespace

mapped_segment::~mapped_segment() {
  if (base_ != nullptr) ::munmap(base_, segment_size);
  if (fd_ >= 0) ::close(fd_);
}

mapped_segment::open_result mapped_segment::open_resident(const std::string& dir) {
  open_result result;
  auto fail = [&](std::string why, bool refused) {
    result.reason = std::move(why);
    result.refused = refused;
    return std::move(result);
  };
  if (auto problem = directory_problem(dir)) {
    if (*problem == missing_directory) return fail("no driver directory " + dir, false);
    return fail("refusing " + *problem, true);
  }
  const std::string path = segment_path(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail("no driver segment in " + dir, false);
    return fail(path + ": " + std::strerror(errno), errno == ELOOP);
  }
  auto fail_fd = [&](std::string why, bool refused) {
    ::close(fd);
    return fail(std::move(why), refused);
  };
  if (auto problem = file_problem(fd, path)) return fail_fd("refusing " + *problem, true);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < segment_size)
    return fail_fd(path + " is not a driver segment", false);
  // A live driver holds an exclusive lock; if a shared one can be had, the driver is gone.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    std::uint32_t pid = 0;
    if (::pread(fd, &pid, sizeof pid, state_area::pid) == static_cast<ssize_t>(sizeof pid)) result.stale_pid = pid;
    return fail_fd("the driver of " + path + " is gone (stale segment)", false);
  }
  if (errno != EWOULDBLOCK) return fail_fd(path + ": " + std::strerror(errno), false);
  std::uint8_t* base = map_fd(fd);
  if (base == nullptr) return fail_fd(path + ": " + std::strerror(errno), false);
  result.segment.reset(new mapped_segment(fd, base, path));
  return result;
}

std::unique_ptr<mapped_segment> mapped_segment::create_resident(const std::string& dir, std::string& error) {
  auto problem = directory_problem(dir);
  if (problem && *problem == missing_directory) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = dir + ": " + std::strerror(errno);
      return nullptr;
    }
    problem = directory_problem(dir);
  }
  if (problem) {
    error = "refusing " + *problem;
    return nullptr;
  }
  const std::string path = segment_path(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  auto fail = [&](std::string why) -> std::unique_ptr<mapped_segment> {
    ::close(fd);
    error = std::move(why);
    return nullptr;
  };
  if (auto bad = file_problem(fd, path)) return fail("refusing " + *bad);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(errno == EWOULDBLOCK ? "a driver is already resident in " + dir : path + ": " + std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(segment_size)) != 0) return fail(path + ": " + std::strerror(errno));
  std::uint8_t* base = map_fd(fd);
  if (base == nullptr) return fail(path + ": " + std::strerror(errno));
  auto seg = std::unique_ptr<mapped_segment>(new mapped_segment(fd, base, path));
  format_segment(seg->view());
  return seg;
}

void mapped_segment::retire() {
  auto v = view();
  v.store(signature_offset, 0);
  v.note_change();
  ::unlink(path_.c_str());
}

}  // namespace pavo2
