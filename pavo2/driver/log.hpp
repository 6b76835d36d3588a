// The driver's log: one line per thing a user needs to know (becoming resident, leaving, errors,
// loads, the sound device), and with debugging on, a line per call as well. A background driver
// logs to pavo2.log in its directory, which it rotates to pavo2.log.1 at 1 MiB so that the file
// never grows without bound; a driver in the foreground logs to standard error.
#pragma once

#include <cstddef>
#include <string>

namespace pavo2 {

class driver_log {
 public:
  static constexpr std::size_t rotate_bytes = 1u << 20;

  // From now on, standard output and standard error are the file at path (made with mode 0600,
  // appended to), rotated at rotate_bytes. False, with the reason, when it cannot be opened.
  bool log_to_file(const std::string& path, std::string& why);

  void set_debug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }

  // A line with the time and the process id.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A line only when debugging is on.
  void debug_line(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void write_line(const char* format, __builtin_va_list args) __attribute__((format(printf, 2, 0)));
  void rotate_if_full();

  std::string path_;  // empty: standard error as it was given
  bool debug_ = false;
};

}  // namespace pavo2
