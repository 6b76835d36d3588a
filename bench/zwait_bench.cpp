// zwait_bench: what `tav98 -Z5` costs while it waits for the driver's Z value, and how soon it
// ends once the value comes, against a real `pavo2` that this program starts in a private
// directory and ends again.
//
//   1. the CPU that a waiting tav98 -Z5 uses while nothing happens
//   2. from setting Z to 5 in this process to tav98 -Z5 having exited
//   3. starting and ending tav98 -E, against which the figures of 2 are read
//
// Each is run with no terminal (its own session, standard output a pipe) and inside a
// pseudo-terminal of 80x25 that answers nothing, or answers the device-attributes question.
//
//   zwait_bench [--quick]
#include "pavo2/client.hpp"
#include "pavo2/segment.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using tav::testing::pty_process;

// --- Clocks and figures ----------------------------------------------------------------------

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

double ms_between(std::uint64_t t0, std::uint64_t t1) { return static_cast<double>(t1 - t0) / 1e6; }

struct spread {
  double median = 0, p99 = 0, best = 0, worst = 0;
  std::size_t samples = 0;
};

// Nearest-rank percentiles (of 50 samples the 99th is the worst).
spread spread_of(std::vector<double> v) {
  spread s;
  s.samples = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    const auto r = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<std::size_t>(r, 1, v.size()) - 1];
  };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  s.best = v.front();
  s.worst = v.back();
  return s;
}

bool all_good = true;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("   ** %s\n", what.c_str());
    all_good = false;
  }
}

// --- What /proc tells of a process -----------------------------------------------------------

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct thread_use {
  std::uint64_t sched_ns = 0;  // time on a CPU, to the nanosecond (0 when schedstat is missing)
  long wakeups = 0;            // context switches: how often it slept and woke
};

struct cpu_use {
  double stat_ms = 0;               // utime + stime of all its threads, counted in clock ticks
  bool sched_known = false;         // every thread's schedstat could be read
  std::vector<thread_use> threads;  // lowest thread id (the main thread) first
};

cpu_use cpu_of(pid_t pid) {
  cpu_use u;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = read_all(base + "/stat");
  // The fields after the command name (which may hold blanks) start with the third, the state;
  // utime and stime are the 14th and 15th.
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    if (f.size() > 12)
      u.stat_ms = (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::vector<long> tids;
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') tids.push_back(std::atol(e->d_name));
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  u.sched_known = !tids.empty();
  for (const long tid : tids) {
    const std::string task = base + "/task/" + std::to_string(tid);
    thread_use t;
    std::istringstream sched(read_all(task + "/schedstat"));
    if (!(sched >> t.sched_ns)) u.sched_known = false;
    std::istringstream status(read_all(task + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakeups += std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.wakeups += std::stol(line.substr(27));
    }
    u.threads.push_back(t);
  }
  return u;
}

// --- The driver ------------------------------------------------------------------------------

// `pavo2 start --foreground` as a child of this process in its own directory, ended with SIGTERM
// on the way out; what it logs is collected by the child's pipes.
class driver_process {
 public:
  explicit driver_process(const std::string& dir)
      : dir_(dir),
        child_({tav::testing::pavo2_binary(), "start", "--foreground"}, options_for(dir)) {}
  ~driver_process() { (void)stop(); }
  driver_process(const driver_process&) = delete;
  driver_process& operator=(const driver_process&) = delete;

  // Waits until callers can reach it: its segment is resident and shows its process id, which it
  // writes once its control socket listens. Empty when it is ready, else why not.
  std::string wait_ready(int timeout_ms) {
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
    std::string reason;
    while (monotonic_ns() < deadline) {
      if (child_.has_ended()) return "pavo2 ended:\n" + stop().err;
      auto opened = pavo2::driver_client::connect(dir_);
      if (opened.client && opened.client->view().pid() == static_cast<std::uint32_t>(child_.pid())) return {};
      reason = opened.client ? "its segment shows no process id" : opened.reason;
      ::usleep(2000);
    }
    return "not ready after " + std::to_string(timeout_ms) + " ms (" + reason + ")";
  }

  tav::testing::process_result stop() {
    if (!result_) {
      if (!child_.has_ended()) ::kill(child_.pid(), SIGTERM);
      result_ = child_.wait(std::chrono::milliseconds(5000));
    }
    return *result_;
  }
  pid_t pid() const { return child_.pid(); }

 private:
  static tav::testing::process_options options_for(const std::string& dir) {
    tav::testing::process_options o;
    o.env["PAVO2_DIR"] = dir;
    return o;
  }

  std::string dir_;
  tav::testing::child_process child_;
  std::optional<tav::testing::process_result> result_;
};

// --- The player ------------------------------------------------------------------------------

enum class seat { no_terminal, terminal_silent, terminal_answering };

const char* seat_name(seat s) {
  switch (s) {
    case seat::no_terminal: return "no terminal, output a pipe";
    case seat::terminal_silent: return "terminal, no answer";
    case seat::terminal_answering: return "terminal, answers ESC [ c";
  }
  return "";
}

// The environment of the player: this process's, with PAVO2_DIR replaced.
std::vector<std::string> environment_with(const std::string& pavo2_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 10) != "PAVO2_DIR=") env.emplace_back(*e);
  env.push_back("PAVO2_DIR=" + pavo2_dir);
  return env;
}

// One run of a program (tav98, or `true` for the floor), either in a session of its own without a
// controlling terminal, its standard output and error a pipe, or in a pseudo-terminal. It is
// watched through a pidfd, so that its end is seen at once without reaping it (pty_process reaps
// its own child).
class program_run {
 public:
  program_run(seat s, const std::vector<std::string>& argv, const std::string& pavo2_dir) : seat_(s) {
    if (s == seat::no_terminal) {
      start_detached(argv, pavo2_dir);
    } else {
      pty_ = std::make_unique<pty_process>(
          argv, std::map<std::string, std::string>{{"PAVO2_DIR", pavo2_dir}, {"TERM", "xterm-256color"}});
      pid_ = pty_->pid();
    }
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~program_run() {
    if (pid_ > 0 && !pty_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  program_run(const program_run&) = delete;
  program_run& operator=(const program_run&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Lets ms pass as a terminal would: reading what the program writes and, when this seat
  // answers, answering its device-attributes question as a VT220-class terminal.
  void idle(int ms) {
    const std::uint64_t end = monotonic_ns() + static_cast<std::uint64_t>(ms) * 1'000'000u;
    for (std::uint64_t now = monotonic_ns(); now < end; now = monotonic_ns()) {
      const int slice = static_cast<int>(std::min<std::uint64_t>(10, (end - now + 999'999) / 1'000'000));
      if (!pty_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        continue;
      }
      pty_->read_for(slice);
      if (seat_ == seat::terminal_answering && !answered_ && pty_->output().find("\x1b[c") != std::string::npos) {
        pty_->send("\x1b[?62c");
        answered_ = true;
      }
    }
  }

  // Waits until the program has exited (it is not reaped): true, or false after timeout_ms.
  bool wait_exited(int timeout_ms) {
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n;
      while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
      }
      return n > 0;
    }
    // Without pidfds: a look every 50 us that leaves the child to be reaped later.
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return true;
      if (monotonic_ns() >= deadline) return false;
      ::usleep(50);
    }
  }

  // Reaps it (killing it when it has not ended by then): its exit code, or 128 + signal.
  std::optional<int> reap(int timeout_ms) {
    if (pty_) return pty_->wait_exit(timeout_ms);
    if (reaped_) return code_;
    if (!wait_exited(timeout_ms)) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
    return code_;
  }

  // What it wrote to its pipe, or to the terminal (escape sequences and all), so far.
  const std::string& output() const { return pty_ ? pty_->output() : output_; }
  bool answered() const { return answered_; }

 private:
  void start_detached(const std::vector<std::string>& argv, const std::string& pavo2_dir) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: after it only system calls are made.
    std::vector<std::string> env_strings = environment_with(pavo2_dir);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = argv;
    std::vector<char*> args;
    for (auto& a : arg_strings) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A player left waiting would wait for good: it ends with this process.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setsid();  // no controlling terminal: /dev/tty cannot be opened
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    if (pid_ < 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }

  seat seat_;
  std::unique_ptr<pty_process> pty_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  bool answered_ = false;
  std::optional<int> code_;
  std::string output_;
};

constexpr seat all_seats[] = {seat::no_terminal, seat::terminal_silent, seat::terminal_answering};
constexpr std::uint8_t waited_z = 5;
constexpr std::uint8_t other_z = 3;

std::string shown(std::string_view bytes) {
  std::string s;
  for (const char c : bytes.substr(0, 300)) {
    if (c == '\x1b')
      s += "ESC";
    else if (static_cast<unsigned char>(c) < 0x20)
      s += '.';
    else
      s += c;
  }
  return s;
}

// Checks how a run of tav98 ended: the exit code, and for a run without a terminal that it wrote
// nothing (a message there is an error: the driver not found, an option refused).
void check_end(const std::string& what, program_run& run, const std::optional<int>& code, int expected) {
  check(code && *code == expected, what + ": exit code " + (code ? std::to_string(*code) : "none (killed)") +
                                       ", not " + std::to_string(expected) + "; output: " + shown(run.output()));
}

// --- 1. CPU while waiting --------------------------------------------------------------------

void idle_cpu(pavo2::segment_view view, const std::string& tav98, const std::string& pavo2_dir) {
  std::printf("\n1. CPU of tav98 -Z%u while the Z value stays %u: /proc/PID from 0.5 s to 3 s after its start\n",
              waited_z, other_z);
  const long tick_ms = 1000 / ::sysconf(_SC_CLK_TCK);
  for (const seat s : all_seats) {
    view.set_z(other_z);
    program_run run(s, {tav98, "-Z" + std::to_string(waited_z)}, pavo2_dir);
    if (!run.started()) {
      check(false, std::string("cannot start tav98 (") + seat_name(s) + ")");
      continue;
    }
    const std::uint64_t t0 = monotonic_ns();
    run.idle(500);
    const cpu_use a = cpu_of(run.pid());
    const std::uint64_t ta = monotonic_ns();
    run.idle(static_cast<int>(3000 - ms_between(t0, ta)));
    const cpu_use b = cpu_of(run.pid());
    const std::uint64_t tb = monotonic_ns();
    const bool running = !run.wait_exited(0);
    view.set_z(waited_z);
    const auto code = run.reap(5000);

    const double wall_ms = ms_between(ta, tb);
    const double stat_ms = b.stat_ms - a.stat_ms;
    std::printf("   %-28s stat %4.0f ms = %5.2f%% of a core (ticks of %ld ms)", seat_name(s), stat_ms,
                100.0 * stat_ms / wall_ms, tick_ms);
    std::uint64_t sched_ns = 0;
    for (const thread_use& t : b.threads) sched_ns += t.sched_ns;
    for (const thread_use& t : a.threads) sched_ns -= t.sched_ns;
    if (a.sched_known && b.sched_known && a.threads.size() == b.threads.size()) {
      const double sched_ms = static_cast<double>(sched_ns) / 1e6;
      std::printf("; schedstat %6.2f ms = %6.3f%%\n", sched_ms, 100.0 * sched_ms / wall_ms);
      std::printf("   %-28s by thread, main first: CPU ms and wake-ups per second", "");
      for (std::size_t i = 0; i < a.threads.size(); ++i)
        std::printf("%s %.2f ms %.1f/s", i == 0 ? "" : " |",
                    static_cast<double>(b.threads[i].sched_ns - a.threads[i].sched_ns) / 1e6,
                    static_cast<double>(b.threads[i].wakeups - a.threads[i].wakeups) * 1000.0 / wall_ms);
      std::printf("\n");
    } else {
      std::printf("\n");
    }
    check(running, std::string("tav98 ended before the Z value was set (") + seat_name(s) + ")");
    check(s != seat::terminal_answering || run.answered(), "tav98 asked the terminal nothing");
    check_end(std::string("tav98 -Z5, ") + seat_name(s), run, code, waited_z);
    if (s == seat::no_terminal) check(run.output().empty(), "tav98 -Z5 wrote: " + shown(run.output()));
  }
}

// --- 2. Z to exit ----------------------------------------------------------------------------

void z_to_exit(pavo2::segment_view view, const std::string& tav98, const std::string& pavo2_dir, std::size_t runs,
               int waited_ms) {
  std::printf("\n2. From setting Z to %u (set_z in this process) to tav98 -Z%u having exited (its pidfd)\n", waited_z,
              waited_z);
  std::printf("   (%zu runs of each, interleaved; each tav98 has waited %d ms first)\n", runs, waited_ms);
  std::vector<double> ms[std::size(all_seats)];
  for (std::size_t r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < std::size(all_seats); ++i) {
      const seat s = all_seats[i];
      view.set_z(other_z);
      program_run run(s, {tav98, "-Z" + std::to_string(waited_z)}, pavo2_dir);
      if (!run.started()) {
        check(false, std::string("cannot start tav98 (") + seat_name(s) + ")");
        continue;
      }
      run.idle(waited_ms);
      if (run.wait_exited(0)) {
        const auto code = run.reap(0);
        check(false, std::string("tav98 -Z5 ended before Z was set (") + seat_name(s) + "), exit code " +
                         std::to_string(code.value_or(-1)) + "; output: " + shown(run.output()));
        continue;
      }
      const std::uint64_t t0 = monotonic_ns();
      view.set_z(waited_z);
      const bool exited = run.wait_exited(5000);
      const std::uint64_t t1 = monotonic_ns();
      const auto code = run.reap(5000);
      check(exited, std::string("tav98 -Z5 did not end within 5 s of Z (") + seat_name(s) + ")");
      check_end(std::string("tav98 -Z5, ") + seat_name(s), run, code, waited_z);
      if (exited) ms[i].push_back(ms_between(t0, t1));
    }
  }
  for (std::size_t i = 0; i < std::size(all_seats); ++i) {
    const spread sp = spread_of(ms[i]);
    std::printf("   %-28s median %6.2f ms   p99 %6.2f ms   best %6.2f ms   worst %6.2f ms\n", seat_name(all_seats[i]),
                sp.median, sp.p99, sp.best, sp.worst);
  }
}

// --- 3. Start and end ------------------------------------------------------------------------

void start_and_end(pavo2::segment_view view, const std::string& tav98, const std::string& pavo2_dir,
                   std::size_t runs) {
  std::printf("\n3. Starting and ending a program: from before the fork to its exit (%zu runs of each, interleaved)\n",
              runs);
  view.set_z(other_z);
  struct row {
    const char* name;
    seat where;
    std::vector<std::string> argv;
    int exit_code;
    std::vector<double> ms;
  };
  row rows[] = {
      {"true, no terminal", seat::no_terminal, {"true"}, 0, {}},
      {"tav98 -E, no terminal", seat::no_terminal, {tav98, "-E"}, other_z, {}},
      {"tav98 -E, terminal", seat::terminal_silent, {tav98, "-E"}, other_z, {}},
  };
  for (std::size_t r = 0; r < runs + 1; ++r) {  // the first round warms the caches
    for (row& w : rows) {
      const std::uint64_t t0 = monotonic_ns();
      program_run run(w.where, w.argv, pavo2_dir);
      const bool exited = run.started() && run.wait_exited(5000);
      const std::uint64_t t1 = monotonic_ns();
      const auto code = run.reap(5000);
      check_end(w.name, run, code, w.exit_code);
      if (exited && r > 0) w.ms.push_back(ms_between(t0, t1));
    }
  }
  for (const row& w : rows) {
    const spread sp = spread_of(w.ms);
    std::printf("   %-28s median %6.2f ms   best %6.2f ms   worst %6.2f ms\n", w.name, sp.median, sp.best, sp.worst);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else {
      std::printf("usage: zwait_bench [--quick]\n"
                  "  Starts the pavo2 of this build in a private directory and measures tav98 -Z5:\n"
                  "  its CPU while it waits, and the time from the Z value to its exit.\n"
                  "  --quick  10 runs in place of 50\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  const std::size_t runs = quick ? 10 : 50;
  // Past the 300 ms in which tav98 waits for a terminal's answer before it settles on a keyboard
  // protocol, so that every run ends from the settled wait.
  constexpr int waited_ms = 400;
  std::printf("TAV98 Z wait benchmark%s\n", quick ? " (quick)" : "");
  const std::string tav98 = tav::testing::tav98_binary();
  const tav::testing::temp_dir scratch;
  const std::string dir = scratch / "pavo2";

  driver_process driver(dir);
  if (const std::string why = driver.wait_ready(10'000); !why.empty()) {
    std::printf("the driver %s could not be started: %s\n", tav::testing::pavo2_binary().c_str(), why.c_str());
    return 1;
  }
  auto opened = pavo2::driver_client::connect(dir);
  if (!opened.client) {
    std::printf("cannot reach the driver: %s\n", opened.reason.c_str());
    return 1;
  }
  std::printf("driver: %s start --foreground, pid %d, PAVO2_DIR=%s\nplayer: %s\n",
              tav::testing::pavo2_binary().c_str(), static_cast<int>(driver.pid()), dir.c_str(), tav98.c_str());
  const pavo2::segment_view view = opened.client->view();

  idle_cpu(view, tav98, dir);
  z_to_exit(view, tav98, dir, runs, waited_ms);
  start_and_end(view, tav98, dir, runs);

  opened.client.reset();
  const auto ended = driver.stop();
  check(ended.exit_code == 0, "the driver did not end with exit code 0 on SIGTERM:\n" + ended.err);
  std::printf("\n%s\n", all_good ? "All checks passed." : "SOME CHECKS FAILED (marked ** above).");
  return all_good ? 0 : 1;
}
