#include "pavo2/driver/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pavo2 {

namespace {

// Opens the log file and puts it in place of standard output and standard error; the descriptor
// it was opened on is closed again, so nothing but 1 and 2 holds it.
bool take_file(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = ::dup2(fd, 1) == 1 && ::dup2(fd, 2) == 2;
  if (!ok) why = path + ": " + std::strerror(errno);
  if (fd > 2) ::close(fd);
  return ok;
}

}  // namespace

bool driver_log::log_to_file(const std::string& path, std::string& why) {
  if (!take_file(path, why)) return false;
  path_ = path;
  return true;
}

void driver_log::write_line(const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s pavo2[%d]: %s\n", stamp, static_cast<int>(::getpid()), text);
  std::fflush(stderr);
  rotate_if_full();
}

void driver_log::line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void driver_log::debug_line(const char* format, ...) {
  if (!debug_) return;
  va_list args;
  va_start(args, format);
  write_line(format, args);
  va_end(args);
}

void driver_log::rotate_if_full() {
  if (path_.empty()) return;
  struct stat st {};
  // The size of what is there, whoever wrote it (the sound library and the sanitizers write to
  // standard error too).
  if (::fstat(2, &st) != 0 || static_cast<std::size_t>(st.st_size) < rotate_bytes) return;
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) return;
  std::string why;
  if (!take_file(path_, why)) path_.clear();  // logs on where it was, no longer rotated
}

}  // namespace pavo2
