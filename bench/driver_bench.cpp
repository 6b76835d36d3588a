// driver_bench: what calling the resident driver costs, measured against a real `pavo2` that this
// program starts in a private directory and ends again.
//
//   1. a work-area call: drv_get_z and drv_peek through the player's driver link, and the raw
//      driver_client::call, in nanoseconds
//   2. the round trip of an action call (start and stop alternating; a key-on of count 1)
//   3. from a change that the driver makes to a caller asleep in wait_change waking up
//   4. the CPU that waiting costs while nothing changes: the caller's and the idle driver's, and
//      the wake-ups of the player's driver link (port and change watcher)
//   5. the driver's commands: pavo2 z 5 beside true, pavo2 start, pavo2 stop, pavo2 run -- true
//
//   driver_bench [--quick]
#include "bench_support.hpp"
#include "driver/driver.hpp"
#include "pavo2/client.hpp"
#include "pavo2/registers.hpp"
#include "pavo2/segment.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pavo2::registers;
namespace fn = pavo2::fn;

using tav::bench::check;
using tav::bench::cpu_of;
using tav::bench::cpu_use;
using tav::bench::driver_process;
using tav::bench::monotonic_ns;
using tav::bench::spawn;
using tav::bench::spread;
using tav::bench::spread_of;
using tav::bench::thread_cpu_ns;

// --- Processes -------------------------------------------------------------------------------

std::string own_directory() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string exe(buf, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// Runs a program to its end and times it: milliseconds and exit code.
struct timed_run {
  double ms = 0;
  int exit_code = -1;
};
std::optional<timed_run> run_timed(const std::vector<std::string>& argv, const std::string& pavo2_dir) {
  const std::uint64_t t0 = monotonic_ns();
  const pid_t pid = spawn(argv, pavo2_dir, "/dev/null", false);
  if (pid < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  timed_run r;
  r.ms = static_cast<double>(monotonic_ns() - t0) / 1e6;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A fresh directory (mode 0700) under $TMPDIR, removed with everything in it at the end.
class scratch_dir {
 public:
  scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/driver-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- 1. Work-area calls ----------------------------------------------------------------------

volatile std::uint32_t sink = 0;

// Runs each measurement once per round, round after round, after a few rounds of warming up, so
// that a machine whose speed drifts slows them all alike. Each measurement returns ns per call.
std::vector<spread> interleaved(std::size_t rounds, const std::vector<std::function<double()>>& measures) {
  const std::size_t warmup = std::max<std::size_t>(2, rounds / 10);
  std::vector<std::vector<double>> ns(measures.size());
  for (std::size_t r = 0; r < warmup + rounds; ++r)
    for (std::size_t m = 0; m < measures.size(); ++m) {
      const double t = measures[m]();
      if (r >= warmup) ns[m].push_back(t);
    }
  std::vector<spread> out;
  for (auto& v : ns) out.push_back(spread_of(std::move(v)));
  return out;
}

// Times `batch` calls of f and returns ns per call; the results go to a sink so that none is
// left out.
template <typename F>
double per_call_ns(std::size_t batch, F f) {
  std::uint32_t acc = 0;
  const std::uint64_t t0 = monotonic_ns();
  for (std::size_t i = 0; i < batch; ++i) acc += f();
  const std::uint64_t t1 = monotonic_ns();
  sink = acc;
  return static_cast<double>(t1 - t0) / static_cast<double>(batch);
}

void work_area_calls(tav::driver::driver_link& link, pavo2::driver_client& client, bool quick) {
  const std::size_t batch = 10'000;
  const std::size_t rounds = quick ? 30 : 300;
  std::printf("\n1. Work-area calls, served in this process from the mapped segment\n");
  std::printf("   (ns per call: median and best of %zu batches of %zu calls)\n", rounds, batch);
  // The key-on byte of the first channel record, as the panel reads it.
  const auto keyon_address = static_cast<std::uint16_t>(link.channel_table + pavo2::keyon_byte);
  registers get_z;
  get_z.ah = fn::get_z;
  registers peek;
  peek.ah = fn::peek;
  peek.si = keyon_address;
  const pavo2::segment_view view = client.view();
  struct row {
    const char* name;
    std::function<double()> measure;
  };
  const row rows[] = {
      {"drv_get_z (driver link)", [&] { return per_call_ns(batch, [&] { return tav::driver::drv_get_z(link); }); }},
      {"drv_peek (driver link)",
       [&] { return per_call_ns(batch, [&] { return tav::driver::drv_peek(link, keyon_address); }); }},
      {"driver_client::call, function 5", [&] { return per_call_ns(batch, [&] { return client.call(get_z).al; }); }},
      {"driver_client::call, function 11", [&] { return per_call_ns(batch, [&] { return client.call(peek).al; }); }},
      {"segment_view::z (the load alone)", [&] { return per_call_ns(batch, [&] { return view.z(); }); }},
  };
  std::vector<std::function<double()>> measures;
  for (const row& r : rows) measures.push_back(r.measure);
  const std::vector<spread> s = interleaved(rounds, measures);
  for (std::size_t i = 0; i < s.size(); ++i)
    std::printf("   %-34s median %7.1f ns   best %7.1f ns\n", rows[i].name, s[i].median, s[i].best);
  check(tav::driver::drv_get_z(link) == view.z(), "drv_get_z does not give the segment's Z value");
}

// --- 2. Action calls -------------------------------------------------------------------------

void print_us(const char* name, const spread& s) {
  std::printf("   %-30s median %7.1f us   p99 %7.1f us   best %6.1f us   worst %8.1f us   (%zu calls)\n", name,
              s.median, s.p99, s.best, s.worst, s.samples);
}

// The floor under a round trip on this machine: the same request and reply between this process
// and a forked echo that waits in poll as the driver does, with no driver work in between.
class echo_process {
 public:
  echo_process() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      static pavo2::request req;
      for (;;) {
        pollfd p{sv[1], POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) ::_exit(1);
        if (::recv(sv[1], &req, sizeof req, MSG_DONTWAIT) == 0) ::_exit(0);
        const pavo2::reply rep;
        (void)::send(sv[1], &rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    ::close(sv[1]);
    fd_ = pid_ > 0 ? sv[0] : -1;
    if (fd_ < 0) ::close(sv[0]);
  }
  ~echo_process() {
    if (fd_ >= 0) ::close(fd_);  // the echo ends at end of file
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  echo_process(const echo_process&) = delete;
  echo_process& operator=(const echo_process&) = delete;

  bool ok() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // One round trip, in microseconds; negative when it failed.
  double round_trip_us() {
    const std::uint64_t t0 = monotonic_ns();
    pavo2::reply rep;
    if (::send(fd_, &request_, sizeof request_, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request_) ||
        ::recv(fd_, &rep, sizeof rep, 0) != static_cast<ssize_t>(sizeof rep))
      return -1;
    return static_cast<double>(monotonic_ns() - t0) / 1e3;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  pavo2::request request_;
};

// Keeps a set of processes (or threads; 0 is the calling thread) on one CPU while it lives, and
// gives them back their own CPUs after.
class pinned_together {
 public:
  explicit pinned_together(std::vector<pid_t> tasks) {
    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(static_cast<std::size_t>(cpu), &one);
    for (const pid_t t : tasks) {
      cpu_set_t own;
      if (cpu < 0 || ::sched_getaffinity(t, sizeof own, &own) != 0) continue;
      if (::sched_setaffinity(t, sizeof one, &one) == 0) saved_.push_back({t, own});
    }
    cpu_ = saved_.size() == tasks.size() ? cpu : -1;
  }
  ~pinned_together() {
    for (auto& [t, own] : saved_) ::sched_setaffinity(t, sizeof own, &own);
  }
  pinned_together(const pinned_together&) = delete;
  pinned_together& operator=(const pinned_together&) = delete;
  // The CPU that all of them are on, or -1 when some could not be moved.
  int cpu() const { return cpu_; }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
  int cpu_ = -1;
};

// One pass of action calls, start / key-on / stop / key-on round after round, with the echo's
// round trips between them so that both meet the same machine.
void action_pass(pavo2::driver_client& client, pid_t driver, echo_process& echo, std::size_t rounds) {
  const int channel = 11;
  registers start, stop, keyon;
  start.ah = fn::start;
  stop.ah = fn::stop;
  keyon.ah = fn::keyon;
  keyon.al = channel;
  keyon.si = 1;  // one key-on, at once
  std::size_t failed = 0;
  auto timed = [&](const registers& r) {
    const std::uint64_t t0 = monotonic_ns();
    client.call(r);
    const std::uint64_t t1 = monotonic_ns();
    if (client.last_status() != pavo2::call_status::done) ++failed;
    return static_cast<double>(t1 - t0) / 1e3;
  };
  const pavo2::segment_view view = client.view();
  for (std::size_t i = 0; i < 100; ++i) {  // warming up
    timed(i % 2 == 0 ? start : stop);
    echo.round_trip_us();
  }
  const std::uint32_t keyons_before = view.keyon_count(channel);
  const cpu_use driver_before = cpu_of(driver);
  const cpu_use echo_before = cpu_of(echo.pid());
  std::vector<double> start_stop_us, keyon_us, echo_us;
  bool playing_seen = true, stopped_seen = true;
  for (std::size_t i = 0; i < rounds; ++i) {
    start_stop_us.push_back(timed(start));
    playing_seen = playing_seen && view.state() == pavo2::play_state::playing;
    keyon_us.push_back(timed(keyon));
    start_stop_us.push_back(timed(stop));
    stopped_seen = stopped_seen && view.state() == pavo2::play_state::stopped;
    keyon_us.push_back(timed(keyon));
    for (int k = 0; k < 2; ++k)
      if (const double us = echo.round_trip_us(); us >= 0) echo_us.push_back(us);
  }
  const cpu_use driver_after = cpu_of(driver);
  const cpu_use echo_after = cpu_of(echo.pid());
  print_us("start / stop alternating", spread_of(start_stop_us));
  print_us("key-on, count 1", spread_of(keyon_us));
  print_us("floor: a bare echo process", spread_of(echo_us));
  // The CPU of the other side, by schedstat: the driver per call, the echo per round trip.
  if (driver_before.sched_ns && driver_after.sched_ns && echo_before.sched_ns && echo_after.sched_ns)
    std::printf("   CPU of the other side: the driver %.1f us per call, the echo %.1f us per round trip\n",
                static_cast<double>(*driver_after.sched_ns - *driver_before.sched_ns) / 1e3 /
                    static_cast<double>(4 * rounds),
                static_cast<double>(*echo_after.sched_ns - *echo_before.sched_ns) / 1e3 /
                    static_cast<double>(std::max<std::size_t>(1, echo_us.size())));
  check(echo_us.size() == 2 * rounds, "the echo process did not answer every request");
  check(failed == 0, std::to_string(failed) + " action calls were not acknowledged: " + client.last_error());
  check(playing_seen && stopped_seen, "the play state did not follow start and stop at once");
  check(view.keyon_count(channel) - keyons_before == 2 * rounds, "the driver did not make one key-on per call");
}

void action_calls(pavo2::driver_client& client, pid_t driver, bool quick) {
  const std::size_t rounds = quick ? 1000 : 10'000;
  std::printf("\n2. Action calls, a round trip to the driver process over its control socket\n");
  echo_process echo;
  if (!echo.ok()) {
    check(false, "cannot start the echo process");
    return;
  }
  std::printf("   where the scheduler puts the caller, the driver and the echo:\n");
  action_pass(client, driver, echo, rounds);
  // On one CPU no wake-up has to cross to another CPU, which in a virtual machine can cost more
  // than the whole call; what is left is the calls' own work.
  const pinned_together pinned({0, driver, echo.pid()});
  if (pinned.cpu() < 0) {
    std::printf("   (cannot move them to one CPU: %s)\n", std::strerror(errno));
    return;
  }
  std::printf("   all three on CPU %d:\n", pinned.cpu());
  action_pass(client, driver, echo, rounds);
}

// --- 3. Change to wake-up --------------------------------------------------------------------

// The driver makes `count` key-ons `every_ms` apart, asked by a second thread over its own
// connection, while this thread sleeps in wait_change and, at each wake, takes the time from the
// change's stamp in the segment.
void wake_latency(pavo2::driver_client& client, pid_t driver, int channel, std::uint16_t count, std::uint8_t every_ms) {
  const pavo2::segment_view view = client.view();
  std::uint32_t seen = view.change_count();
  const std::uint32_t first = seen + 1;  // the counter's value after the first key-on
  const cpu_use driver_before = cpu_of(driver);
  std::atomic<bool> asked_done = false;
  std::string asker_error;
  std::thread asker([&] {
    auto opened = pavo2::driver_client::connect(client.dir());
    if (!opened.client) {
      asker_error = opened.reason;
    } else {
      registers r;
      r.ah = fn::keyon;
      r.al = static_cast<std::uint8_t>(channel);
      r.si = count;
      r.bl = every_ms;
      opened.client->call(r);  // returns after the last key-on
      if (opened.client->last_status() != pavo2::call_status::done) asker_error = "the key-on call was refused";
    }
    asked_done = true;
  });

  std::vector<double> latency_us;
  struct keyon_seen {
    std::uint32_t index;  // 0 for the first key-on
    std::uint64_t stamp;
  };
  std::vector<keyon_seen> observed;
  std::size_t wakes = 0, crowded = 0;  // wakes, and those that found more than one change
  for (;;) {
    const std::uint32_t delivered = seen - (first - 1);
    if (delivered >= count) break;
    if (!view.wait_change(seen, 200)) {
      if (asked_done) break;
      continue;
    }
    // The stamp is read after the counter, and the clock after both, so that a change that comes
    // meanwhile cannot make a wake-up look earlier than its change.
    const std::uint32_t c = view.change_count();
    const std::uint64_t stamp = view.last_change_ns();
    const std::uint64_t now = monotonic_ns();
    ++wakes;
    if (c - seen > 1) ++crowded;
    seen = c;
    latency_us.push_back(static_cast<double>(static_cast<std::int64_t>(now - stamp)) / 1e3);
    observed.push_back({c - first, stamp});
  }
  asker.join();
  const cpu_use driver_after = cpu_of(driver);

  // The driver keeps its key-ons to a schedule, every_ms apart from the first, which it makes as
  // it takes the call. None is early, so the earliest start that the stamps allow is the
  // schedule's; each key-on's stamp behind it is how late the driver made it.
  const std::uint64_t every_ns = static_cast<std::uint64_t>(every_ms) * 1'000'000u;
  std::uint64_t schedule = UINT64_MAX;
  for (const keyon_seen& o : observed) schedule = std::min(schedule, o.stamp - o.index * every_ns);
  std::vector<double> lateness_us;
  for (const keyon_seen& o : observed)
    lateness_us.push_back(static_cast<double>(o.stamp - o.index * every_ns - schedule) / 1e3);
  const spread l = spread_of(latency_us);
  const spread late = spread_of(lateness_us);
  std::printf("   every %2u ms: %zu wakes for %u key-ons (%zu wakes found more than one)\n", every_ms, wakes, count,
              crowded);
  std::printf("     change to wake-up    median %7.1f us   p99 %7.1f us   best %6.1f us   worst %8.1f us\n",
              l.median, l.p99, l.best, l.worst);
  std::printf("     key-on behind its schedule   median %7.1f us   p99 %7.1f us   worst %8.1f us\n", late.median,
              late.p99, late.worst);
  if (driver_before.sched_ns && driver_after.sched_ns)
    std::printf("     the driver's CPU meanwhile   %.1f us per key-on, %ld wake-ups of its own\n",
                static_cast<double>(*driver_after.sched_ns - *driver_before.sched_ns) / 1e3 / count,
                driver_after.voluntary - driver_before.voluntary);
  check(asker_error.empty(), "key-ons: " + asker_error);
  check(seen - (first - 1) == count, "the caller did not see every key-on: " + std::to_string(seen - (first - 1)) +
                                         " of " + std::to_string(count));
}

// --- 4. Idle waiting -------------------------------------------------------------------------

void idle_cost(pavo2::driver_client& client, pid_t driver) {
  constexpr int seconds = 2;
  constexpr int timeout_ms = 100;
  std::printf("\n4. Waiting while nothing changes: wait_change with %d ms timeouts for %d s\n", timeout_ms, seconds);
  const pavo2::segment_view view = client.view();
  // The driver may still be finishing the pass in which it answered the last call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint32_t seen = view.change_count();
  const cpu_use driver_before = cpu_of(driver);
  const std::uint64_t cpu0 = thread_cpu_ns();
  const std::uint64_t t0 = monotonic_ns();
  const std::uint64_t end = t0 + static_cast<std::uint64_t>(seconds) * 1'000'000'000u;
  std::size_t waits = 0, changes = 0;
  while (monotonic_ns() < end) {
    ++waits;
    if (view.wait_change(seen, timeout_ms)) ++changes;
  }
  const std::uint64_t cpu1 = thread_cpu_ns();
  const std::uint64_t t1 = monotonic_ns();
  const cpu_use driver_after = cpu_of(driver);
  const double wall_s = static_cast<double>(t1 - t0) / 1e9;
  const double caller_us = static_cast<double>(cpu1 - cpu0) / 1e3;
  std::printf("   caller: %.1f us of CPU in %.2f s (%.4f%%), %zu waits, %.1f us per wait\n", caller_us, wall_s,
              caller_us / 1e4 / wall_s, waits, caller_us / static_cast<double>(waits));
  std::printf("   driver: %.0f ms of CPU by /proc/PID/stat (tick %ld ms)", driver_after.stat_ms - driver_before.stat_ms,
              1000 / ::sysconf(_SC_CLK_TCK));
  if (driver_before.sched_ns && driver_after.sched_ns)
    std::printf(", %.1f us by schedstat", static_cast<double>(*driver_after.sched_ns - *driver_before.sched_ns) / 1e3);
  std::printf(", %ld wake-ups\n", driver_after.voluntary - driver_before.voluntary +
                                      driver_after.involuntary - driver_before.involuntary);
  check(changes == 0, "something changed while the driver was idle");
  check(waits <= static_cast<std::size_t>(seconds * 1000 / timeout_ms) + 1,
        "wait_change returned before its timeout: " + std::to_string(waits) + " waits");
}

// The player's side while nothing changes: its driver port (with the thread asleep on the
// connection) and its change watcher, which should sleep the whole time.
void link_idle() {
  constexpr int seconds = 2;
  std::printf("\n   the player's driver link (port and change watcher) for %d s while nothing changes:\n", seconds);
  tav::driver::connection c = tav::driver::connect_resident_driver();
  if (!c.port) {
    check(false, "the player's driver link cannot reach the driver: " + c.reason);
    return;
  }
  std::atomic<int> notified{0};
  rusage before{}, after{};
  std::uint64_t t0 = 0, t1 = 0;
  {
    const tav::driver::change_watcher watcher(*c.port, [&] { ++notified; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its threads are asleep by then
    ::getrusage(RUSAGE_SELF, &before);
    t0 = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    t1 = monotonic_ns();
    ::getrusage(RUSAGE_SELF, &after);
  }
  const long switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
  const double cpu_us = static_cast<double>((after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1'000'000 +
                                            (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                                            (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1'000'000 +
                                            (after.ru_stime.tv_usec - before.ru_stime.tv_usec));
  std::printf("   link: %ld wake-ups of this process in %.2f s besides this thread's own sleep, %.0f us of CPU"
              " (%.4f%% of a core)\n",
              std::max(0L, switches - 1), static_cast<double>(t1 - t0) / 1e9, cpu_us,
              cpu_us / 1e4 / (static_cast<double>(t1 - t0) / 1e9));
  check(notified == 0, "the change watcher woke while nothing changed");
}

// --- 5. The commands -------------------------------------------------------------------------

void commands(const std::string& pavo2, const std::string& dir, bool quick) {
  const std::size_t runs = quick ? 3 : 10;
  std::printf("\n5. The driver's commands, wall time per run (%zu rounds, in a directory of their own; `true` and\n"
              "   `pavo2 z 5` taken in turn, five of each a round, against the driver the round started)\n",
              runs);
  std::vector<double> true_ms, start_ms, z_ms, stop_ms, run_ms;
  bool ok = true;
  auto timed = [&](const std::vector<std::string>& argv, std::vector<double>& into) {
    const auto r = run_timed(argv, dir);
    if (!r || r->exit_code != 0) {
      ok = false;
      return;
    }
    into.push_back(r->ms);
  };
  for (std::size_t i = 0; i < runs + 1 && ok; ++i) {  // the first round warms the caches
    std::vector<double> ignored;
    const bool keep = i > 0;
    timed({pavo2, "start"}, keep ? start_ms : ignored);
    for (int z = 0; z < 5; ++z) {
      timed({"true"}, keep ? true_ms : ignored);
      timed({pavo2, "z", "5"}, keep ? z_ms : ignored);
    }
    timed({pavo2, "stop"}, keep ? stop_ms : ignored);
    timed({pavo2, "run", "--", "true"}, keep ? run_ms : ignored);
  }
  // A driver left behind by a failed round must not outlive the benchmark.
  if (!ok) (void)run_timed({pavo2, "stop"}, dir);
  auto row = [](const char* name, const std::vector<double>& ms) {
    const spread s = spread_of(ms);
    std::printf("   %-36s median %7.2f ms   best %7.2f ms   worst %7.2f ms\n", name, s.median, s.best, s.worst);
  };
  row("true (the cost of starting a process)", true_ms);
  row("pavo2 z 5 (a command that calls it)", z_ms);
  row("pavo2 start", start_ms);
  row("pavo2 stop", stop_ms);
  row("pavo2 run -- true", run_ms);
  check(ok, "a command failed or did not end with exit code 0");
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else {
      std::printf("usage: driver_bench [--quick]\n"
                  "  Starts the pavo2 beside this program in a private directory and measures the\n"
                  "  driver's calls, its change notification and its idle cost.\n"
                  "  --quick  fewer calls and changes (a few seconds)\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::printf("TAV98 resident driver benchmark%s\n", quick ? " (quick)" : "");
  const std::string pavo2 = own_directory() + "/pavo2";
  if (::access(pavo2.c_str(), X_OK) != 0) {
    std::printf("the driver %s could not be started: %s\n", pavo2.c_str(), std::strerror(errno));
    return 1;
  }
  const scratch_dir scratch;
  if (scratch.path().empty()) {
    std::printf("cannot make a temporary directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string dir = scratch.path() + "/pavo2";
  // The player's driver link finds the driver through PAVO2_DIR, as tav98 does.
  ::setenv("PAVO2_DIR", dir.c_str(), 1);

  {
    driver_process driver(pavo2, dir, scratch.path() + "/pavo2.log");
    if (const std::string why = driver.wait_ready(10'000); !why.empty()) {
      std::printf("the driver %s could not be started: %s\n%s", pavo2.c_str(), why.c_str(), driver.log_tail().c_str());
      return 1;
    }
    std::printf("driver: %s start --foreground, pid %d, PAVO2_DIR=%s\n", pavo2.c_str(), static_cast<int>(driver.pid()),
                dir.c_str());

    auto opened = pavo2::driver_client::connect(dir);
    tav::driver::connection link_port = tav::driver::connect_resident_driver();
    tav::driver::driver_link link;
    link.port = link_port.port.get();
    if (!opened.client || !link.port || !tav::driver::probe_driver(link)) {
      std::printf("cannot reach the driver: %s%s\n", opened.reason.c_str(), link_port.reason.c_str());
      return 1;
    }
    pavo2::driver_client& client = *opened.client;

    work_area_calls(link, client, quick);
    action_calls(client, driver.pid(), quick);
    std::printf("\n3. From a change made by the driver (a key-on) to a caller asleep in wait_change waking up\n");
    wake_latency(client, driver.pid(), 1, quick ? 500 : 3000, 1);
    if (!quick) wake_latency(client, driver.pid(), 2, 250, 20);
    idle_cost(client, driver.pid());
    link_idle();

    const auto driver_exit = driver.stop();
    check(driver_exit && *driver_exit == 0, "the driver did not end with exit code 0 on SIGTERM");
  }
  commands(pavo2, scratch.path() + "/commands", quick);

  std::printf("\n%s\n", tav::bench::all_good ? "All checks passed." : "SOME CHECKS FAILED (marked ** above).");
  return tav::bench::all_good ? 0 : 1;
}
