// render_bench: what the terminal renderer costs, in bytes sent and CPU time per frame, for the
// frames a run produces, each drawn by a renderer that drew the frame before it (as the live
// terminal's renderer does):
//
//   1. five frames against reference figures of ncurses 6.4 drawing the same frames (measured
//      once, given here; in its default colours): nothing changed, one cell, a row of 40 "あ",
//      a full screen of Japanese from blank, clearing a row back to blank
//   2. a full screen of Japanese text in three colours: drawn on an unknown terminal (full
//      redraw), as the update from a blank screen, and that update in Shift-JIS
//   3. a status-panel-like block of 4 x 80 cells (meters of ■ and □, counters, a clock) that
//      changes on every frame, for a few hundred frames
//   4. frames in which nothing changes: they must cost zero bytes
//
//   render_bench [--quick]
//
// CPU time is the thread's, per frame: each frame is rendered several times over, each time by a
// copy of the renderer as it was before the frame, and the time of the copies alone is taken off;
// the figure printed is the median over the frames of the phase. The program ends with exit code
// 1 when a frame of part 1 costs more bytes than ncurses, or an unchanged frame costs any byte.
#include "platform/frame_encoder.hpp"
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

using tav::platform::screen_image;
using tav::platform::terminal_renderer;
using tav::platform::terminal_size;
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

struct figures {
  std::size_t frames = 0;
  std::size_t bytes_median = 0, bytes_max = 0, bytes_total = 0;
  double cpu_us_median = 0, cpu_us_max = 0;
};

volatile std::size_t sink;  // keeps the rendering from being optimised away

// Renders the images in order on one renderer (which has drawn `start` first, unless start is
// null), timing each frame. With an encoder, the frames are converted too.
figures measure(const screen_image* start, const std::vector<const screen_image*>& images, int repeats,
                tav::platform::frame_encoder* encoder = nullptr) {
  terminal_renderer r;
  if (start != nullptr) r.frame(*start, {});
  std::vector<std::size_t> bytes;
  std::vector<double> cpu;
  for (const screen_image* img : images) {
    const std::uint64_t c0 = thread_cpu_ns();
    for (int i = 0; i < repeats; ++i) {
      terminal_renderer copy = r;
      sink = sizeof copy;
    }
    const std::uint64_t c1 = thread_cpu_ns();
    for (int i = 0; i < repeats; ++i) {
      terminal_renderer copy = r;
      const std::string out = copy.frame(*img, {});
      sink = encoder != nullptr ? encoder->encode(out).size() : out.size();
    }
    const std::uint64_t c2 = thread_cpu_ns();
    const std::string out = r.frame(*img, {});
    bytes.push_back(encoder != nullptr ? encoder->encode(out).size() : out.size());
    const double copies = static_cast<double>(c1 - c0), total = static_cast<double>(c2 - c1);
    cpu.push_back(std::max(total - copies, 0.0) / 1000.0 / repeats);
  }
  figures f;
  f.frames = images.size();
  f.bytes_median = median(bytes);
  f.bytes_max = *std::max_element(bytes.begin(), bytes.end());
  for (const std::size_t b : bytes) f.bytes_total += b;
  f.cpu_us_median = median(cpu);
  f.cpu_us_max = *std::max_element(cpu.begin(), cpu.end());
  return f;
}

// A full redraw: a renderer that knows nothing, every time.
figures measure_full(const screen_image& img, int frames, int repeats) {
  std::vector<const screen_image*> images(static_cast<std::size_t>(frames), &img);
  figures f;
  std::vector<double> cpu;
  std::size_t n = 0;
  for (int k = 0; k < frames; ++k) {
    const std::uint64_t t0 = thread_cpu_ns();
    for (int i = 0; i < repeats; ++i) sink = tav::platform::render_frame(nullptr, img).size();
    cpu.push_back(static_cast<double>(thread_cpu_ns() - t0) / 1000.0 / repeats);
    n = tav::platform::render_frame(nullptr, img).size();
  }
  f.frames = static_cast<std::size_t>(frames);
  f.bytes_median = f.bytes_max = n;
  f.bytes_total = n * static_cast<std::size_t>(frames);
  f.cpu_us_median = median(cpu);
  f.cpu_us_max = *std::max_element(cpu.begin(), cpu.end());
  return f;
}

void print(const char* name, const figures& f) {
  std::printf("  %-44s %5zu frames  bytes/frame median %6zu  max %6zu  total %8zu   CPU/frame median %7.2f us  max %7.2f us\n",
              name, f.frames, f.bytes_median, f.bytes_max, f.bytes_total, f.cpu_us_median, f.cpu_us_max);
}

// A screen as a scenario has it while it runs (the function-key line hidden, the cursor home),
// after `draw`.
template <class Draw>
screen_image running_screen(Draw&& draw) {
  vram_screen s;
  s.console_output("\x1b[>1h");
  draw(s);
  s.go_to(1, 1);
  return s.snapshot();
}

constexpr const char* a_hiragana = "\x82\xA0";  // あ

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
  s.go_to(1, 1);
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

struct reference_frame {
  const char* name;
  screen_image before, after;
  std::size_t ncurses;  // bytes ncurses 6.4 sends for the frame, in its default colours
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int repeats = quick ? 5 : 50;
  const int panel_frames = quick ? 100 : 400;
  bool ok = true;

  std::printf("render_bench: bytes and CPU time per frame (%d renderings per frame timed)\n\n", repeats);

  // 1. The frames of the reference table.
  const screen_image blank = running_screen([](vram_screen&) {});
  const screen_image one_cell = running_screen([](vram_screen& s) {
    s.go_to(1, 5);
    s.print("x");
  });
  const screen_image row_of_a = running_screen([](vram_screen& s) {
    s.go_to(1, 5);
    for (int i = 0; i < 40; ++i) s.print(a_hiragana);
  });
  const screen_image japanese_screen = running_screen([](vram_screen& s) {
    s.set_window(1, 1, 80, 25);  // so that the end of row 24 does not scroll the window
    static const char* const kanji[] = {"\x8A\xBF", "\x8E\x9A", "\x89\xB9", "\x8A\x79", "\x95\xB6", "\x8F\x91"};
    for (int row = 1; row <= 24; ++row) {
      s.go_to(1, row);
      for (int i = 0; i < 40; ++i) s.print(kanji[(row + i) % 6]);
    }
  });
  const reference_frame table[] = {
      {"nothing changed", japanese_screen, japanese_screen, 0},
      {"one cell", blank, one_cell, 8},
      {"a row of 40 \xE3\x81\x82", blank, row_of_a, 133},
      {"a full screen of Japanese from blank", blank, japanese_screen, 3030},
      {"clearing a row back to blank", row_of_a, blank, 10},
  };
  std::printf("1. The frames measured against ncurses 6.4 (its default colours)\n");
  std::printf("  %-44s %8s %8s\n", "frame", "tav98", "ncurses");
  for (const reference_frame& f : table) {
    terminal_renderer r;
    r.frame(blank, {});
    r.frame(f.before, {});
    const std::size_t bytes = r.frame(f.after, {}).size();
    std::printf("  %-44s %6zu B %6zu B%s\n", f.name, bytes, f.ncurses, bytes > f.ncurses ? "   ** more than ncurses" : "");
    if (bytes > f.ncurses) ok = false;
  }

  // 2. A full screen of Japanese text.
  vram_screen screen;
  screen.console_output("\x1b[>1h");
  draw_japanese(screen);
  const screen_image japanese = screen.snapshot();
  tav::platform::frame_encoder to_sjis({tav::platform::output_charset::shift_jis, {}});
  std::printf("\n2. A full screen of Japanese text\n");
  print("full redraw (unknown terminal)", measure_full(japanese, 20, repeats));
  const std::vector<const screen_image*> once = {&japanese};
  print("update from a blank screen", measure(&blank, once, repeats));
  print("update from a blank screen, in Shift-JIS", measure(&blank, once, repeats, &to_sjis));

  // 3. The panel changing on every frame, below the text.
  std::vector<screen_image> images;
  panel p(1998);
  for (int i = 0; i < panel_frames; ++i) {
    p.step(screen, i);
    images.push_back(screen.snapshot());
  }
  std::vector<const screen_image*> panel_updates;
  for (const screen_image& img : images) panel_updates.push_back(&img);
  std::printf("\n3. A 4 x 80 status block that changes on every frame\n");
  print("panel updates", measure(&japanese, panel_updates, repeats));

  // 4. Nothing changes.
  const std::vector<const screen_image*> unchanged(static_cast<std::size_t>(panel_frames), &images.back());
  const figures still = measure(&images.back(), unchanged, repeats);
  std::printf("\n4. Frames in which nothing changes\n");
  print("unchanged frames", still);
  if (still.bytes_max != 0) {
    std::printf("   ** an unchanged frame cost %zu bytes\n", still.bytes_max);
    ok = false;
  }
  return ok ? 0 : 1;
}
