// Frames in other charsets: rendered, converted, read back into UTF-8 and fed to an independent
// terminal emulator, they must show what the UTF-8 frames show, cell for cell, with a stand-in of
// the same width where the charset lacks a glyph.
#include "platform/frame_encoder.hpp"
#include "platform/glyphs.hpp"
#include "platform/sjis.hpp"
#include "platform/terminal_renderer.hpp"
#include "platform/vram_screen.hpp"
#include "support/case_name.hpp"
#include "support/charsets.hpp"
#include "support/terminal_emulator.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>

namespace tav::platform {
namespace {

using testing::decoded;
using testing::terminal_emulator;

bool charset_holds(char32_t c, const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  std::string utf8;
  append_utf8(utf8, c);
  char* in = utf8.data();
  std::size_t in_left = utf8.size();
  char buf[16];
  char* o = buf;
  std::size_t out_left = sizeof buf;
  const bool ok = iconv(cd, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  return ok;
}

// The screens: Japanese text, the view mode's line glyphs (┒ and ┕ are missing from the Japanese
// charsets), ambiguous glyphs, half-width katakana (missing from ISO-2022-JP), NEC's circled
// digits (missing from EUC-JP), in colours; then random changes of such cells.
screen_image first_screen() {
  vram_screen s;
  s.console_output("\x1b[>1h");
  s.print("\x8A\xBF\x8E\x9A\x82\xA0\x83\x41 ASCII \xB1\xB2\xB3 \x81\xA1\x81\xA0\x81\x5C\x81\x63\x87\x40\r\n");
  s.set_color(2);
  s.print("\x86\xAE\x86\xA2\x86\xA2\x86\xB4 \x86\xB7\x86\xA3\x86\xA3\x86\xBD \x86\x43\x86\x44\r\n");
  s.set_color(14);
  for (int i = 0; i < 39; ++i) s.print("\x82\xA0");
  return s.snapshot();
}

void change(screen_image& img, std::mt19937& rng) {
  static const char32_t pairs[] = {U'あ', U'漢', U'Ａ', U'■', U'―', U'─', U'┒', U'┕', U'①', U'～'};
  static const char32_t singles[] = {U'a', U' ', U'ｱ', U'─'};
  const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int i = 0; i < 12; ++i) {
    auto& row = img.cells[static_cast<std::size_t>(pick(24))];
    const int x = pick(39) * 2;  // pairs on even columns, so that none breaks another
    const auto ux = static_cast<std::size_t>(x);
    const auto colour = static_cast<std::uint8_t>(pick(16));
    if (pick(2) == 0) {
      const char32_t ch = pairs[pick(static_cast<int>(std::size(pairs)))];
      row[ux] = {ch, colour, cell_part::left};
      row[ux + 1] = {ch, colour, cell_part::right};
    } else {
      row[ux] = {singles[pick(static_cast<int>(std::size(singles)))], colour, cell_part::single};
      row[ux + 1] = {singles[pick(static_cast<int>(std::size(singles)))], colour, cell_part::single};
    }
  }
}

// Where the terminal fed with the converted frames differs from the one fed with UTF-8.
std::string differences(const terminal_emulator& got, const terminal_emulator& want, const std::string& charset) {
  std::ostringstream out;
  int reported = 0;
  for (int y = 0; y < want.rows(); ++y)
    for (int x = 0; x < want.columns(); ++x) {
      const char32_t w = want.ch(y, x), g = got.ch(y, x);
      const VTermScreenCell wc = want.cell(y, x), gc = got.cell(y, x);
      bool same = g == w && wc.width == gc.width;
      if (!same && w != testing::continuation && !charset_holds(w, charset)) {
        // A stand-in of the same width: a look-alike (a line with the same arms), a one-cell "?"
        // or shape, or over two cells "？", "??" or a fullwidth form's twin and a blank.
        const auto alikes = look_alikes(w);
        const bool alike = std::find(alikes.begin(), alikes.end(), g) != alikes.end();
        const char32_t next = got.ch(y, x + 1);
        if (wc.width == 2 && gc.width == 2)
          same = alike || g == U'？';
        else if (wc.width == 2)
          same = (g == U'?' && next == U'?') || (g == one_cell_stand_in(w) && next == U' ');
        else
          same = alike || g == U'?' || g == one_cell_stand_in(w);
      }
      if (same && w != U' ' && w != testing::continuation) same = wc.fg.indexed.idx == gc.fg.indexed.idx;
      if (!same && reported++ < 6)
        out << "row " << y << " column " << x << ": U+" << std::hex << static_cast<std::uint32_t>(g) << " where UTF-8 shows U+"
            << static_cast<std::uint32_t>(w) << std::dec << "\n";
      if (wc.width == 2) ++x;
    }
  return out.str();
}

struct charset_case {
  const char* name;
  charset_choice charset;
  std::string iconv_name;  // what reads it back
};

class FrameEncoder : public ::testing::TestWithParam<charset_case> {};

TEST_P(FrameEncoder, ConvertedFramesShowWhatUtf8FramesShow) {
  const charset_case& c = GetParam();
  frame_encoder encoder(c.charset);
  ASSERT_TRUE(encoder.converts());
  terminal_renderer r;
  terminal_emulator want, got;
  std::mt19937 rng(5);
  screen_image img = first_screen();
  for (int frame = 0; frame < 80; ++frame) {
    const std::string utf8 = r.frame(img, {});
    const std::string bytes = encoder.encode(utf8);
    // Each frame starts and ends in the charset's initial state, so it reads back on its own.
    const std::optional<std::string> back = decoded(bytes, c.iconv_name);
    ASSERT_TRUE(back.has_value()) << "frame " << frame << " is not valid " << c.iconv_name;
    want.feed(utf8);
    got.feed(*back);
    ASSERT_EQ(differences(got, want, c.iconv_name), "") << "frame " << frame;
    change(img, rng);
  }
}

INSTANTIATE_TEST_SUITE_P(Charsets, FrameEncoder,
                         ::testing::Values(charset_case{"shift_jis", {output_charset::shift_jis, {}}, "CP932"},
                                           charset_case{"euc_jp", {output_charset::other, "EUC-JP"}, "EUC-JP"},
                                           charset_case{"iso_2022_jp", {output_charset::other, "ISO-2022-JP"}, "ISO-2022-JP"},
                                           charset_case{"latin_1", {output_charset::other, "ISO-8859-1"}, "ISO-8859-1"}),
                         testing::case_name{});

TEST(FrameEncoder, StandInsKeepTheWidthAndTheShape) {
  struct c {
    const char* charset;
    const char* utf8;
    const char* want;
  };
  const c cases[] = {
      {"CP932", "\xE2\x94\x92\xE2\x94\x95", "\x84\xA2\x84\xA4"},     // ┒ ┕ as ┐ └ (the same arms)
      {"EUC-JP", "\xE2\x91\xA0|\xE2\x88\xA5", "?|\xA1\xC2"},  // ① (which may be one cell) as ?, ∥ as ‖
      {"ISO-8859-1", "\xE6\xBC\xA2|\xE2\x94\x80|\xE2\x94\x8C|\xE2\x96\xA0|\xEF\xBC\xA1", "??|-|+|?|A "},
      {"ISO-2022-JP", "a\xEF\xBD\xB1" "b", "a?b"},  // half-width katakana
      {"CP932", "a\xFF" "b\xE3\x81", "a?b?"},          // bytes that are no UTF-8, a character cut off
  };
  for (const auto& [charset, utf8, want] : cases) {
    frame_encoder e({output_charset::other, charset});
    EXPECT_EQ(e.encode(utf8), want) << charset;
  }
}

TEST(FrameEncoder, EscapeSequencesPassAsTheyAreAndShiftStatesEndAtEachOne) {
  frame_encoder jis({output_charset::other, "ISO-2022-JP"});
  EXPECT_EQ(jis.encode("\x1b[5;9H\xE6\xBC\xA2\x1b[?25h\xE5\xAD\x97"),
            "\x1b[5;9H\x1b$B4A\x1b(B\x1b[?25h\x1b$B;z\x1b(B");
  frame_encoder sjis({output_charset::shift_jis, {}});
  EXPECT_EQ(sjis.encode("\x1b[0;37;40m\xE3\x81\x82\x1b[K\r\n"), "\x1b[0;37;40m\x82\xA0\x1b[K\r\n");
  frame_encoder utf8({output_charset::utf8, {}});
  EXPECT_FALSE(utf8.converts());
  EXPECT_EQ(utf8.encode("\x1b[H\xE3\x81\x82"), "\x1b[H\xE3\x81\x82");
}

}  // namespace
}  // namespace tav::platform
