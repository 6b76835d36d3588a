// pavo2: the resident music driver, and the command that starts, stops and inspects it.
#include "pavo2/client.hpp"
#include "pavo2/segment.hpp"
#include "pavo2/start_options.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace pavo2;

constexpr int exit_ok = 0, exit_not_resident = 1, exit_usage = 2;

struct command_help {
  const char* name;
  const char* usage;
  const char* text;
};

constexpr command_help helps[] = {
    {"start",
     "pavo2 start [--foreground] [--debug] [--fade MS] [--audio auto|none] [--latency-offset MS] [--buffer FRAMES]",
     "Makes the driver resident and returns once callers can find it. With --foreground it stays\n"
     "in the foreground and logs to standard error (for a service manager); otherwise it goes to\n"
     "the background and logs to pavo2.log in its directory, which is kept to 1 MiB (the lines\n"
     "before are in pavo2.log.1). The log says when the driver came and went, its sound device,\n"
     "what it loaded and what went wrong; --debug (or PAVO2_DEBUG=1) adds a line for every call.\n"
     "The driver itself is the program pavo2-driver beside pavo2. --fade sets how long a fade takes\n"
     "(default 2000 ms). The music plays through the machine's sound device (SDL: PipeWire,\n"
     "PulseAudio or ALSA; SDL_AUDIODRIVER chooses); with --audio none, or when there is no\n"
     "device, it plays silently by the clock, its key-ons and Z marks on time all the same.\n"
     "Key-ons and Z marks are published when their sound is heard; --latency-offset adds MS\n"
     "(negative or positive, -2000 to 2000) to the device's own latency, to match what you hear\n"
     "(wireless headphones, say). --buffer asks the device for a buffer of FRAMES frames (64 to\n"
     "8192, default 256 = 5.3 ms): smaller is quicker, larger rides out a busy machine.\n"
     "If a driver is already resident it says so and exits 0."},
    {"stop", "pavo2 stop", "Ends the resident driver and removes its segment. Exit 1 if none was resident."},
    {"status", "pavo2 status",
     "Prints what the driver holds and does now, one 'name: value' per line: state, z, song,\n"
     "audio (the sound device, or none), latency, pcm (the sounds loaded and their length),\n"
     "title, composer, position (seconds and bar:beat), tempo, loop (how often the song has\n"
     "come round), keyons (eleven counts, channel 1 first), volume, pid and dir. Exit 1 if none\n"
     "is resident."},
    {"run", "pavo2 run [--] COMMAND [ARG...]",
     "Makes the driver resident if it is not, runs COMMAND with this build's programs first on\n"
     "PATH, ends the driver again if it started it, and exits with COMMAND's exit code."},
    {"z", "pavo2 z N", "Sets the driver's Z value to N (0-255)."},
    {"keyon", "pavo2 keyon CH [COUNT] [--every MS]",
     "Makes COUNT key-ons (default 1) of channel CH (1-6 FM, 7-9 SSG, 10 PCM, 11 rhythm), MS\n"
     "milliseconds apart (default 20), as if the music had played them. Returns after the last."},
};

void print_overview(std::FILE* f) {
  std::fprintf(f, "usage: pavo2 COMMAND [ARGS]\n\nThe resident music driver. Commands:\n");
  for (const auto& h : helps) std::fprintf(f, "  %s\n", h.usage);
  std::fprintf(f, "\nEach command has --help. The driver lives in $PAVO2_DIR, else $XDG_RUNTIME_DIR/pavo2,\n"
                  "else /tmp/pavo2-UID.\n");
}

const command_help* help_of(std::string_view name) {
  for (const auto& h : helps)
    if (name == h.name) return &h;
  return nullptr;
}

int usage_error(std::string_view command, const std::string& what) {
  std::fprintf(stderr, "pavo2 %.*s: %s (usage: %s)\n", static_cast<int>(command.size()), command.data(), what.c_str(),
               help_of(command)->usage);
  return exit_usage;
}

bool wants_help(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// A whole decimal number in [low, high], or nothing.
std::optional<long> number_in(const std::string& s, long low, long high) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < low || v > high) return std::nullopt;
  return v;
}

// The driver's directory, made (mode 0700) when missing and checked against the safety rules.
std::optional<std::string> usable_directory() {
  const std::string dir = driver_directory();
  auto problem = directory_problem(dir);
  if (problem && *problem == missing_directory) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "pavo2: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
      return std::nullopt;
    }
    problem = directory_problem(dir);
  }
  if (problem) {
    std::fprintf(stderr, "pavo2: refusing %s\n", problem->c_str());
    return std::nullopt;
  }
  return dir;
}

// The resident driver, or a line on stderr saying why there is none.
std::unique_ptr<driver_client> resident_or_say() {
  const std::string dir = driver_directory();
  auto r = driver_client::connect(dir);
  if (!r.client) {
    if (r.refused)
      std::fprintf(stderr, "pavo2: %s\n", r.reason.c_str());
    else if (r.stale_pid != 0)
      std::fprintf(stderr, "pavo2: no driver is resident in %s (the driver of process %u ended without leaving)\n",
                   dir.c_str(), r.stale_pid);
    else
      std::fprintf(stderr, "pavo2: no driver is resident in %s\n", dir.c_str());
  }
  return std::move(r.client);
}

// Serialises starts in one directory, so that two at once give one driver.
class start_lock {
 public:
  explicit start_lock(const std::string& dir) {
    fd_ = ::open((dir + "/start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~start_lock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

bool already_resident(const std::string& dir) { return driver_client::connect(dir).client != nullptr; }

std::string own_directory() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// The driver's program, beside this one.
std::string driver_program() { return own_directory() + "/pavo2-driver"; }

std::vector<std::string> driver_arguments(const std::string& dir, const engine_options& options, bool background) {
  std::vector<std::string> a = {driver_program(), "--dir", dir};
  if (background) {
    a.insert(a.end(), {"--log", dir + "/pavo2.log", "--ready-fd", "3"});
  }
  const auto more = start_arguments(options);
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Becomes the driver program, with none of this process's descriptors but standard input (from
// /dev/null when `background`), standard output and error (which the driver replaces with its
// log when it runs in the background) and, as descriptor 3, the pipe on which it says it is
// ready. Returns only when the program cannot be run.
void exec_driver(const std::string& dir, const engine_options& options, int ready_fd, bool background) {
  std::vector<std::string> args = driver_arguments(dir, options, background);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (background) {
    // Moved out of the way of 0-3 first, whatever numbers it has.
    const int ready = ::fcntl(ready_fd, F_DUPFD_CLOEXEC, 10);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (ready < 0 || null_fd < 0 || ::dup2(null_fd, 0) != 0 || ::dup2(ready, 3) != 3) return;
    ::close_range(4, ~0U, 0);  // null_fd and ready among them
  } else {
    ::close_range(3, ~0U, 0);
  }
  ::execv(argv[0], argv.data());
  std::fprintf(stderr, "pavo2: cannot run %s: %s\n", argv[0], std::strerror(errno));
}

// Waits until the driver process says it is ready (true) or gives up (false).
bool wait_ready(int ready_fd, int timeout_ms) {
  pollfd p{ready_fd, POLLIN, 0};
  char byte = 0;
  const bool ok = ::poll(&p, 1, timeout_ms) == 1 && ::read(ready_fd, &byte, 1) == 1;
  ::close(ready_fd);
  return ok;
}

int cmd_start(const std::vector<std::string>& args) {
  std::string error;
  const auto options = parse_start_options(args, error);
  if (!options) return usage_error("start", error);
  const auto dir = usable_directory();
  if (!dir) return 1;
  start_lock lock(*dir);
  if (already_resident(*dir)) {
    std::printf("pavo2: a driver is already resident in %s\n", dir->c_str());
    return exit_ok;
  }
  if (options->foreground) {
    // The start lock is let go at exec (it is close-on-exec); the segment's own lock keeps a
    // second driver out from there on.
    exec_driver(*dir, options->engine, -1, false);
    return 1;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[0]);
    lock.release();
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the driver is nobody's child and has no terminal
    if (::chdir("/") != 0) ::_exit(1);
    exec_driver(*dir, options->engine, ready[1], true);
    ::_exit(127);
  }
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!wait_ready(ready[0], 10000)) {
    std::fprintf(stderr, "pavo2: the driver did not start; see %s/pavo2.log\n", dir->c_str());
    return 1;
  }
  return exit_ok;
}

int cmd_stop(const std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("stop", "no arguments are taken");
  auto client = resident_or_say();
  if (!client) return exit_not_resident;
  registers r;
  r.ah = fn::shut_down;
  client->call(r);
  if (client->last_status() != call_status::done) {
    std::fprintf(stderr, "pavo2: %s\n", client->last_error().c_str());
    return 1;
  }
  // Returns once the driver has left: its segment lock is let go (the lock of the file it had,
  // which it removes as it leaves).
  const std::string dir = client->dir();
  for (int i = 0; i < 5000; ++i) {
    if (!client->lock_held()) return exit_ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "pavo2: the driver in %s did not leave\n", dir.c_str());
  return 1;
}

int cmd_status(const std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("status", "no arguments are taken");
  auto client = resident_or_say();
  if (!client) return exit_not_resident;
  const segment_view v = client->view();
  const std::string song = v.song_name();
  std::printf("state: %s\n", play_state_name(v.state()));
  std::printf("z: %u\n", v.z());
  std::printf("song: %s\n", song.empty() ? "none" : song.c_str());
  // The song's own lines (title, position, tempo, loops) come from the driver, which plays it.
  registers info;
  info.ah = fn::song_info;
  client->call(info);
  if (client->last_status() == call_status::done) std::fputs(client->last_payload().c_str(), stdout);
  std::printf("keyons:");
  for (int ch = 1; ch <= channel_count; ++ch) std::printf(" %u", v.keyon_count(ch));
  std::printf("\nvolume: %u\n", v.load(state_area::volume));
  std::printf("pid: %u\n", v.pid());
  std::printf("dir: %s\n", client->dir().c_str());
  return exit_ok;
}

int cmd_z(const std::vector<std::string>& args) {
  if (args.empty()) return usage_error("z", "a value is needed");
  if (args.size() > 1) return usage_error("z", "too many arguments: one value is needed");
  const auto z = number_in(args[0], 0, 255);
  if (!z) return usage_error("z", "the Z value must be a number from 0 to 255, not '" + args[0] + "'");
  auto client = resident_or_say();
  if (!client) return exit_not_resident;
  registers r;
  r.ah = fn::poke;
  r.si = work_base + work::z_value;
  r.al = static_cast<std::uint8_t>(*z);
  client->call(r);
  return exit_ok;
}

int cmd_keyon(const std::vector<std::string>& args) {
  std::vector<std::string> plain;
  long every = 20;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--every") {
      if (i + 1 >= args.size()) return usage_error("keyon", "--every needs a number of milliseconds");
      const auto ms = number_in(args[++i], 0, 65535);
      if (!ms) return usage_error("keyon", "--every needs a number of milliseconds from 0 to 65535");
      every = *ms;
    } else {
      plain.push_back(args[i]);
    }
  }
  if (plain.empty() || plain.size() > 2) return usage_error("keyon", "a channel and an optional count are needed");
  const auto ch = number_in(plain[0], 1, channel_count);
  if (!ch) return usage_error("keyon", "the channel must be a number from 1 to 11, not '" + plain[0] + "'");
  long count = 1;
  if (plain.size() == 2) {
    const auto c = number_in(plain[1], 0, 65535);
    if (!c) return usage_error("keyon", "the count must be a number from 0 to 65535, not '" + plain[1] + "'");
    count = *c;
  }
  auto client = resident_or_say();
  if (!client) return exit_not_resident;
  registers r;
  r.ah = fn::keyon;
  r.al = static_cast<std::uint8_t>(*ch);
  r.si = static_cast<std::uint16_t>(count);
  r.bh = static_cast<std::uint8_t>(every >> 8);
  r.bl = static_cast<std::uint8_t>(every & 0xFF);
  client->call(r);
  if (client->last_status() != call_status::done) {
    std::fprintf(stderr, "pavo2: %s\n", client->last_error().empty() ? "the driver refused the call"
                                                                    : client->last_error().c_str());
    return 1;
  }
  return exit_ok;
}


volatile sig_atomic_t forwarded_signal = 0;
void remember_signal(int sig) { forwarded_signal = sig; }

int cmd_run(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.empty()) return usage_error("run", "a command is needed");
  const auto dir = usable_directory();
  if (!dir) return 1;

  pid_t driver = -1;
  {
    start_lock lock(*dir);
    if (!already_resident(*dir)) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
      std::fflush(nullptr);
      const pid_t parent = ::getpid();
      driver = ::fork();
      if (driver < 0) return 1;
      if (driver == 0) {
        ::close(ready[0]);
        lock.release();
        ::setpgid(0, 0);                    // keys typed at the terminal are not for the driver
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // if `run` dies, even by SIGKILL, the driver leaves
        if (::getppid() != parent) ::_exit(0);
        exec_driver(*dir, start_options{}.engine, ready[1], true);
        ::_exit(127);
      }
      ::close(ready[1]);
      if (!wait_ready(ready[0], 10000)) {
        std::fprintf(stderr, "pavo2: the driver did not start; see %s/pavo2.log\n", dir->c_str());
        ::kill(driver, SIGKILL);
        ::waitpid(driver, nullptr, 0);
        return 1;
      }
    }
  }

  // The command finds this build's programs first.
  const char* path = std::getenv("PATH");
  std::string new_path = own_directory();
  if (path != nullptr && *path != '\0') {
    new_path += ':';
    new_path += path;
  }
  ::setenv("PATH", new_path.c_str(), 1);

  struct sigaction forward {};
  forward.sa_handler = remember_signal;
  ::sigaction(SIGTERM, &forward, nullptr);
  ::sigaction(SIGHUP, &forward, nullptr);
  ::signal(SIGINT, SIG_IGN);  // the terminal sends it to the command too; let the command decide
  ::signal(SIGQUIT, SIG_IGN);

  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "pavo2 run: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  int code = 1;
  if (child > 0) {
    for (;;) {
      const pid_t w = ::waitpid(child, &status, 0);
      if (w == child) break;
      if (w < 0 && errno == EINTR && forwarded_signal != 0) {
        ::kill(child, forwarded_signal);
        forwarded_signal = 0;
      } else if (w < 0 && errno != EINTR) {
        break;
      }
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  }

  if (driver > 0) {
    // End the driver this command started, politely first.
    ::kill(driver, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; ++i) {
      gone = ::waitpid(driver, nullptr, WNOHANG) == driver;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!gone) {
      ::kill(driver, SIGKILL);
      ::waitpid(driver, nullptr, 0);
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h" ||
      std::string_view(argv[1]) == "help") {
    print_overview(argc < 2 ? stderr : stdout);
    return argc < 2 ? exit_usage : exit_ok;
  }
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  const command_help* help = help_of(command);
  if (help == nullptr) {
    std::fprintf(stderr, "pavo2: unknown command '%s' (see pavo2 --help)\n", command.c_str());
    return exit_usage;
  }
  // `run` passes everything after it to its command, --help included.
  const bool run_help = command == "run" && !args.empty() && (args[0] == "--help" || args[0] == "-h");
  if ((command != "run" && wants_help(args)) || run_help) {
    std::printf("usage: %s\n\n%s\n", help->usage, help->text);
    return exit_ok;
  }
  if (command == "start") return cmd_start(args);
  if (command == "stop") return cmd_stop(args);
  if (command == "status") return cmd_status(args);
  if (command == "run") return cmd_run(std::move(args));
  if (command == "z") return cmd_z(args);
  return cmd_keyon(args);
}
