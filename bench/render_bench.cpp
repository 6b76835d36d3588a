// render_bench: what the terminal renderer costs, in bytes sent and CPU time per frame, for the
// frames a run produces:
//
//   1. a full screen of Japanese text: drawn on an unknown terminal (full redraw), and as the
//      update from a blank screen
//   2. a status-panel-like block of 4 x 80 cells (meters of ■ and □, counters, a clock) that
//      changes on every frame, for a few hundred frames
//   3. frames in which nothing changes: they must cost zero bytes
//
//   render_bench [--quick]
//
// CPU time is the thread's, per frame, each frame rendered several times over and the time
// divided; the figure printed is the median over the frames of the phase. The program ends with
// exit code 1 when an unchanged frame costs any byte.
#include "platform/terminal_renderer.hpp"
#include "platform/vram_screen.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using tav::platform::render_frame;
using tav::platform::screen_image;
using tav::platform::vram_screen;

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct frame {
  const screen_image* before;  // nullptr: a full redraw
  const screen_image* after;
};

struct figures {
  std::size_t frames = 0;
  std::size_t bytes_median = 0, bytes_max = 0, bytes_total = 0;
  double cpu_us_median = 0, cpu_us_max = 0;
};

volatile std::size_t sink;  // keeps the rendering from being optimised away

figures measure(const std::vector<frame>& frames, int repeats) {
  std::vector<std::size_t> bytes;
  std::vector<double> cpu;
  for (const frame& f : frames) {
    const std::size_t n = render_frame(f.before, *f.after).size();
    bytes.push_back(n);
    const std::uint64_t t0 = thread_cpu_ns();
    for (int i = 0; i < repeats; ++i) sink = render_frame(f.before, *f.after).size();
    const std::uint64_t t1 = thread_cpu_ns();
    cpu.push_back(static_cast<double>(t1 - t0) / 1000.0 / repeats);
  }
  figures r;
  r.frames = frames.size();
  r.bytes_median = median(bytes);
  r.bytes_max = *std::max_element(bytes.begin(), bytes.end());
  for (const std::size_t b : bytes) r.bytes_total += b;
  r.cpu_us_median = median(cpu);
  r.cpu_us_max = *std::max_element(cpu.begin(), cpu.end());
  return r;
}

void print(const char* name, const figures& f) {
  std::printf("  %-44s %5zu frames  bytes/frame median %6zu  max %6zu  total %8zu   CPU/frame median %7.2f us  max %7.2f us\n",
              name, f.frames, f.bytes_median, f.bytes_max, f.bytes_total, f.cpu_us_median, f.cpu_us_max);
}

// 24 rows of Japanese text (kanji, kana, punctuation, a little ASCII) in a few colours.
void draw_japanese(vram_screen& s) {
  static const char* const lines[] = {
      "\x8D\xA1\x93\xFA\x82\xCD\x89\xB9\x8A\x79\x82\xF0\x95\xB7\x82\xAB\x82\xC8\x82\xAA\x82\xE7\x81\x41",
      "\x83\x81\x83\x82\x83\x8A\x82\xCC\x92\x86\x82\xC9\x8E\x63\x82\xC1\x82\xBD\x8C\xBE\x97\x74\x81\x42",
      "\x83\x56\x83\x69\x83\x8A\x83\x49\x82\xAA\x8E\x6E\x82\xDC\x82\xE9\x81\x63\x81\x63",
  };
  s.clear();
  for (int row = 0; row < 24; ++row) {
    s.set_color(static_cast<std::uint8_t>(row % 3 == 0 ? 7 : row % 3 == 1 ? 5 : 14));
    std::string text;
    // 38 two-cell characters and a ■: 78 cells (a full row would scroll the window at its end).
    for (int k = row; text.size() < 76; ++k) text += lines[k % 3];
    text.resize(76);
    s.go_to(1, row + 1);
    s.print(text + "\x81\xA1");
  }
}

// A status-panel-like block on rows 21-24: eleven meters of eight ■/□ cells with their channel
// numbers, the TSYNC and ZSYNC values and a clock, in several colours.
class panel {
 public:
  explicit panel(unsigned seed) : rng_(seed) { levels_.fill(0); }

  void step(vram_screen& s, int frame) {
    for (int& level : levels_) {
      if (level > 0) --level;
      if (std::uniform_int_distribution<int>(0, 5)(rng_) == 0) level = 8;
    }
    for (int ch = 0; ch < 11; ++ch) {
      const int row = 21 + ch / 4, column = 1 + (ch % 4) * 20;
      s.go_to(column, row);
      s.set_color(6);
      char label[8];
      std::snprintf(label, sizeof label, "%2d ", ch + 1);
      s.print(label);
      for (int i = 0; i < 8; ++i) {
        s.set_color(i < 5 ? 2 : i < 7 ? 6 : 4);
        s.print(i < levels_[static_cast<std::size_t>(ch)] ? "\x81\xA1" : "\x81\xA0");
      }
    }
    char info[64];
    std::snprintf(info, sizeof info, "TSYNC %5d  ZSYNC %3d  %02d:%02d", frame / 3, frame % 256, 12 + frame / 3600,
                  frame / 60 % 60);
    s.set_color(7);
    s.go_to(61, 23);
    s.print(info);
    s.go_to(1, 1);
  }

 private:
  std::mt19937 rng_;
  std::array<int, 11> levels_{};
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int repeats = quick ? 5 : 50;
  const int panel_frames = quick ? 100 : 400;
  bool ok = true;

  std::printf("render_bench: bytes and CPU time per frame (%d renderings per frame timed)\n\n", repeats);

  // 1. A full screen of Japanese text.
  vram_screen screen;
  const screen_image blank = screen.snapshot();
  draw_japanese(screen);
  const screen_image japanese = screen.snapshot();
  std::printf("1. A full screen of Japanese text\n");
  print("full redraw (unknown terminal)", measure(std::vector<frame>(20, frame{nullptr, &japanese}), repeats));
  print("update from a blank screen", measure(std::vector<frame>(20, frame{&blank, &japanese}), repeats));

  // 2. The panel changing on every frame, below the text.
  std::vector<screen_image> images{japanese};
  panel p(1998);
  for (int i = 0; i < panel_frames; ++i) {
    p.step(screen, i);
    images.push_back(screen.snapshot());
  }
  std::vector<frame> panel_updates;
  for (std::size_t i = 1; i < images.size(); ++i) panel_updates.push_back({&images[i - 1], &images[i]});
  std::printf("\n2. A 4 x 80 status block that changes on every frame\n");
  print("panel updates", measure(panel_updates, repeats));

  // 3. Nothing changes.
  std::vector<frame> unchanged(static_cast<std::size_t>(panel_frames), frame{&images.back(), &images.back()});
  const figures still = measure(unchanged, repeats);
  std::printf("\n3. Frames in which nothing changes\n");
  print("unchanged frames", still);
  if (still.bytes_max != 0) {
    std::printf("   ** an unchanged frame cost %zu bytes\n", still.bytes_max);
    ok = false;
  }
  return ok ? 0 : 1;
}
