// What the benchmarks share: clock readings, nearest-rank figures, the checks that decide the exit
// code, what /proc tells of a process's CPU, and a private `pavo2` started for the run. Programs
// built with the tests' support code also get the runs of the player in its seats: a session of
// its own with standard output a pipe, or a pseudo-terminal of 80x25.
#pragma once

#include "pavo2/client.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tav::bench {

// --- Clocks and figures ----------------------------------------------------------------------

inline std::uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
// The driver stamps its changes with this clock, so latencies are differences of it.
inline std::uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
inline std::uint64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
inline double ms_between(std::uint64_t t0, std::uint64_t t1) { return static_cast<double>(t1 - t0) / 1e6; }

struct spread {
  double median = 0, p99 = 0, best = 0, worst = 0;
  std::size_t samples = 0;
};

// Nearest-rank percentiles of the samples, in their own unit (of 50 samples the 99th is the
// worst).
inline spread spread_of(std::vector<double> v) {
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

// False once a check has failed; the program's exit code is 1 then.
inline bool all_good = true;

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("   ** %s\n", what.c_str());
    all_good = false;
  }
}

// --- What /proc tells of a process -----------------------------------------------------------

inline std::string read_all(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct thread_use {
  long tid = 0;
  std::string name;            // its name (/proc/PID/task/TID/comm), "main" for the main thread
  std::uint64_t sched_ns = 0;  // time on a CPU, to the nanosecond (0 when schedstat is missing)
  long wakeups = 0;            // context switches: how often it slept and woke
};

struct cpu_use {
  double stat_ms = 0;                     // utime + stime of all its threads, counted in clock ticks
  std::optional<std::uint64_t> sched_ns;  // the main thread's time on a CPU
  long voluntary = 0, involuntary = 0;    // the main thread's context switches
  bool sched_known = false;               // every thread's schedstat could be read
  std::vector<thread_use> threads;        // the main thread first, then by thread id, each named
};

inline cpu_use cpu_of(pid_t pid) {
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
  std::sort(tids.begin(), tids.end(), [pid](long a, long b) { return (a == pid) != (b == pid) ? a == pid : a < b; });
  u.sched_known = !tids.empty();
  for (const long tid : tids) {
    const std::string task = base + "/task/" + std::to_string(tid);
    thread_use t;
    t.tid = tid;
    t.name = read_all(task + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    if (tid == pid || t.name.empty()) t.name = tid == pid ? "main" : "thread " + std::to_string(tid);
    std::istringstream sched(read_all(task + "/schedstat"));
    const bool known = static_cast<bool>(sched >> t.sched_ns);
    if (!known) u.sched_known = false;
    long voluntary = 0, involuntary = 0;
    std::istringstream status(read_all(task + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) involuntary = std::stol(line.substr(27));
    }
    t.wakeups = voluntary + involuntary;
    if (tid == pid) {
      if (known) u.sched_ns = t.sched_ns;
      u.voluntary = voluntary;
      u.involuntary = involuntary;
    }
    u.threads.push_back(t);
  }
  return u;
}

// --- Processes -------------------------------------------------------------------------------

// Prints the CPU that a program used between two readings taken wall_ms apart, as a share of
// one core: from its clock ticks, then (when every thread's schedstat could be read both times)
// in all and per thread, with the thread's wake-ups a second.
inline void print_cpu_share(const char* name, const cpu_use& a, const cpu_use& b, double wall_ms) {
  const long tick_ms = 1000 / ::sysconf(_SC_CLK_TCK);
  const double stat_ms = b.stat_ms - a.stat_ms;
  std::printf("   %-28s stat %4.0f ms = %5.2f%% of a core (ticks of %ld ms)", name, stat_ms,
              100.0 * stat_ms / wall_ms, tick_ms);
  const auto same_thread = [](const thread_use& x, const thread_use& y) { return x.tid == y.tid; };
  if (!a.sched_known || !b.sched_known || a.threads.size() != b.threads.size() ||
      !std::equal(a.threads.begin(), a.threads.end(), b.threads.begin(), same_thread)) {
    std::printf("\n   (the threads changed or schedstat is missing)\n");
    return;
  }
  std::uint64_t sched_ns = 0;
  for (std::size_t i = 0; i < a.threads.size(); ++i) sched_ns += b.threads[i].sched_ns - a.threads[i].sched_ns;
  const double sched_ms = static_cast<double>(sched_ns) / 1e6;
  std::printf("; schedstat %6.2f ms = %6.3f%%\n", sched_ms, 100.0 * sched_ms / wall_ms);
  std::printf("   %-28s by thread (CPU, wake-ups a second):", "");
  for (std::size_t i = 0; i < a.threads.size(); ++i)
    std::printf("%s %s %.2f ms %.1f/s", i == 0 ? "" : " |", b.threads[i].name.c_str(),
                static_cast<double>(b.threads[i].sched_ns - a.threads[i].sched_ns) / 1e6,
                static_cast<double>(b.threads[i].wakeups - a.threads[i].wakeups) * 1000.0 / wall_ms);
  std::printf("\n");
}

// The argument and environment vectors of a program to exec, made before a fork so that the
// child makes only system calls after it.
struct exec_vectors {
  exec_vectors(const std::vector<std::string>& argv, std::vector<std::string> env)
      : arg_strings(argv), env_strings(std::move(env)) {
    for (auto& a : arg_strings) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> arg_strings, env_strings;
  std::vector<char*> args, envp;
};

// This process's environment with PAVO2_DIR replaced.
inline std::vector<std::string> environment_with(const std::string& pavo2_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 10) != "PAVO2_DIR=") env.emplace_back(*e);
  env.push_back("PAVO2_DIR=" + pavo2_dir);
  return env;
}

// Starts a program (found on PATH) with standard input from /dev/null and standard output and
// error into `output`. A program started `tied` gets SIGTERM when this process dies, however it
// dies, so that a driver never outlives the benchmark. -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& pavo2_dir, const std::string& output,
                   bool tied) {
  exec_vectors v(argv, environment_with(pavo2_dir));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (tied) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
  }
  ::setpgid(0, 0);  // keys typed at the terminal are for the benchmark alone
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::execvpe(v.args[0], v.args.data(), v.envp.data());
  ::_exit(127);
}

// Waits for a child to end; its exit code, or nothing when it is still running at the deadline.
inline std::optional<int> wait_exit(pid_t pid, int timeout_ms) {
  const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (w < 0 && errno != EINTR) return -1;
    if (monotonic_ns() >= deadline) return std::nullopt;
    ::usleep(1000);
  }
}

// `pavo2 start --foreground` as a child of this process, in its own directory, logging to a file
// beside it. Ended on the way out, whatever the way.
class driver_process {
 public:
  driver_process(const std::string& pavo2, const std::string& dir, const std::string& log) : dir_(dir), log_(log) {
    pid_ = spawn({pavo2, "start", "--foreground"}, dir, log, true);
  }
  ~driver_process() { stop(); }
  driver_process(const driver_process&) = delete;
  driver_process& operator=(const driver_process&) = delete;

  // Waits until callers can reach it: its segment is resident and it has written its process id
  // there, which it does once its control socket listens. Empty when it is ready, else why not.
  std::string wait_ready(int timeout_ms) {
    if (pid_ < 0) return "cannot fork";
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
    std::string reason;
    while (monotonic_ns() < deadline) {
      if (const auto code = wait_exit(pid_, 0)) {
        pid_ = -1;
        return "pavo2 ended with exit code " + std::to_string(*code);
      }
      auto opened = pavo2::driver_client::connect(dir_);
      if (opened.client && opened.client->view().pid() == static_cast<std::uint32_t>(pid_)) return {};
      reason = opened.client ? "its segment shows no process id" : opened.reason;
      ::usleep(2000);
    }
    return "not ready after " + std::to_string(timeout_ms) + " ms (" + reason + ")";
  }

  // Ends it with SIGTERM, as a service manager would; its exit code, or nothing if it had to be
  // killed.
  std::optional<int> stop() {
    if (pid_ < 0) return exit_code_;
    ::kill(pid_, SIGTERM);
    exit_code_ = wait_exit(pid_, 5000);
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return exit_code_;
  }

  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string log_tail() const {
    const std::string text = read_all(log_);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace tav::bench

// --- The player in its seats (with the tests' support code) ----------------------------------

#if __has_include("support/pty_process.hpp")
#include "support/pty_process.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>

namespace tav::bench {

enum class seat { no_terminal, terminal_silent, terminal_answering };

inline const char* seat_name(seat s) {
  switch (s) {
    case seat::no_terminal: return "no terminal, output a pipe";
    case seat::terminal_silent: return "terminal, no answer";
    case seat::terminal_answering: return "terminal, answers ESC [ c";
  }
  return "";
}

// One run of a program (tav98, or `true` for the floor), either in a session of its own without a
// controlling terminal, its standard output and error a pipe, or in a pseudo-terminal of 80x25
// (TERM=xterm-256color). It is watched through a pidfd, so that its end is seen at once without
// reaping it (pty_process reaps its own child). In a seat that answers, the device-attributes
// question is answered as a VT220-class terminal answers it, whenever the run's output is read.
class program_run {
 public:
  program_run(seat s, const std::vector<std::string>& argv, const std::string& pavo2_dir) : seat_(s) {
    if (s == seat::no_terminal) {
      start_detached(argv, pavo2_dir);
    } else {
      pty_ = std::make_unique<testing::pty_process>(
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

  // Lets ms pass as a terminal would: reading what the program writes to it, and answering.
  void idle(int ms) {
    const std::uint64_t end = monotonic_ns() + static_cast<std::uint64_t>(ms) * 1'000'000u;
    for (std::uint64_t now = monotonic_ns(); now < end; now = monotonic_ns()) {
      const int slice = static_cast<int>(std::min<std::uint64_t>(10, (end - now + 999'999) / 1'000'000));
      if (!pty_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        continue;
      }
      pty_->read_for(slice);
      answer();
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

  // Waits until the program has exited, reading all it writes meanwhile (so that it never waits
  // for a full pipe or terminal) and answering: true, or false after timeout_ms. Its pipe is read
  // as soon as anything is in it, the terminal at least every millisecond.
  bool read_until_exited(int timeout_ms) {
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
    for (;;) {
      const std::uint64_t now = monotonic_ns();
      if (now >= deadline) return false;
      const int slice = static_cast<int>(std::min<std::uint64_t>(1, (deadline - now + 999'999) / 1'000'000));
      if (pty_) {
        pty_->read_for(0);
        answer();
        if (wait_exited(slice)) return true;
        continue;
      }
      if (out_fd_ < 0 || pidfd_ < 0) {
        read_pipe();
        if (wait_exited(slice)) return true;
        continue;
      }
      pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
      const int n = ::poll(p, 2, static_cast<int>((deadline - now + 999'999) / 1'000'000));
      if (n > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_pipe();
      if (n > 0 && (p[0].revents & POLLIN) != 0) return true;
    }
  }

  // Reads the terminal until `text` appears in its output at `from` or after, asleep in poll
  // between reads as a terminal is (a reader that spins would take CPU from the program it
  // measures): the CLOCK_MONOTONIC time at which it was read, or nothing after timeout_ms. A
  // terminal seat only.
  std::optional<std::uint64_t> read_until_shown(std::string_view text, std::size_t from, int timeout_ms) {
    if (!pty_) return std::nullopt;
    const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000u;
    for (;;) {
      const std::size_t before = pty_->output().size();
      const std::uint64_t before_read = monotonic_ns();
      if (before_read >= deadline) return std::nullopt;
      if (pty_->read_some(static_cast<int>((deadline - before_read + 999'999) / 1'000'000)) < 0) return std::nullopt;
      const std::uint64_t now = monotonic_ns();
      const std::string& out = pty_->output();
      if (out.size() != before) {
        answer();
        // Only what came now can complete the text; it may have begun in what came before.
        const std::size_t start = std::max(from, before >= text.size() ? before - text.size() + 1 : 0);
        if (out.find(text, start) != std::string::npos) return now;
      }
      if (now >= deadline) return std::nullopt;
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
    if (out_fd_ >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
    }
    return code_;
  }

  // What it wrote to its pipe, or to the terminal (escape sequences and all), so far.
  const std::string& output() const { return pty_ ? pty_->output() : output_; }
  bool answered() const { return answered_; }

 private:
  void answer() {
    if (seat_ == seat::terminal_answering && !answered_ && pty_->output().find("\x1b[c") != std::string::npos) {
      pty_->send("\x1b[?62c");
      answered_ = true;
    }
  }

  // What is in the pipe now; at its end of file it is closed.
  void read_pipe() {
    while (out_fd_ >= 0) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      char buf[65536];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(out_fd_);
        out_fd_ = -1;
      }
    }
  }

  void start_detached(const std::vector<std::string>& argv, const std::string& pavo2_dir) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    exec_vectors v(argv, environment_with(pavo2_dir));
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
      ::execvpe(v.args[0], v.args.data(), v.envp.data());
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
  std::unique_ptr<testing::pty_process> pty_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  bool answered_ = false;
  std::optional<int> code_;
  std::string output_;
};

// The bytes of a run's output as a line of text: ESC spelled out, other control codes as dots.
inline std::string shown(std::string_view bytes) {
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

}  // namespace tav::bench

#endif
