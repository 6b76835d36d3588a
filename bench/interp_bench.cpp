// interp_bench: how fast the scenario interpreter runs, in-process and in the real program, what a
// scenario waiting in `wait` costs, how soon the text after a `wait` reaches the terminal once the
// Z value comes, and what an external program costs per statement. The real program runs against
// a `pavo2` that this program starts in a private directory and ends again.
//
//   1. statements per second of a straight run of color / locate / print: run_scenario in-process
//      over a text VRAM and the tests' fakes, and the real tav98 with and without a terminal
//   2. the CPU of tav98 waiting in `wait 9` for 10 s while the Z value is elsewhere
//   3. from setting Z to 7 to the text after `wait 7` read from tav98's pseudo-terminal
//   4. 50 `system "true"` and 50 `system "echo x"` against 50 `print`, in a pseudo-terminal
//
//   interp_bench [--quick] [--part N] [--print-scenario]
#include "bench_support.hpp"
#include "compiler/compiler.hpp"
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"
#include "pavo2/client.hpp"
#include "pavo2/segment.hpp"
#include "platform/exit.hpp"
#include "platform/text_stream.hpp"
#include "platform/vram_screen.hpp"
#include "status/panel.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <span>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tav;
using bench::check;
using bench::monotonic_ns;
using bench::ms_between;
using bench::program_run;
using bench::seat;
using bench::seat_name;
using bench::shown;
using bench::spread;
using bench::spread_of;

// --- The straight run --------------------------------------------------------------------------

// The statements of the run's body.
enum class body { mixed, color, locate, print };

const char* body_name(body b) {
  switch (b) {
    case body::mixed: return "color, locate, print in turn";
    case body::color: return "color alone";
    case body::locate: return "locate alone";
    case body::print: return "print alone (the text flows on and scrolls)";
  }
  return "";
}

// Texts of 10 to 20 bytes, ASCII and Shift-JIS.
constexpr std::array texts = {
    "Hello, world",
    "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81" "A\x90\xA2\x8A" "E",  // こんにちは、世界
    "Scene 7: the harbour",
    "\x91\xE6\x88\xEA\x8F\xCD\x81@\x92\xA9",  // 第一章　朝
};

struct straight_run {
  std::string text;
  std::size_t statements = 0;  // run from the first to `end`
  std::size_t code_words = 0;  // as the compiler must count them
  std::size_t strings = 0;
  std::size_t body_statements = 0;
  // Where the last text of a mixed body stands (0-based column and row) and what it is.
  int last_x = -1, last_y = -1;
  std::string last_text;
};

// A scenario near the limits of 5000 code words and 2000 strings that runs its body
// rounds x calls times: the main line calls ROUND `rounds` times, ROUND calls BODY `calls` times,
// and BODY is as long a straight run as the limits leave room for.
straight_run straight_scenario(body b, std::size_t rounds, std::size_t calls) {
  using compiler::compiled_scenario;
  straight_run r;
  // gosub: 2 words and a string; end, return: 1 word; label: nothing.
  const std::size_t frame_words = 2 * rounds + 1 + 2 * calls + 1 + 1;
  const std::size_t frame_strings = rounds + calls;
  const std::size_t room = compiled_scenario::code_limit - frame_words;
  const std::size_t string_room = compiled_scenario::string_limit - frame_strings;
  std::size_t n = 0;  // body statements
  switch (b) {
    case body::mixed: n = 3 * std::min(room / 7, string_room); break;
    case body::color: n = room / 2; break;
    case body::locate: n = room / 3; break;
    case body::print: n = std::min(room / 2, string_room); break;
  }
  std::string& t = r.text;
  for (std::size_t i = 0; i < rounds; ++i) t += "gosub ROUND\n";
  t += "end\nlabel ROUND\n";
  for (std::size_t i = 0; i < calls; ++i) t += "gosub BODY\n";
  t += "return\nlabel BODY\n";
  std::size_t words = frame_words, strings = frame_strings;
  for (std::size_t i = 0; i < n; ++i) {
    const body kind = b == body::mixed ? std::array{body::color, body::locate, body::print}[i % 3] : b;
    const std::size_t k = b == body::mixed ? i / 3 : i;
    switch (kind) {
      case body::color:
        t += "color " + std::to_string(1 + k % 15) + "\n";
        words += 2;
        break;
      case body::locate:
        r.last_x = static_cast<int>((k * 7) % 60);
        r.last_y = static_cast<int>((k * 5) % 23);
        t += "locate " + std::to_string(r.last_x) + ", " + std::to_string(r.last_y) + "\n";
        words += 3;
        break;
      case body::print:
        r.last_text = texts[k % texts.size()];
        t += "print \"" + r.last_text + "\"\n";
        words += 2;
        ++strings;
        break;
      case body::mixed: break;
    }
  }
  t += "return\n";
  r.code_words = words;
  r.strings = strings;
  r.body_statements = n;
  // The main line: its gosubs and `end`; each ROUND: its gosubs and `return`; each BODY: its
  // statements and `return`.
  r.statements = rounds + 1 + rounds * (calls + 1) + rounds * calls * (n + 1);
  return r;
}

// --- 1a. In-process ----------------------------------------------------------------------------

// run_scenario over a text VRAM, with the fakes of the tests for the keyboard, the clock, the
// driver and the shell. The status panel is hooked into every poll only when asked, as tav98
// hooks it.
struct interp_rig {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  testing::fake_driver_port port;
  testing::recording_shell shell;
  platform::vram_screen screen;
  console::console con{screen, keyboard, clock};
  driver::driver_link link;
  interp::sync_state sync;
  std::string name = "STRAIGHT.TAV";
  status::panel panel{{}, con, link, sync, name};

  interp_rig() {
    link.port = &port;
    check(driver::probe_driver(link), "the fake driver was not found");
    port.calls.clear();
  }

  std::optional<compiler::compiled_scenario> compile(const straight_run& run) {
    testing::recording_output report;
    testing::fake_clock c;
    testing::fake_keyboard k;
    console::console quiet{k, c};
    compiler::compile_context ctx{report, quiet, "pvp", "pload"};
    platform::text_stream file(std::span(reinterpret_cast<const std::uint8_t*>(run.text.data()), run.text.size()));
    compiler::compiled_scenario s;
    bool stopped = true;
    try {
      stopped = compiler::compile_statements(ctx, file, 0, s);
    } catch (const platform::program_exit&) {
    }
    check(!stopped, "the straight run did not compile: " + shown(report.text));
    check(s.code_count() == run.code_words && s.string_count() == run.strings,
          "the straight run compiled to " + std::to_string(s.code_count()) + " code words and " +
              std::to_string(s.string_count()) + " strings, not " + std::to_string(run.code_words) + " and " +
              std::to_string(run.strings));
    if (stopped) return std::nullopt;
    return s;
  }

  // One run from the first statement; its exit code (`end` gives 0), or -1 when it returned.
  int run(const compiler::compiled_scenario& s, std::function<void()> on_poll) {
    con.on_poll = std::move(on_poll);
    interp::machine m{s, con, link, shell, out, sync, {}, 0, [] {}, {}};
    int code = -1;
    try {
      interp::run_scenario(m);
    } catch (const platform::program_exit& e) {
      code = e.code;
    }
    con.on_poll = nullptr;
    return code;
  }
};

// What the panel is, on every poll.
enum class panel_use { none, hidden, shown };

const char* panel_label(panel_use p) {
  switch (p) {
    case panel_use::none: return "no panel";
    case panel_use::hidden: return "panel hooked, hidden (as by default)";
    case panel_use::shown: return "panel shown (status_mode 11, 1)";
  }
  return "";
}

struct in_process_case {
  body b;
  panel_use panel;
  bool resident;       // the driver link reaches the resident pavo2 instead of the fake
  std::size_t rounds;  // of 20 calls of the body each
  straight_run run;
  std::optional<compiler::compiled_scenario> compiled;
  std::vector<double> ns_per_statement;
};

// The texts that the body prints, one after the other, straight into a text VRAM: ns per text.
double vram_print_ns(const straight_run& run) {
  std::vector<std::string> printed;
  for (std::size_t k = 0; k < run.body_statements / 3; ++k) printed.emplace_back(texts[k % texts.size()]);
  platform::vram_screen screen;
  const std::uint64_t t0 = monotonic_ns();
  for (std::size_t r = 0; r < 100; ++r)
    for (const std::string& t : printed) {
      screen.go_to(1, 1);
      screen.print(t);
    }
  const std::uint64_t t1 = monotonic_ns();
  return static_cast<double>(t1 - t0) / static_cast<double>(100 * printed.size());
}

void in_process(driver::driver_port* resident, bool quick) {
  const std::size_t repeats = quick ? 3 : 10;
  std::printf("\n1a. In-process: run_scenario over a text VRAM, fake keyboard and clock, recording shell\n");
  std::printf("    (scenarios near 5000 code words whose body runs 20 times a round; the driver the fake one\n"
              "    unless said; %zu runs of each, interleaved; ns and millions of statements per second)\n",
              repeats);
  interp_rig rig;
  std::vector<in_process_case> cases = {
      {body::mixed, panel_use::none, false, 20, {}, {}, {}},
      {body::color, panel_use::none, false, 50, {}, {}, {}},
      {body::locate, panel_use::none, false, 50, {}, {}, {}},
      {body::print, panel_use::none, false, 10, {}, {}, {}},
      {body::mixed, panel_use::hidden, false, 20, {}, {}, {}},
      {body::mixed, panel_use::hidden, true, 20, {}, {}, {}},
      {body::mixed, panel_use::shown, false, 1, {}, {}, {}},
  };
  auto hook = [&rig](panel_use p) -> std::function<void()> {
    if (p == panel_use::none) return nullptr;
    // The fake driver records every call; the panel's eleven reads a poll are let go at once.
    return [&rig] {
      status::draw_status_panel(rig.panel);
      rig.port.calls.clear();
    };
  };
  // The driver link and the panel's state as the case wants them.
  auto prepare = [&rig, resident](const in_process_case& c) {
    rig.link = {};
    rig.link.port = c.resident && resident != nullptr ? resident : &rig.port;
    check(driver::probe_driver(rig.link), "the driver was not found");
    rig.sync = {};
    if (c.panel == panel_use::shown) {
      rig.sync.status_channels = 11;
      rig.sync.status_info = 1;
    }
  };
  for (in_process_case& c : cases) {
    if (c.resident && resident == nullptr) continue;
    c.run = straight_scenario(c.b, c.rounds, 20);
    c.compiled = rig.compile(c.run);
    if (!c.compiled) continue;
    // Once counting the polls (one a statement) and looking at the screen afterwards.
    prepare(c);
    std::size_t polls = 0;
    auto inner = hook(c.panel);
    const int code = rig.run(*c.compiled, [&] {
      ++polls;
      if (inner) inner();
    });
    check(code == 0, std::string(body_name(c.b)) + ": the run did not end with `end`");
    check(polls == c.run.statements, std::string(body_name(c.b)) + ": " + std::to_string(polls) +
                                         " statements run, not " + std::to_string(c.run.statements));
    if (!c.run.last_text.empty() && c.run.last_x >= 0) {
      // The last text, printed alone at the top-left of a screen of its own, against the cells
      // where the last locate put it (in whatever colour).
      platform::vram_screen alone;
      alone.print(c.run.last_text);
      const platform::screen_image want = alone.snapshot();
      const platform::screen_image got = rig.screen.snapshot();
      bool same = true;
      for (int i = 0; i < want.cursor_x; ++i) {
        const platform::cell& g =
            got.cells[static_cast<std::size_t>(c.run.last_y)][static_cast<std::size_t>(c.run.last_x + i)];
        const platform::cell& w = want.cells[0][static_cast<std::size_t>(i)];
        same = same && g.ch == w.ch && g.part == w.part;
      }
      check(same, std::string(body_name(c.b)) + ": the last text is not where the last locate put it: " +
                      rig.screen.row_text(c.run.last_y));
    }
    check(rig.shell.commands.empty(), "a command was run");
  }
  std::vector<double> vram_ns;
  for (std::size_t r = 0; r < repeats + 1; ++r) {  // the first round warms the caches
    for (in_process_case& c : cases) {
      if (!c.compiled) continue;
      prepare(c);
      const auto on_poll = hook(c.panel);
      const std::uint64_t t0 = monotonic_ns();
      rig.run(*c.compiled, on_poll);
      const std::uint64_t t1 = monotonic_ns();
      if (r > 0) c.ns_per_statement.push_back(static_cast<double>(t1 - t0) / static_cast<double>(c.run.statements));
    }
    const double ns = vram_print_ns(cases[0].run);
    if (r > 0) vram_ns.push_back(ns);
  }
  for (const in_process_case& c : cases) {
    if (!c.compiled) continue;
    const spread s = spread_of(c.ns_per_statement);
    const std::string how = std::string(panel_label(c.panel)) + (c.resident ? ", the resident pavo2" : "");
    std::printf("   %s, %s: %zu statements (body %zu)\n", body_name(c.b), how.c_str(), c.run.statements,
                c.run.body_statements);
    std::printf("     median %8.1f ns = %6.2f M/s   best %8.1f ns = %6.2f M/s\n", s.median,
                s.median > 0 ? 1e3 / s.median : 0.0, s.best, s.best > 0 ? 1e3 / s.best : 0.0);
  }
  const spread v = spread_of(vram_ns);
  std::printf("   the body's texts into a text VRAM alone (vram_screen::go_to and print, no interpreter)\n");
  std::printf("     median %8.1f ns a text   best %8.1f ns\n", v.median, v.best);
}

// --- The real program --------------------------------------------------------------------------

struct program_setup {
  std::string tav98;
  std::string pavo2_dir;
  const testing::temp_dir& files;
  pavo2::segment_view view;
};

// Checks how a run of tav98 ended: its exit code, with its output when it is not the expected one.
void check_end(const std::string& what, program_run& run, const std::optional<int>& code, int expected) {
  check(code && *code == expected, what + ": exit code " + (code ? std::to_string(*code) : "none (killed)") +
                                       ", not " + std::to_string(expected) + "; output: " + shown(run.output()));
}

// One run to its end: from before the fork to the exit, in ms (nothing when it did not end).
std::optional<double> timed_run(program_setup& p, seat s, const std::string& file, const std::string& what) {
  const std::uint64_t t0 = monotonic_ns();
  program_run run(s, {p.tav98, file}, p.pavo2_dir);
  const bool exited = run.started() && run.read_until_exited(60'000);
  const std::uint64_t t1 = monotonic_ns();
  const auto code = run.reap(5000);
  check(exited, what + ": tav98 did not end within 60 s");
  check_end(what + " (" + seat_name(s) + ")", run, code, 0);
  if (!exited) return std::nullopt;
  return ms_between(t0, t1);
}

// --- 1b. End to end ----------------------------------------------------------------------------

void end_to_end(program_setup& p, bool quick) {
  const std::size_t runs = quick ? 2 : 5;
  const straight_run run = straight_scenario(body::mixed, 50, 20);
  const std::string whole = p.files.write("STRAIGHT.TAV", run.text);
  const std::string end_first = p.files.write("ENDFIRST.TAV", "end\n" + run.text);
  const std::string end_alone = p.files.write("END.TAV", "end\n");
  std::printf("\n1b. End to end: tav98 FILE against the resident pavo2, from before the fork to its exit\n");
  std::printf("    (the straight run of 1a, color, locate, print in turn: %zu statements; %zu runs of each,"
              " interleaved)\n",
              run.statements, runs);
  constexpr seat seats[] = {seat::no_terminal, seat::terminal_answering};
  struct row {
    seat where;
    std::vector<double> alone, first, all;
  };
  std::vector<row> rows;
  for (const seat s : seats) rows.push_back({s, {}, {}, {}});
  for (std::size_t r = 0; r < runs + 1; ++r) {  // the first round warms the caches
    for (row& w : rows) {
      const auto a = timed_run(p, w.where, end_alone, "END.TAV");
      const auto f = timed_run(p, w.where, end_first, "ENDFIRST.TAV");
      const auto t = timed_run(p, w.where, whole, "STRAIGHT.TAV");
      if (r == 0 || !a || !f || !t) continue;
      w.alone.push_back(*a);
      w.first.push_back(*f);
      w.all.push_back(*t);
    }
  }
  for (const row& w : rows) {
    const spread a = spread_of(w.alone), f = spread_of(w.first), t = spread_of(w.all);
    std::printf("   %s\n", seat_name(w.where));
    std::printf("     `end` alone        median %8.2f ms   best %8.2f ms\n", a.median, a.best);
    std::printf("     `end`, then all    median %8.2f ms   best %8.2f ms   (the compile of the whole: %+.2f ms)\n",
                f.median, f.best, f.median - a.median);
    std::printf("     the straight run   median %8.2f ms   best %8.2f ms\n", t.median, t.best);
    const double run_ms = t.median - a.median;
    const double best_ms = t.best - a.best;
    if (run_ms > 0 && best_ms > 0)
      std::printf("     run less `end` alone: median %7.2f ms = %5.2f M statements/s (%.0f ns each);"
                  " best %7.2f ms = %5.2f M/s\n",
                  run_ms, static_cast<double>(run.statements) / run_ms / 1e3,
                  run_ms * 1e6 / static_cast<double>(run.statements), best_ms,
                  static_cast<double>(run.statements) / best_ms / 1e3);
  }
}

// --- 2. CPU while waiting ----------------------------------------------------------------------

void waiting_cpu(program_setup& p) {
  constexpr std::uint8_t waited = 9, other = 3;
  constexpr int from_ms = 1500, span_ms = 10'000;
  std::printf("\n2. CPU of tav98 on `wait %u` while the Z value stays %u: /proc/PID from %.1f s to %.1f s after its"
              " start\n",
              waited, other, from_ms / 1000.0, (from_ms + span_ms) / 1000.0);
  const std::string file = p.files.write("WAIT9.TAV", "wait 9\n");
  for (const seat s : {seat::no_terminal, seat::terminal_answering}) {
    p.view.set_z(other);
    program_run run(s, {p.tav98, file}, p.pavo2_dir);
    if (!run.started()) {
      check(false, std::string("cannot start tav98 (") + seat_name(s) + ")");
      continue;
    }
    const std::uint64_t t0 = monotonic_ns();
    run.idle(from_ms);
    const bench::cpu_use a = bench::cpu_of(run.pid());
    const std::uint64_t ta = monotonic_ns();
    run.idle(static_cast<int>(from_ms + span_ms - ms_between(t0, ta)));
    const bench::cpu_use b = bench::cpu_of(run.pid());
    const std::uint64_t tb = monotonic_ns();
    const bool running = !run.wait_exited(0);
    p.view.set_z(waited);
    const bool exited = run.read_until_exited(5000);
    const auto code = run.reap(5000);

    const double wall_ms = ms_between(ta, tb);
    print_cpu_share(seat_name(s), a, b, wall_ms);
    check(running, std::string("tav98 ended before the Z value was set (") + seat_name(s) + ")");
    check(exited, std::string("tav98 did not end within 5 s of Z (") + seat_name(s) + ")");
    check_end(std::string("wait 9, ") + seat_name(s), run, code, 0);
  }
}

// --- 3. Z to text on the terminal --------------------------------------------------------------

// The floors under the figure: the same text written by a thread of this process to a
// pseudo-terminal's program side, or to a pipe, and read by this thread asleep in poll, as the
// figure's reader is: from the write to the read, with one wake-up and no program in between.
std::vector<double> wake_floor_ms(std::string_view text, std::size_t runs, bool pty) {
  std::vector<double> ms;
  int read_fd = -1, write_fd = -1;
  if (pty) {
    if (::openpty(&read_fd, &write_fd, nullptr, nullptr, nullptr) != 0) {
      check(false, "cannot open a pseudo-terminal");
      return ms;
    }
    termios t{};
    ::tcgetattr(write_fd, &t);
    ::cfmakeraw(&t);  // the program's side of tav98's terminal is raw too
    ::tcsetattr(write_fd, TCSANOW, &t);
  } else {
    int fds[2];
    if (::pipe(fds) != 0) {
      check(false, "cannot make a pipe");
      return ms;
    }
    read_fd = fds[0];
    write_fd = fds[1];
  }
  for (std::size_t r = 0; r < runs + 1; ++r) {  // the first round warms the caches
    std::atomic<std::uint64_t> written{0};
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader is asleep by then
      written = monotonic_ns();
      if (::write(write_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) written = 0;
    });
    std::size_t got = 0;
    char buf[256];
    while (got < text.size()) {
      pollfd p{read_fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::uint64_t t1 = monotonic_ns();
    writer.join();
    check(got == text.size() && written != 0, "the text written did not come out");
    if (r > 0 && written != 0) ms.push_back(ms_between(written, t1));
  }
  ::close(write_fd);
  ::close(read_fd);
  return ms;
}

void z_to_text(program_setup& p, std::size_t runs) {
  constexpr std::uint8_t first = 7, second = 8, other = 3;
  constexpr int waited_ms = 1500;
  constexpr std::string_view marker = "Z7-REACHED";
  const std::string file = p.files.write("WAIT7.TAV", "wait 7\nprint \"" + std::string(marker) + "\"\nwait 8\n");
  std::printf("\n3. From Z set to %u (set_z in this process, its stamp in the segment) to the text after `wait %u`\n"
              "   read from tav98's pseudo-terminal by a reader asleep in poll (%zu runs; each has waited %d ms\n"
              "   first, past the compile); beside it the floors: a thread's write read by this one asleep in poll\n",
              first, first, runs, waited_ms);
  std::vector<double> ms;
  for (std::size_t r = 0; r < runs; ++r) {
    p.view.set_z(other);
    program_run run(seat::terminal_answering, {p.tav98, file}, p.pavo2_dir);
    if (!run.started()) {
      check(false, "cannot start tav98");
      continue;
    }
    run.idle(waited_ms);
    if (run.wait_exited(0)) {
      const auto code = run.reap(0);
      check(false, "tav98 on `wait 7` ended before Z was set, exit code " + std::to_string(code.value_or(-1)) +
                       "; output: " + shown(run.output()));
      continue;
    }
    const std::size_t from = run.output().size();
    p.view.set_z(first);
    const std::uint64_t stamp = p.view.last_change_ns();
    const auto seen = run.read_until_shown(marker, from, 5000);
    check(seen.has_value(), "the text after `wait 7` did not reach the terminal within 5 s");
    if (seen) ms.push_back(ms_between(stamp, *seen));
    p.view.set_z(second);
    const bool exited = run.read_until_exited(5000);
    check(exited, "tav98 did not end within 5 s of Z = 8");
    check_end("wait 7, print, wait 8", run, run.reap(5000), 0);
  }
  auto row = [](const char* name, const spread& s) {
    std::printf("   %-34s median %6.3f ms   p99 %6.3f ms   best %6.3f ms   worst %6.3f ms\n", name, s.median, s.p99,
                s.best, s.worst);
  };
  row(seat_name(seat::terminal_answering), spread_of(ms));
  row("floor: a write to a pty", spread_of(wake_floor_ms(marker, runs, true)));
  row("floor: a write to a pipe", spread_of(wake_floor_ms(marker, runs, false)));
}

// --- 4. External programs ----------------------------------------------------------------------

void external_programs(program_setup& p, bool quick) {
  constexpr std::size_t count = 50;
  const std::size_t runs = quick ? 3 : 10;
  // Each ends with a delay of 0.1 s: a player on a terminal that drew a frame less than a frame
  // ago ends up to a frame later (its renderer sleeps out the frame before it ends), which the runs
  // of external programs, with their output drawn all the while, would meet and the prints not.
  auto repeated = [&](const std::string& statement) {
    std::string t;
    for (std::size_t i = 0; i < count; ++i) t += statement + "\n";
    return t + "timer 1\n";
  };
  struct row {
    const char* name;
    std::string file;
    std::vector<double> ms;
  };
  row rows[] = {
      {"50 x print \"x\"", p.files.write("PRINT50.TAV", repeated("print \"x\"")), {}},
      {"50 x system \"true\"", p.files.write("TRUE50.TAV", repeated("system \"true\"")), {}},
      {"50 x system \"echo x\"", p.files.write("ECHO50.TAV", repeated("system \"echo x\"")), {}},
  };
  std::printf("\n4. External programs: tav98 FILE in a pseudo-terminal, from before the fork to its exit\n"
              "   (each scenario ends with `timer 1`; %zu runs of each, interleaved; beside them /bin/sh -c true\n"
              "   started from here, no terminal)\n",
              runs);
  std::vector<double> sh_ms;
  for (std::size_t r = 0; r < runs + 1; ++r) {  // the first round warms the caches
    for (row& w : rows) {
      const auto t = timed_run(p, seat::terminal_answering, w.file, w.name);
      if (t && r > 0) w.ms.push_back(*t);
    }
    for (std::size_t i = 0; i < 5; ++i) {
      const std::uint64_t t0 = monotonic_ns();
      program_run sh(seat::no_terminal, {"/bin/sh", "-c", "true"}, p.pavo2_dir);
      const bool exited = sh.started() && sh.read_until_exited(5000);
      const std::uint64_t t1 = monotonic_ns();
      check(sh.reap(5000) == 0 && exited, "/bin/sh -c true failed");
      if (r > 0) sh_ms.push_back(ms_between(t0, t1));
    }
  }
  const spread base = spread_of(rows[0].ms);
  for (const row& w : rows) {
    const spread s = spread_of(w.ms);
    std::printf("   %-24s median %8.2f ms   best %8.2f ms", w.name, s.median, s.best);
    if (&w != &rows[0])
      std::printf("   per statement, less print: median %6.2f ms   best %6.2f ms",
                  (s.median - base.median) / static_cast<double>(count),
                  (s.best - base.best) / static_cast<double>(count));
    std::printf("\n");
  }
  const spread sh = spread_of(sh_ms);
  std::printf("   %-24s median %8.2f ms   best %8.2f ms\n", "/bin/sh -c true", sh.median, sh.best);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int only = 0;  // 0: every part
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--part" && i + 1 < argc && argv[i + 1][0] >= '1' && argv[i + 1][0] <= '4' &&
               argv[i + 1][1] == '\0') {
      only = argv[++i][0] - '0';
    } else if (a == "--print-scenario") {
      // The straight run, byte for byte, to look at or to feed to tav98 and tavdis.
      const std::string text = straight_scenario(body::mixed, 50, 20).text;
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    } else {
      std::printf("usage: interp_bench [--quick] [--part N] [--print-scenario]\n"
                  "  Measures the scenario interpreter in-process and, against the pavo2 of this build\n"
                  "  started in a private directory, the real tav98 with and without a terminal.\n"
                  "  --quick           fewer runs (part 2 keeps its 10 s per seat)\n"
                  "  --part N          only part N (1-4)\n"
                  "  --print-scenario  write the straight run to standard output and stop\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::printf("TAV98 interpreter benchmark%s\n", quick ? " (quick)" : "");
  const std::string tav98 = testing::tav98_binary();
  const testing::temp_dir scratch;
  const std::string dir = scratch / "pavo2";
  bench::driver_process driver(testing::pavo2_binary(), dir, scratch / "pavo2.log");
  if (const std::string why = driver.wait_ready(10'000); !why.empty()) {
    std::printf("the driver %s could not be started: %s\n%s", testing::pavo2_binary().c_str(), why.c_str(),
                driver.log_tail().c_str());
    return 1;
  }
  auto opened = pavo2::driver_client::connect(dir);
  if (!opened.client) {
    std::printf("cannot reach the driver: %s\n", opened.reason.c_str());
    return 1;
  }
  std::printf("driver: %s start --foreground, pid %d, PAVO2_DIR=%s\nplayer: %s\n", testing::pavo2_binary().c_str(),
              static_cast<int>(driver.pid()), dir.c_str(), tav98.c_str());
  program_setup p{tav98, dir, scratch, opened.client->view()};
  p.view.set_z(0);

  // The player's driver link over the same driver, for the in-process runs that use it.
  ::setenv("PAVO2_DIR", dir.c_str(), 1);
  driver::connection resident = driver::connect_resident_driver();
  check(resident.port != nullptr, "the player's driver link cannot reach the driver: " + resident.reason);
  if (only == 0 || only == 1) in_process(resident.port.get(), quick);
  resident.port.reset();

  if (only == 0 || only == 1) end_to_end(p, quick);
  if (only == 0 || only == 2) waiting_cpu(p);
  if (only == 0 || only == 3) z_to_text(p, quick ? 10 : 30);
  if (only == 0 || only == 4) external_programs(p, quick);

  opened.client.reset();
  const auto ended = driver.stop();
  check(ended && *ended == 0, "the driver did not end with exit code 0 on SIGTERM:\n" + driver.log_tail());
  std::printf("\n%s\n", bench::all_good ? "All checks passed." : "SOME CHECKS FAILED (marked ** above).");
  return bench::all_good ? 0 : 1;
}
