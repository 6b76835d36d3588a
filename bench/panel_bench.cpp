// panel_bench: what the status panel costs, and how many of the driver's key-ons it counts.
//
//   1. one panel pass into the text VRAM, in-process over a real driver segment: all eleven meters
//      and the information block, with the meters still and with every channel keyed on every
//      few passes; beside it the pass that only samples (nothing shown)
//   2. the bytes that the terminal renderer sends per frame (one frame per pass, as a waiting
//      program renders) while all the meters move
//   3. the share of `pavo2 keyon` events that the real tav98 counts when the driver makes key-ons
//      on the TSYNC channel 1 ms (and 2, 5 and 16 ms) apart, against a real pavo2 started in a
//      private directory
//
//   panel_bench [--quick]
//
// The program ends with exit code 1 when a check fails (marked **): a pass that draws the wrong
// panel, an unchanged frame that costs bytes, a driver or player that cannot be started, a burst
// whose key-ons the driver did not all make, or one whose key-ons tav98 did not count exactly
// (one missed, or one counted twice).
#include "console/console.hpp"
#include "driver/driver.hpp"
#include "interp/interpreter.hpp"
#include "pavo2/client.hpp"
#include "pavo2/segment.hpp"
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"
#include "platform/terminal_renderer.hpp"
#include "platform/vram_screen.hpp"
#include "status/panel.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"
#include "support/resident_segment.hpp"

#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {


std::uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool all_good = true;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("   ** %s\n", what.c_str());
    all_good = false;
  }
}

// --- The panel in-process -------------------------------------------------------------------

// A panel over the text VRAM and a real driver segment, reached through the same port that
// tav98 uses (its work-area reads are memory reads in this process).
struct panel_rig {
  tav::testing::resident_segment segment;
  std::unique_ptr<tav::driver::driver_port> port;
  tav::driver::driver_link link;
  tav::platform::vram_screen screen;
  tav::platform::no_keyboard keyboard;
  tav::platform::system_clock clock;
  tav::console::console con{screen, keyboard, clock};
  tav::interp::sync_state sync;
  std::string name = "DEMO.TAV";
  tav::status::panel panel{{}, con, link, sync, name};
  std::uint64_t changes = 0;

  panel_rig() {
    ::setenv("PAVO2_DIR", segment.dir().c_str(), 1);
    tav::driver::connection c = tav::driver::connect_resident_driver();
    port = std::move(c.port);
    link.port = port.get();
    if (!port || !tav::driver::probe_driver(link)) {
      std::printf("cannot reach the segment in %s: %s\n", segment.dir().c_str(), c.reason.c_str());
      std::exit(1);
    }
    // As the terminal does: it is told of every change of the VRAM.
    screen.on_change = [this] { ++changes; };
    tav::console::clear_screen(con, 1);
    sync.t_channel = 1;
  }
  void show(int channels, int info) {
    sync.status_channels = static_cast<std::uint8_t>(channels);
    sync.status_info = static_cast<std::uint8_t>(info);
  }
  // A key-on as the driver makes it, the flag flipped and then counted, without its wake-up of
  // the waiters (the driver's cost, not the panel's).
  void flip(int channel_number) {
    pavo2::segment_view v = segment.view();
    const auto off = static_cast<std::uint16_t>(pavo2::channel_table +
                                                pavo2::record_of_channel(channel_number) * pavo2::channel_record_size +
                                                pavo2::keyon_byte);
    v.store(off, static_cast<std::uint8_t>(v.load(off) ^ pavo2::keyon_bit));
    std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(v.data() + pavo2::state_area::keyon_counts + 4 * (channel_number - 1)))
        .fetch_add(1, std::memory_order_relaxed);
  }
  // The key-ons of pass k when every channel gets one every `every` passes, the channels spread
  // over the passes (0: none).
  void keyons_of_pass(long k, int every) {
    if (every == 0) return;
    for (int ch = 1; ch <= 11; ++ch)
      if ((k + ch) % every == 0) flip(ch);
  }
  void pass() { tav::status::draw_status_panel(panel); }
};

volatile std::uint8_t sink;

struct pass_variant {
  const char* name;
  int channels, info, every;
};

void pass_cost(bool quick) {
  std::printf("1. One panel pass into the VRAM (in-process, the real driver segment, the system clock)\n");
  const pass_variant variants[] = {
      {"11 meters + information, no key-on", 11, 1, 0},
      {"11 meters + information, each channel every 4th pass", 11, 1, 4},
      {"11 meters + information, each channel every pass", 11, 1, 1},
      {"nothing shown (sampling and counting only)", 0, 0, 4},
  };
  constexpr std::size_t n = std::size(variants);
  const int batches = quick ? 30 : 200;
  const int per_batch = 2000;
  std::vector<std::unique_ptr<panel_rig>> rigs;
  for (const auto& v : variants) {
    rigs.push_back(std::make_unique<panel_rig>());
    rigs.back()->show(v.channels, v.info);
    for (int i = 0; i < 100; ++i) rigs.back()->pass();  // warm
  }
  std::vector<std::vector<double>> wall(n), cpu(n);
  long k = 0;
  for (int b = 0; b < batches; ++b) {
    for (std::size_t i = 0; i < n; ++i) {
      panel_rig& r = *rigs[i];
      const std::uint64_t w0 = clock_ns(CLOCK_MONOTONIC), c0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
      for (int p = 0; p < per_batch; ++p) {
        r.keyons_of_pass(k + p, variants[i].every);
        r.pass();
      }
      const std::uint64_t w1 = clock_ns(CLOCK_MONOTONIC), c1 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
      wall[i].push_back(static_cast<double>(w1 - w0) / per_batch);
      cpu[i].push_back(static_cast<double>(c1 - c0) / per_batch);
      sink = r.sync.t_counter;
    }
    k += per_batch;
  }
  std::printf("   %d batches of %d passes, interleaved; ns per pass\n", batches, per_batch);
  for (std::size_t i = 0; i < n; ++i) {
    const double med = median(wall[i]);
    std::printf("   %-56s median %7.0f  best %7.0f  (CPU median %7.0f)  at 60 passes/s: %.3f%% of a core\n",
                variants[i].name, med, *std::min_element(wall[i].begin(), wall[i].end()), median(cpu[i]),
                med * 60 / 1e7);
  }
  const panel_rig& full = *rigs[0];
  std::printf("   VRAM changes told per full pass: %.0f\n",
              static_cast<double>(full.changes) / static_cast<double>(100 + batches * per_batch));

  // The panel each rig drew must be the panel: the labels where they belong.
  const std::string row = rigs[0]->screen.row_text(22);
  check(row.rfind("LEVEL:", 0) == 0 && row.find("TSYNC:1/") == 51 && row.find("TAV:DEMO.TAV") == 63,
        "the panel's TSYNC row reads '" + row + "'");
  check(rigs[1]->sync.t_counter == 250, "t_counter is " + std::to_string(rigs[1]->sync.t_counter) +
                                            " after many key-ons of channel 1, not 250");
}

// --- Bytes per frame ------------------------------------------------------------------------

struct frame_figures {
  std::size_t median = 0, max = 0;
  double mean = 0;
};

frame_figures bytes_per_frame(int every, int frames) {
  panel_rig r;
  r.show(11, 1);
  r.pass();
  // One renderer for all the frames, as the terminal keeps one: it knows the cursor and the
  // colours that it left, so a frame sets only what it changes.
  tav::platform::terminal_renderer renderer;
  renderer.frame(r.screen.snapshot(), {});  // the full redraw, not counted
  std::vector<std::size_t> bytes;
  for (long k = 1; k <= frames; ++k) {
    r.keyons_of_pass(k, every);
    r.pass();
    bytes.push_back(renderer.frame(r.screen.snapshot(), {}).size());
  }
  frame_figures f;
  f.median = median(bytes);
  f.max = *std::max_element(bytes.begin(), bytes.end());
  std::size_t total = 0;
  for (const std::size_t b : bytes) total += b;
  f.mean = static_cast<double>(total) / static_cast<double>(bytes.size());
  return f;
}

void frame_bytes(bool quick) {
  std::printf("\n2. Bytes sent to the terminal per frame (one terminal_renderer drawing each pass after the"
              " one before, as the terminal draws)\n");
  const int frames = quick ? 600 : 3600;
  {
    panel_rig r;
    r.show(11, 1);
    r.pass();
    tav::platform::terminal_renderer renderer;
    std::printf("   full redraw of the screen with the panel: %zu bytes\n", renderer.frame(r.screen.snapshot(), {}).size());
    check(renderer.frame(r.screen.snapshot(), {}).empty(), "an unchanged frame costs bytes");
  }
  struct variant {
    const char* name;
    int every;
  };
  const variant variants[] = {{"no key-on (the two spinners and the decay)", 0},
                              {"each channel every 8th pass", 8},
                              {"each channel every 4th pass", 4},
                              {"each channel every 2nd pass", 2},
                              {"each channel every pass", 1}};
  std::printf("   %d frames each, all eleven meters and the information block shown\n", frames);
  for (const variant& v : variants) {
    const frame_figures f = bytes_per_frame(v.every, frames);
    std::printf("   %-44s median %5zu  mean %7.1f  max %5zu bytes/frame   at 60 frames/s %6.1f KB/s\n", v.name,
                f.median, f.mean, f.max, f.mean * 60 / 1000);
  }
}

// --- Key-ons counted by the real program ----------------------------------------------------

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The main thread's time on a CPU, in nanoseconds.
std::uint64_t main_thread_cpu_ns(pid_t pid) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/schedstat"));
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// What the terminal shows after the output: the key-ons counted, ten for each "#" on rows 2-20
// and the rest in the TSYNC field of the information block ("TSYNC:1/  N" from column 2 of row
// 23). -1 when the field cannot be read.
int counted_on_terminal(const std::string& output) {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, output.data(), output.size());
  const auto at = [&](int row, int col) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen, VTermPos{row, col}, &c);
    return c.chars[0] == 0 ? ' ' : static_cast<char>(c.chars[0] < 0x80 ? c.chars[0] : '?');
  };
  int hashes = 0;
  for (int row = 1; row < 20; ++row)
    for (int col = 0; col < 80; ++col) hashes += at(row, col) == '#' ? 1 : 0;
  std::string field;
  for (int col = 1; col < 13; ++col) field += at(22, col);
  vterm_free(vt);
  if (field.rfind("TSYNC:1/", 0) != 0) return -1;
  return 10 * hashes + std::atoi(field.c_str() + 8);
}

struct burst {
  int every_ms, count;
};

struct burst_result {
  std::uint32_t made = 0;
  int counted = 0;
  // Of the driver's changes, those that a watcher in this process, woken by the change before,
  // found already made when it looked: changes the driver made close together.
  std::uint32_t bunched = 0, wakes = 0;
  double seconds = 0;
  double cpu_us_per_keyon = 0;
  bool ok = false;
};

burst_result run_burst(const std::string& dir, const std::string& work, const pavo2::segment_view& view,
                       const burst& b) {
  burst_result r;
  tav::testing::pty_process pty({tav::testing::tav98_binary(), "tens"},
                                {{"PAVO2_DIR", dir}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}}, work);
  if (!pty.wait_for("go", 10000)) {
    check(false, "tav98 did not start the scenario:\n" + pty.output());
    return r;
  }
  pty.read_for(500);  // past its wait for the terminal's answer
  const std::uint32_t before = view.keyon_count(1);
  const std::uint64_t cpu0 = main_thread_cpu_ns(pty.pid());
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    std::uint32_t seen = view.change_count();
    while (!stop.load()) {
      if (!view.wait_change(seen, 20)) continue;
      const std::uint32_t now = view.change_count();
      ++r.wakes;
      if (now - seen >= 2) r.bunched += now - seen;
      seen = now;
    }
  });
  tav::testing::process_options o;
  o.env["PAVO2_DIR"] = dir;
  const std::uint64_t t0 = clock_ns(CLOCK_MONOTONIC);
  tav::testing::child_process keyon(
      {tav::testing::pavo2_binary(), "keyon", "1", std::to_string(b.count), "--every", std::to_string(b.every_ms)}, o);
  // The terminal's output is read all the while, as a terminal would.
  const std::uint64_t limit = t0 + (static_cast<std::uint64_t>(b.count * b.every_ms) + 10'000) * 1'000'000u;
  while (!keyon.has_ended() && clock_ns(CLOCK_MONOTONIC) < limit) pty.read_for(2);
  const std::uint64_t t1 = clock_ns(CLOCK_MONOTONIC);
  const auto ended = keyon.wait(std::chrono::milliseconds(2000));
  stop = true;
  watcher.join();
  pty.read_for(500);
  const std::uint64_t cpu1 = main_thread_cpu_ns(pty.pid());
  r.made = view.keyon_count(1) - before;
  r.counted = counted_on_terminal(pty.output());
  r.seconds = static_cast<double>(t1 - t0) / 1e9;
  r.cpu_us_per_keyon = r.made > 0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / r.made : 0;
  pty.send("\x1b");
  pty.wait_exit(5000);
  r.ok = ended.exit_code == 0;
  check(r.ok, "pavo2 keyon ended with " + std::to_string(ended.exit_code) + ": " + ended.err);
  check(r.made == static_cast<std::uint32_t>(b.count),
        "the driver made " + std::to_string(r.made) + " key-ons, not " + std::to_string(b.count));
  return r;
}

void counted_share(bool quick) {
  std::printf("\n3. Key-ons counted by the real tav98 (pseudo-terminal 80x25, real pavo2)\n");
  const tav::testing::temp_dir scratch;
  const std::string dir = scratch / "pavo2";
  tav::testing::process_options o;
  o.env["PAVO2_DIR"] = dir;
  const auto started = tav::testing::run_process({tav::testing::pavo2_binary(), "start"}, o);
  if (started.exit_code != 0) {
    check(false, "pavo2 start: " + started.err);
    return;
  }
  struct stopper {
    tav::testing::process_options o;
    ~stopper() { tav::testing::run_process({tav::testing::pavo2_binary(), "stop"}, o); }
  } stop{o};
  auto opened = pavo2::driver_client::connect(dir);
  if (!opened.client) {
    check(false, "cannot reach the driver: " + opened.reason);
    return;
  }
  const pavo2::segment_view view = opened.client->view();
  // Every ten key-ons counted print one "#", and the panel's TSYNC field shows the rest; 5000
  // key-ons print 500, which stay above the panel's rows.
  scratch.write("tens.tav",
                "cls 1\nstatus_mode 0,1\nt_mode 1\nwrite \"go\"\nlabel \"l\" : t_check 10 : print \"#\" : goto \"l\"\n");
  std::printf("   scenario: cls 1 / status_mode 0,1 / t_mode 1 / write \"go\" / label \"l\" : t_check 10 : print \"#\" :"
              " goto \"l\"\n");
  std::printf("   ten for each # on the terminal (libvterm) and the rest in its TSYNC field, against the key-ons that the"
              " driver counted for channel 1\n");
  const int runs = quick ? 1 : 3;
  const burst bursts[] = {{1, 5000}, {2, 2500}, {5, 1000}, {16, 300}};
  for (const burst& b : bursts) {
    for (int run = 0; run < runs; ++run) {
      const burst_result r = run_burst(dir, scratch.path(), view, b);
      if (!r.ok) continue;
      const int missed = static_cast<int>(r.made) - r.counted;
      std::printf("   every %2d ms: %4u made in %.2f s (%4.0f/s), %4d counted = %6.2f%%, %3d missed;"
                  " %3u made close together; tav98's main thread %5.1f us of CPU per key-on\n",
                  b.every_ms, r.made, r.seconds, r.made / r.seconds, r.counted,
                  100.0 * r.counted / std::max<std::uint32_t>(r.made, 1), missed, r.bunched, r.cpu_us_per_keyon);
      check(r.counted >= 0, "the TSYNC field cannot be read on the terminal");
      check(missed == 0, std::to_string(r.counted) + " key-ons counted of " + std::to_string(r.made) + " made");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::printf("TAV98 status panel benchmark%s\n\n", quick ? " (quick)" : "");
  pass_cost(quick);
  frame_bytes(quick);
  counted_share(quick);
  std::printf("\n%s\n", all_good ? "All checks passed." : "SOME CHECKS FAILED (marked ** above).");
  return all_good ? 0 : 1;
}
