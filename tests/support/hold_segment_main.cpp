// hold-segment: a stand-in for the resident driver until the real one exists. Makes the driver's
// segment in $PAVO2_DIR (or the usual driver directory), holds it while COMMAND runs, then
// removes it and exits with COMMAND's exit code.
//   hold-segment [--z N] [--] COMMAND [ARG...]
#include "pavo2/segment.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int i = 1;
  int z = 0;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--z") == 0 && i + 1 < argc) {
      z = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: hold-segment [--z N] [--] COMMAND [ARG...]\n");
    return 2;
  }
  std::string error;
  auto seg = pavo2::mapped_segment::create_resident(pavo2::driver_directory(), error);
  if (!seg) {
    std::fprintf(stderr, "hold-segment: %s\n", error.c_str());
    return 1;
  }
  seg->view().set_z(static_cast<std::uint8_t>(z));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "hold-segment: cannot run %s: %s\n", argv[i], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  seg->retire();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
