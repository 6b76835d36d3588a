// pavo2-driver: the resident driver's own program, which `pavo2 start` and `pavo2 run` run from
// beside themselves. It makes the segment resident in its directory and serves it until it is
// told to leave.
//
//   pavo2-driver --dir DIR [--log FILE] [--ready-fd N] [START OPTIONS]
//
// With --log, standard output and error become FILE (rotated at 1 MiB); otherwise it logs to
// standard error. With --ready-fd, one byte is written to descriptor N once callers can reach it.
#include "pavo2/driver/engine.hpp"
#include "pavo2/driver/log.hpp"
#include "pavo2/segment.hpp"
#include "pavo2/start_options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PAVO2_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAVO2_LEAK_CHECK 1
#endif
#endif
#ifdef PAVO2_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The driver ends through _exit (the sound library's threads are not to be waited for at exit),
// so in a sanitizer build the leak check that exit would run is run here first. A leak is
// reported on standard error, that is in the log, and ends the driver with exit code 23.
[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
#ifdef PAVO2_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0) code = 23;
  std::fflush(nullptr);
#endif
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pavo2;
  std::string dir, log_file;
  int ready_fd = -1;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--dir" || a == "--log" || a == "--ready-fd") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--dir") dir = v;
      if (a == "--log") log_file = v;
      if (a == "--ready-fd") ready_fd = std::atoi(v.c_str());
    } else {
      rest.push_back(a);
    }
  }
  std::string error;
  const auto options = parse_start_options(rest, error);
  if (dir.empty() || !options) {
    std::fprintf(stderr, "pavo2-driver: %s (usage: pavo2-driver --dir DIR [--log FILE] [--ready-fd N] [pavo2 start's "
                         "options]; pavo2 start runs it)\n",
                 dir.empty() ? "--dir is needed" : error.c_str());
    return 2;
  }
  driver_log log;
  log.set_debug(options->engine.debug);
  if (!log_file.empty() && !log.log_to_file(log_file, error)) {
    std::fprintf(stderr, "pavo2: cannot log to %s\n", error.c_str());
    leave(1);
  }
  auto seg = driver_segment::create(dir, error);
  if (!seg) {
    if (log_file.empty())
      std::fprintf(stderr, "pavo2: %s\n", error.c_str());
    else
      log.line("cannot become resident: %s", error.c_str());
    leave(1);
  }
  const int code = run_driver(*seg, options->engine, ready_fd, log);
  // The segment file's lock goes with the process, after the leak check: `pavo2 stop` returns
  // once the lock is let go, and the log is whole by then.
  leave(code);
}
