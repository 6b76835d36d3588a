// frame_burst_bench: the frames that the terminal gets while the music makes key-ons fast, and how
// soon the first change after a quiet spell reaches it, against a real `pavo2` that this program
// starts in a private directory and ends again.
//
//   1. tav98 on a pseudo-terminal of 80x25 (answering as xterm does) while
//      `pavo2 keyon 1 COUNT --every 1` runs: the reads at the terminal per second and the gaps
//      between them. The reader waits in poll and reads at once, so each read is what tav98 wrote
//      since the read before (one write, as long as the reader keeps up). Two scenarios count the
//      key-ons: the panel shown (its meters and TSYNC), and a t_print loop with the panel hidden.
//   2. From a Z change (set in this process, its stamp in the segment) to the text after `wait`
//      read at the terminal, after a quiet spell.
//
//   frame_burst_bench [--quick] [--tav98 PATH]
//
// --tav98 measures another build of the player (an older one, to compare). The program ends with
// exit code 1 when a check fails (marked **): the driver cannot be started, it did not make every
// key-on, tav98 did not start its scenario or end, a text did not reach the terminal.
#include "bench_support.hpp"
#include "pavo2/client.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using tav::bench::check;
using tav::bench::monotonic_ns;
using tav::bench::ms_between;
using tav::bench::spread;
using tav::bench::spread_of;

struct setup {
  std::string tav98;
  std::string pavo2_dir;
  const tav::testing::temp_dir& files;
  pavo2::segment_view view;
};

// tav98 SCENARIO on a pseudo-terminal that answers the device-attributes question.
std::unique_ptr<tav::testing::pty_process> start_player(const setup& s, const std::string& scenario) {
  auto pty = std::make_unique<tav::testing::pty_process>(
      std::vector<std::string>{s.tav98, scenario},
      std::map<std::string, std::string>{{"PAVO2_DIR", s.pavo2_dir}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}},
      s.files.path());
  if (pty->wait_for("\x1b[c", 10'000)) pty->send("\x1b[?62;22c");
  return pty;
}

// --- 1. Frames during a burst ----------------------------------------------------------------

struct burst_case {
  const char* name;
  const char* file;
  const char* text;
  std::uint8_t ending_z;  // 0: ended by ESC (the run ends, exit code 0)
};

void burst_frames(setup& s, bool quick) {
  const int count = quick ? 500 : 2000;
  std::printf("\n1. Reads at the terminal while `pavo2 keyon 1 %d --every 1` runs (%s)\n", count, s.tav98.c_str());
  s.files.write("PANEL.TAV", "status_mode 11,1\nt_mode 1\nwrite \"go\"\nwait 9\n");
  s.files.write("DOTS.TAV", "cls 1\nt_mode 1\nwrite \"go\"\nlabel \"l\" : t_print \".\" : goto \"l\"\n");
  const burst_case cases[] = {
      {"panel shown, wait 9", "PANEL", "go", 9},
      {"t_print loop, no panel", "DOTS", "go", 0},
  };
  for (const burst_case& c : cases) {
    s.view.set_z(3);
    auto pty = start_player(s, c.file);
    if (!pty->wait_for(c.text, 10'000)) {
      check(false, std::string(c.name) + ": tav98 did not start its scenario");
      continue;
    }
    pty->read_for(700);  // past its wait for the terminal's answer, the panel settled
    const std::uint32_t made_before = s.view.keyon_count(1);
    tav::testing::process_options o;
    o.env["PAVO2_DIR"] = s.pavo2_dir;
    tav::testing::child_process keyon(
        {tav::testing::pavo2_binary(), "keyon", "1", std::to_string(count), "--every", "1"}, o);
    std::vector<std::uint64_t> reads;
    const std::uint64_t t0 = monotonic_ns();
    const std::uint64_t limit = t0 + (static_cast<std::uint64_t>(count) + 10'000) * 1'000'000u;
    while (!keyon.has_ended() && monotonic_ns() < limit)
      if (const auto at = pty->read_once(5)) reads.push_back(*at);
    const std::uint64_t t1 = monotonic_ns();
    const auto ended = keyon.wait(std::chrono::milliseconds(2000));
    const std::uint32_t made = s.view.keyon_count(1) - made_before;
    check(ended.exit_code == 0, std::string(c.name) + ": pavo2 keyon ended with " + std::to_string(ended.exit_code));
    check(made == static_cast<std::uint32_t>(count),
          std::string(c.name) + ": the driver made " + std::to_string(made) + " key-ons, not " + std::to_string(count));
    std::vector<double> gaps;
    for (std::size_t i = 1; i < reads.size(); ++i) gaps.push_back(ms_between(reads[i - 1], reads[i]));
    const spread g = spread_of(gaps);
    const double seconds = ms_between(t0, t1) / 1000.0;
    std::printf("   %-24s %5zu reads in %.2f s = %6.1f a second; gaps median %5.2f ms, best %5.2f ms, p99 %6.2f ms\n",
                c.name, reads.size(), seconds, static_cast<double>(reads.size()) / seconds, g.median, g.best, g.p99);
    if (c.ending_z != 0) s.view.set_z(c.ending_z);
    else pty->send("\x1b");
    const auto code = pty->wait_exit(5000);
    check(code.has_value() && *code == 0,
          std::string(c.name) + ": tav98 ended with " + (code ? std::to_string(*code) : "nothing (killed)"));
  }
}

// --- 2. The first change after a quiet spell -------------------------------------------------

void first_change(setup& s, bool quick) {
  const int rounds = quick ? 10 : 100;
  std::printf("\n2. From Z set (its stamp) to the frame with the text after `wait`, read at the terminal, each after"
              " 50 ms of quiet (%d rounds)\n",
              rounds);
  // Nothing else is drawn meanwhile (the panel is hidden): the first read after the change is the
  // frame that carries the text. The texts go to places of their own on a cleared screen.
  std::string scenario = "cls 1\n";
  for (int i = 0; i < rounds; ++i)
    scenario += "wait " + std::to_string(10 + i) + "\nlocate " + std::to_string(10 * (i / 20)) + "," +
                std::to_string(i % 20) + "\nprint \"Z" + std::to_string(10 + i) + "\"\n";
  scenario += "wait 200\n";
  s.files.write("ZTEXT.TAV", scenario);
  s.view.set_z(3);
  auto pty = start_player(s, "ZTEXT");
  pty->read_for(1500);  // past the compile report's pause
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    pty->read_for(50);
    const std::size_t from = pty->output().size();
    s.view.set_z(static_cast<std::uint8_t>(10 + i));
    const std::uint64_t stamp = s.view.last_change_ns();
    const auto seen = pty->read_once(5000);
    pty->read_for(2);
    const bool shown = pty->output().find("Z" + std::to_string(10 + i), from) != std::string::npos;
    check(seen.has_value() && shown, "the text after `wait " + std::to_string(10 + i) + "` did not reach the terminal");
    if (seen) ms.push_back(ms_between(stamp, *seen));
  }
  s.view.set_z(200);
  const auto code = pty->wait_exit(5000);
  check(code == 0, "tav98 on ZTEXT did not end with 0");
  const spread sp = spread_of(ms);
  std::printf("   median %6.3f ms   p99 %6.3f ms   best %6.3f ms   worst %6.3f ms\n", sp.median, sp.p99, sp.best, sp.worst);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string tav98 = tav::testing::tav98_binary();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--tav98") == 0 && i + 1 < argc) {
      tav98 = argv[++i];
    } else {
      std::fprintf(stderr, "usage: frame_burst_bench [--quick] [--tav98 PATH]\n");
      return 2;
    }
  }
  std::printf("TAV98 frames during bursts%s\n", quick ? " (quick)" : "");
  const tav::testing::temp_dir files;
  const std::string dir = files / "pavo2";
  tav::bench::driver_process driver(tav::testing::pavo2_binary(), dir, files / "pavo2.log");
  if (const std::string why = driver.wait_ready(10'000); !why.empty()) {
    std::printf("   ** the driver did not start: %s\n", why.c_str());
    return 1;
  }
  auto opened = pavo2::driver_client::connect(dir);
  if (!opened.client) {
    std::printf("   ** cannot reach the driver: %s\n", opened.reason.c_str());
    return 1;
  }
  setup s{tav98, dir, files, opened.client->view()};
  burst_frames(s, quick);
  first_change(s, quick);
  std::printf("\n%s\n", tav::bench::all_good ? "All checks passed." : "SOME CHECKS FAILED (marked ** above).");
  return tav::bench::all_good ? 0 : 1;
}
