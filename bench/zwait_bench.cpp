// zwait_bench: what a waiting tav98 costs while it waits for the driver's Z value, and how soon
// it ends once the value comes, against a real `pavo2` that this program starts in a private
// directory and ends again.
//
//   1. the CPU that a waiting tav98 -Z5 uses while nothing happens
//   2. from setting Z to 5 in this process to tav98 -Z5 having exited
//   3. starting and ending tav98 -E, against which the figures of 2 are read
//   4. the CPU and wake-ups, thread by thread, of tav98 waiting in `wait 9` with the panel hidden
//      and with all its meters and the information block shown
//   5. the console's own wake-ups: the same waits run in this process over the driver's segment,
//      each sleep of the waiting passes counted by how it ended (an event, or its deadline)
//
// 1-4 are run with no terminal (its own session, standard output a pipe) and inside a
// pseudo-terminal of 80x25 that answers nothing, or answers the device-attributes question.
//
//   zwait_bench [--quick]
#include "bench_support.hpp"
#include "compiler/compiler.hpp"
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"
#include "pavo2/client.hpp"
#include "pavo2/segment.hpp"
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"
#include "platform/text_stream.hpp"
#include "platform/vram_screen.hpp"
#include "platform/waiter.hpp"
#include "status/panel.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

using tav::bench::check;
using tav::bench::cpu_of;
using tav::bench::cpu_use;
using tav::bench::monotonic_ns;
using tav::bench::ms_between;
using tav::bench::program_run;
using tav::bench::seat;
using tav::bench::seat_name;
using tav::bench::shown;
using tav::bench::spread;
using tav::bench::spread_of;
using tav::bench::thread_use;

constexpr seat all_seats[] = {seat::no_terminal, seat::terminal_silent, seat::terminal_answering};
constexpr std::uint8_t waited_z = 5;
constexpr std::uint8_t other_z = 3;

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
    print_cpu_share(seat_name(s), a, b, wall_ms);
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

// --- 4. wait 9, the panel hidden and shown -------------------------------------------------

struct waiting_scenario {
  const char* name;
  const char* file;
  const char* text;
};

constexpr waiting_scenario waiting_scenarios[] = {
    {"hidden", "WAITH.TAV", "wait 9\n"},
    {"shown, dark", "WAITS.TAV", "status_mode 11,1\nwait 9\n"},
};

void waiting_cpu(pavo2::segment_view view, const std::string& tav98, const std::string& pavo2_dir,
                 const tav::testing::temp_dir& files, int span_ms) {
  constexpr std::uint8_t waited = 9;
  constexpr int from_ms = 1500;
  std::printf("\n4. CPU of tav98 on `wait %u` while the Z value stays %u: /proc/PID from %.1f s to %.1f s after its"
              " start,\n   the panel hidden, or shown whole (status_mode 11,1) with its meters dark\n"
              "   (threads by name: main; tav98-watch, the driver link's change watcher; tav98-hangup, its"
              " port's watch on the connection;\n   with a terminal tav98-keys, the key reader, and tav98-screen,"
              " the renderer)\n",
              waited, other_z, from_ms / 1000.0, (from_ms + span_ms) / 1000.0);
  for (const waiting_scenario& w : waiting_scenarios) {
    const std::string file = files.write(w.file, w.text);
    for (const seat s : {seat::no_terminal, seat::terminal_answering}) {
      view.set_z(other_z);
      program_run run(s, {tav98, file}, pavo2_dir);
      if (!run.started()) {
        check(false, std::string("cannot start tav98 (") + seat_name(s) + ")");
        continue;
      }
      const std::uint64_t t0 = monotonic_ns();
      run.idle(from_ms);
      const cpu_use a = cpu_of(run.pid());
      const std::uint64_t ta = monotonic_ns();
      run.idle(static_cast<int>(from_ms + span_ms - ms_between(t0, ta)));
      const cpu_use b = cpu_of(run.pid());
      const std::uint64_t tb = monotonic_ns();
      const bool running = !run.wait_exited(0);
      view.set_z(waited);
      const bool exited = run.read_until_exited(5000);
      const auto code = run.reap(5000);
      const std::string name = std::string(w.name) + ", " + (s == seat::no_terminal ? "no terminal" : "terminal");
      print_cpu_share(name.c_str(), a, b, ms_between(ta, tb));
      check(running, "tav98 ended before the Z value was set (" + name + ")");
      check(exited, "tav98 did not end within 5 s of Z (" + name + ")");
      check_end("wait 9, " + name, run, code, 0);
    }
  }
}

// --- 5. The console's own wake-ups -----------------------------------------------------------

// The waiter of tav98 (an event gate woken by the driver's change watcher), counting how each
// sleep of a waiting pass ended.
class counting_waiter final : public tav::platform::idle_waiter {
 public:
  bool wait_for_event(std::optional<time_point> deadline) override {
    const bool woken = gate.wait_for_event(deadline);
    (woken ? by_event : by_deadline).fetch_add(1, std::memory_order_relaxed);
    return woken;
  }
  tav::platform::event_gate gate;
  std::atomic<long> by_event{0}, by_deadline{0};
};

void console_wakeups(pavo2::segment_view view, const std::string& pavo2_dir, int span_ms) {
  using namespace tav;
  std::printf("\n5. The console's own wake-ups in `wait 9` (in this process, the driver's segment, %.1f s each):"
              " sleeps of the waiting passes ended by an event or by their deadline, and the CPU of the thread\n",
              span_ms / 1000.0);
  struct variant {
    const char* name;
    const char* text;
    bool periodic;  // something shown moves by itself
  };
  const variant variants[] = {
      {"panel hidden", "wait 9\n", false},
      {"information block only", "status_mode 0,1\nwait 9\n", true},
      {"eleven meters dark + information", "status_mode 11,1\nwait 9\n", true},
  };
  ::setenv("PAVO2_DIR", pavo2_dir.c_str(), 1);
  for (const variant& v : variants) {
    view.set_z(other_z);
    driver::connection c = driver::connect_resident_driver();
    if (!c.port) {
      check(false, "cannot reach the driver: " + c.reason);
      return;
    }
    driver::driver_link link;
    link.port = c.port.get();
    if (!driver::probe_driver(link)) {
      check(false, "no driver signature");
      return;
    }
    platform::vram_screen screen;
    platform::no_keyboard keyboard;
    platform::system_clock clock;
    console::console con(screen, keyboard, clock);
    counting_waiter waiter;
    con.waiter = &waiter;
    driver::change_watcher watcher(*c.port, [&waiter] { waiter.gate.notify(); });
    interp::sync_state sync;
    const std::string name = "WAIT.TAV";
    status::panel panel{{}, con, link, sync, name};
    con.on_poll = [&panel] { status::draw_status_panel(panel); };

    compiler::compiled_scenario scenario;
    testing::recording_output report, out;
    testing::recording_shell shell;
    {
      testing::fake_clock quiet_clock;
      testing::fake_keyboard quiet_keys;
      console::console quiet{quiet_keys, quiet_clock};
      compiler::compile_context ctx{report, quiet, "pvp", "pload"};
      const std::string_view text = v.text;
      platform::text_stream file(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (compiler::compile_statements(ctx, file, 0, scenario)) {
        check(false, "the scenario does not compile: " + report.text);
        return;
      }
    }
    interp::machine m{scenario, con, link, shell, out, sync, {}, 0, [] {}, {}};
    std::thread runner([&m] { interp::run_scenario(m); });
    clockid_t cpu_clock{};
    ::pthread_getcpuclockid(runner.native_handle(), &cpu_clock);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long e0 = waiter.by_event.load(), d0 = waiter.by_deadline.load();
    const std::uint64_t c0 = tav::bench::clock_ns(cpu_clock), t0 = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(span_ms));
    const long e1 = waiter.by_event.load(), d1 = waiter.by_deadline.load();
    const std::uint64_t c1 = tav::bench::clock_ns(cpu_clock), t1 = monotonic_ns();
    view.set_z(9);
    runner.join();
    const double seconds = ms_between(t0, t1) / 1000.0;
    const double cpu_ms = static_cast<double>(c1 - c0) / 1e6;
    std::printf("   %-34s by event %5.1f/s   by deadline %5.1f/s   CPU %7.3f ms = %.4f%% of a core\n", v.name,
                static_cast<double>(e1 - e0) / seconds, static_cast<double>(d1 - d0) / seconds, cpu_ms,
                cpu_ms / 10.0 / seconds);
    if (!v.periodic)
      check(d1 == d0 && e1 == e0, std::string(v.name) + ": the waiting passes woke " + std::to_string(d1 - d0) +
                                      " times by a deadline and " + std::to_string(e1 - e0) + " times by an event");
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
                  "  its CPU while it waits, and the time from the Z value to its exit; then tav98 in `wait 9`\n"
                  "  with the panel hidden and shown, and the console's own wake-ups there, in this process.\n"
                  "  --quick  10 runs in place of 50, waits of 3 s in place of 10 s\n");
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

  tav::bench::driver_process driver(tav::testing::pavo2_binary(), dir, scratch / "pavo2.log");
  if (const std::string why = driver.wait_ready(10'000); !why.empty()) {
    std::printf("the driver %s could not be started: %s\n%s", tav::testing::pavo2_binary().c_str(), why.c_str(),
                driver.log_tail().c_str());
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
  const int span_ms = quick ? 3000 : 10'000;
  waiting_cpu(view, tav98, dir, scratch, span_ms);
  console_wakeups(view, dir, span_ms);

  opened.client.reset();
  const auto ended = driver.stop();
  check(ended && *ended == 0, "the driver did not end with exit code 0 on SIGTERM:\n" + driver.log_tail());
  std::printf("\n%s\n", tav::bench::all_good ? "All checks passed." : "SOME CHECKS FAILED (marked ** above).");
  return tav::bench::all_good ? 0 : 1;
}
