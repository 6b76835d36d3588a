#include "pavo2/segment.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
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
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter()), FUTEX_WAIT, seen, timeout_ms < 0 ? nullptr : &ts,
            nullptr, 0);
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

const char* const own_directory_advice_text = "; set PAVO2_DIR (or XDG_RUNTIME_DIR) to a directory of your own";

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
      problem = dir + ": it is a symbolic link" + own_directory_advice_text;
    } else if (err == ENOTDIR) {
      problem = dir + ": it is not a directory" + own_directory_advice_text;
    } else {
      problem = dir + ": " + std::strerror(err);
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = dir + ": " + std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    problem = dir + ": it is not a directory" + own_directory_advice_text;
  } else if (st.st_uid != ::geteuid()) {
    problem = dir + ": it is owned by another user" + own_directory_advice_text;
  } else if ((st.st_mode & 066) != 0) {
    problem = dir + ": it can be read or written by others (it must have mode 0700)" + own_directory_advice_text;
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

constexpr int memory_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// What is wrong with an open segment file, or nothing.
std::optional<std::string> file_problem(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + ": it is not a regular file";
  if (st.st_uid != ::geteuid()) return path + ": it is owned by another user";
  if ((st.st_mode & 077) != 0) return path + ": it can be used by others (it must have mode 0600)";
  return std::nullopt;
}

// The whole file, for a lock.
struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

// The bytes the segment file holds besides zeros: the signature and the process id.
bool write_file_copy(int fd, std::uint32_t pid) {
  return ::pwrite(fd, signature, sizeof signature, signature_offset) == static_cast<ssize_t>(sizeof signature) &&
         ::pwrite(fd, &pid, sizeof pid, state_area::pid) == static_cast<ssize_t>(sizeof pid);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// --- segment_memory ----------------------------------------------------------------------------

segment_memory::~segment_memory() {
  if (base_ != nullptr) ::munmap(base_, segment_size);
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<segment_memory> segment_memory::create(std::string& error) {
  const int fd = ::memfd_create("pavo2-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = std::string("cannot make the segment's memory: ") + std::strerror(errno);
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(segment_size)) != 0 || ::fcntl(fd, F_ADD_SEALS, memory_seals) != 0) {
    error = std::string("cannot size and seal the segment's memory: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, segment_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = std::string("cannot map the segment's memory: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  auto m = std::unique_ptr<segment_memory>(new segment_memory(fd, static_cast<std::uint8_t*>(p)));
  format_segment(m->view());
  return m;
}

std::unique_ptr<segment_memory> segment_memory::adopt(int fd, std::string& error) {
  struct stat st {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != segment_size ||
      seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) {
    // Memory that could shrink under the mapping would end this process with SIGBUS one day.
    error = "the driver's memory is not a sealed segment";
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, segment_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = std::string("cannot map the driver's memory: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<segment_memory>(new segment_memory(fd, static_cast<std::uint8_t*>(p)));
}

// --- The segment file, as callers find it --------------------------------------------------------

bool segment_lock_held(int fd) {
  struct flock l = whole_file(F_RDLCK);
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

std::uint32_t segment_file_pid(int fd) {
  std::uint32_t pid = 0;
  if (::pread(fd, &pid, sizeof pid, state_area::pid) != static_cast<ssize_t>(sizeof pid)) return 0;
  return pid;
}

segment_file find_segment_file(const std::string& dir) {
  segment_file f;
  bool missing = false;
  std::string problem;
  f.dir_fd = open_driver_directory(dir, problem, missing);
  if (f.dir_fd < 0) {
    f.reason = missing ? "no driver directory " + dir : "refusing " + problem;
    f.refused = !missing;
    return f;
  }
  auto fail = [&](std::string why, bool refused) {
    if (f.file_fd >= 0) ::close(f.file_fd);
    ::close(f.dir_fd);
    f.file_fd = f.dir_fd = -1;
    f.reason = std::move(why);
    f.refused = refused;
    return f;
  };
  const std::string path = dir + "/" + segment_file_name;
  f.file_fd = ::openat(f.dir_fd, segment_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.file_fd < 0) {
    if (errno == ENOENT) return fail("no driver segment in " + dir, false);
    return fail(path + ": " + std::strerror(errno), errno == ELOOP);
  }
  if (auto problem_of_file = file_problem(f.file_fd, path)) return fail("refusing " + *problem_of_file, true);
  if (!segment_lock_held(f.file_fd)) {
    f.stale_pid = segment_file_pid(f.file_fd);
    return fail("the driver of " + path + " is gone (stale segment)", false);
  }
  return f;
}

// --- driver_segment ----------------------------------------------------------------------------

driver_segment::~driver_segment() {
  if (file_fd_ >= 0) ::close(file_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::unique_ptr<driver_segment> driver_segment::create(const std::string& dir, std::string& error) {
  bool missing = false;
  std::string problem;
  int dir_fd = open_driver_directory(dir, problem, missing);
  if (dir_fd < 0 && missing) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = dir + ": " + std::strerror(errno);
      return nullptr;
    }
    dir_fd = open_driver_directory(dir, problem, missing);
  }
  if (dir_fd < 0) {
    error = "refusing " + problem;
    return nullptr;
  }
  auto fail = [&](std::string why, int fd = -1, const std::string& remove = {}) -> std::unique_ptr<driver_segment> {
    if (!remove.empty()) ::unlinkat(dir_fd, remove.c_str(), 0);
    if (fd >= 0) ::close(fd);
    ::close(dir_fd);
    error = std::move(why);
    return nullptr;
  };
  // A segment file whose lock is held belongs to a live driver.
  if (const int old = ::openat(dir_fd, segment_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); old >= 0) {
    const bool live = segment_lock_held(old);
    ::close(old);
    if (live) return fail("a driver is already resident in " + dir);
  }
  std::string error_of_memory;
  auto memory = segment_memory::create(error_of_memory);
  if (!memory) return fail(error_of_memory);
  // The new file is made whole under a name of its own and then put in place of any stale one
  // in one step: a caller looking at the old file meanwhile never gets in the way of the new one.
  const std::string fresh = std::string(segment_file_name) + ".new." + std::to_string(::getpid());
  ::unlinkat(dir_fd, fresh.c_str(), 0);  // left by a driver of the same number that did not get far
  const int fd = ::openat(dir_fd, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(dir + "/" + fresh + ": " + std::strerror(errno));
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::fchmod(fd, 0600) != 0 ||
      ::ftruncate(fd, static_cast<off_t>(segment_size)) != 0 || !write_file_copy(fd, static_cast<std::uint32_t>(::getpid())))
    return fail(dir + "/" + fresh + ": " + std::strerror(errno), fd, fresh);
  if (::renameat(dir_fd, fresh.c_str(), dir_fd, segment_file_name) != 0)
    return fail(dir + "/" + segment_file_name + ": " + std::strerror(errno), fd, fresh);
  memory->view().set_pid(static_cast<std::uint32_t>(::getpid()));
  return std::unique_ptr<driver_segment>(new driver_segment(std::move(memory), dir_fd, fd, dir));
}

bool driver_segment::file_is_ours() const {
  struct stat mine {}, there {};
  if (file_fd_ < 0 || ::fstat(file_fd_, &mine) != 0) return false;
  if (::fstatat(dir_fd_, segment_file_name, &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return same_file(mine, there) && mine.st_nlink > 0;
}

bool driver_segment::look_after_file(std::string& what) {
  what.clear();
  if (!file_is_ours()) {
    what = "the segment file " + dir_ + "/" + segment_file_name + " was removed or replaced";
    return false;
  }
  struct stat st {};
  if (::fstat(file_fd_, &st) != 0) return true;
  if (static_cast<std::size_t>(st.st_size) != segment_size) {
    // Callers map the memory, not the file, so a file cut short harms nobody; it is mended so
    // that it says what it said.
    if (::ftruncate(file_fd_, static_cast<off_t>(segment_size)) == 0 &&
        write_file_copy(file_fd_, static_cast<std::uint32_t>(::getpid())))
      what = "the segment file was cut to " + std::to_string(st.st_size) + " bytes; mended";
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(file_fd_, 0600) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    what += (what.empty() ? "" : "; ") + std::string("the segment file's mode was ") + mode + "; made 0600 again";
  }
  return true;
}

void driver_segment::retire() {
  auto v = view();
  v.store(signature_offset, 0);
  v.note_change();
  if (file_fd_ < 0) return;
  if (file_is_ours()) {
    const char none = 0;
    (void)!::pwrite(file_fd_, &none, 1, signature_offset);
    ::unlinkat(dir_fd_, segment_file_name, 0);
  }
  // The lock is let go only when the object goes (or the process ends): until then whoever waits
  // for the driver to be gone waits on.
}

void driver_segment::abandon() {
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
}

}  // namespace pavo2
