// The real tav98 drawing on pseudo-terminals of other sizes and in other charsets: what the
// terminal shows, read back through an independent terminal emulator, against what a terminal
// of 80x25 shows of the same run.
#include "support/charsets.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"
#include "support/resident_segment.hpp"
#include "support/terminal_emulator.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <chrono>
#include <sstream>

namespace tav::testing {
namespace {

// A screen of text in every width class: kanji across the 60th column, a line of two-cell box
// drawing across the whole width, ambiguous glyphs, half-width katakana, and rows down to 24. The
// pause waits for a key.
std::string scenario() {
  std::string s = "cls 1\r\n";
  s += "color 6 : locate 0,0 : print \"";
  for (int i = 0; i < 20; ++i) s += "\x8A\xBF\x8E\x9A";  // 漢字 x 20: the whole row
  s += "\"\r\n";
  s += "color 7 : locate 0,1 : print \"" + std::string("The quick brown fox jumps over the lazy dog; ") +
       "0123456789 abcdefghijklmnopq\"\r\n";
  s += "color 5 : locate 57,2 : print \"\x8A\xBF\x8E\x9A\x8A\xBF\x8E\x9A\x82\xA0\x82\xA0\"\r\n";  // a pair at 60-61
  s += "color 4 : locate 0,4 : print \"\x86\xAE";  // ┌, 38 x ─, ┒: the whole row
  for (int i = 0; i < 38; ++i) s += "\x86\xA2";
  s += "\x86\xB4\"\r\n";
  s += "color 2 : locate 0,5 : print \"\x81\xA1\x81\xA0\x81\x5C\x81\x63\xB1\xB2\xB3 ABC \x86\xA3\x86\xA3\"\r\n";
  s += "color 7 : locate 0,17 : print \"row 18\"\r\n";
  s += "locate 0,18 : print \"row 19, the last that a terminal of 20 rows shows\"\r\n";
  s += "locate 0,19 : print \"row 20, under the notice of a terminal of 20 rows\"\r\n";
  s += "color 3 : locate 0,23 : print \"row 24\" : locate 78,23 : print \"Z\"\r\n";
  s += "locate 0,20 : pause \".\"\r\nend\r\n";
  return s;
}

struct screen_run {
  resident_segment driver;
  temp_dir work;
  std::unique_ptr<pty_process> pty;

  screen_run(const std::vector<std::string>& args, int columns, int rows,
             std::map<std::string, std::string> env = {{"LANG", "C.UTF-8"}}) {
    work.write("scr.tav", scenario());
    std::vector<std::string> argv = {tav98_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    env["PAVO2_DIR"] = driver.dir();
    env["TERM"] = "xterm-256color";
    pty = std::make_unique<pty_process>(argv, env, work.path(), columns, rows);
  }

  // Answers the terminal questions as xterm does, then reads until the program has written
  // nothing for a while.
  void settle() {
    if (pty->wait_for("\x1b[c", 5000)) pty->send("\x1b[?62;22c");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pty->read_for(400);
      if (pty->output().size() == seen && pty->output().find("row 18") != std::string::npos) return;
      seen = pty->output().size();
    }
  }
};

// Where `got` (a terminal of its own size) differs from `want` (80x25) in the cells it can show:
// rows 0..rows-1 and columns 0..columns-1. In the last column of a terminal narrower than 80, a
// glyph or line that reached past it shows as a blank.
std::string differences(const terminal_emulator& got, const terminal_emulator& want, int rows, int columns) {
  std::ostringstream out;
  int reported = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      const char32_t g = got.ch(y, x), w = want.ch(y, x);
      const bool cut = x == got.columns() - 1 && got.columns() < 80 && w > 0x7F && g == U' ';
      bool same = g == w || cut;
      if (same && g != U' ' && g != continuation)
        same = got.cell(y, x).fg.indexed.idx == want.cell(y, x).fg.indexed.idx;
      if (!same && reported++ < 8)
        out << "row " << y << " column " << x << ": U+" << std::hex << static_cast<std::uint32_t>(g) << " instead of U+"
            << static_cast<std::uint32_t>(w) << std::dec << "\n";
    }
  return out.str();
}

struct size_case {
  const char* name;
  int columns, rows;
};

class ScreenSize : public ::testing::TestWithParam<size_case> {};

TEST_P(ScreenSize, EveryCellThatFitsIsInItsPlaceAndTheLastRowSaysWhy) {
  const size_case& c = GetParam();
  screen_run reference({"scr"}, 80, 25), run({"scr"}, c.columns, c.rows);
  reference.settle();
  run.settle();
  terminal_emulator want(25, 80), got(c.rows, c.columns);
  want.feed(reference.pty->output());
  got.feed(run.pty->output());
  ASSERT_NE(want.row_text(17).find("row 18"), std::string::npos) << want.row_text(17);
  EXPECT_EQ(differences(got, want, c.rows - 1, c.columns), "");
  const std::string notice = "terminal " + std::to_string(c.columns) + "x" + std::to_string(c.rows) +
                             ": the screen needs 80x25 - enlarge the window";
  EXPECT_EQ(got.row_text(c.rows - 1).substr(0, notice.size()), notice);
  EXPECT_EQ(got.scrolled, 0);

  for (screen_run* r : {&reference, &run}) {
    r->pty->send("x");
    EXPECT_EQ(r->pty->wait_exit(5000), 0);
    EXPECT_TRUE(same_modes(r->pty->modes(), r->pty->initial_modes()));
  }
}

INSTANTIATE_TEST_SUITE_P(Screen, ScreenSize,
                         ::testing::Values(size_case{"80x24", 80, 24}, size_case{"60x20", 60, 20}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ScreenSize, AWindowMadeLargeEnoughShowsTheWholeScreen) {
  screen_run reference({"scr"}, 80, 25), run({"scr"}, 60, 20);
  reference.settle();
  run.settle();
  terminal_emulator want(25, 80), got(20, 60);
  want.feed(reference.pty->output());
  std::size_t fed = run.pty->output().size();
  got.feed(run.pty->output());
  ASSERT_EQ(differences(got, want, 19, 60), "");

  run.pty->resize(80, 25);
  got.resize(25, 80);
  run.settle();
  got.feed(std::string_view(run.pty->output()).substr(fed));
  EXPECT_EQ(differences(got, want, 25, 80), "") << "after the window grew to 80x25";
  EXPECT_EQ(got.scrolled, 0);

  for (screen_run* r : {&reference, &run}) {
    r->pty->send("x");
    EXPECT_EQ(r->pty->wait_exit(5000), 0);
  }
}

// --- The charset ----------------------------------------------------------------------------------

struct charset_case {
  const char* name;
  const char* setting;   // TAV98_CHARSET
  const char* decoder;   // what reads the bytes back
  const char* message;   // "が押されました" in the charset
};

class ScreenCharset : public ::testing::TestWithParam<charset_case> {};

TEST_P(ScreenCharset, TheScreenAndTheTextLeftBehindAreInTheChosenCharset) {
  const charset_case& c = GetParam();
  resident_segment driver;
  temp_dir work;
  // The words on the live screen first, then in the ESC message among the lines left behind.
  work.write("scn.tav", "print \"\xE3\x81\x8C\xE6\x8A\xBC\xE3\x81\x95\xE3\x82\x8C\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\"\nwait 9\n");
  pty_process pty({tav98_binary(), "scn"},
                  {{"PAVO2_DIR", driver.dir()}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}, {"TAV98_CHARSET", c.setting}},
                  work.path());
  ASSERT_TRUE(pty.wait_for("\x1b[c", 5000));
  pty.send("\x1b[?62;22c");
  ASSERT_TRUE(pty.wait_for(c.message, 5000)) << "not on the live screen";
  pty.read_for(100);
  pty.send("\x1b");
  EXPECT_EQ(pty.wait_exit(5000), 0);
  const std::string& out = pty.output();
  // The words are on the live screen and among the lines left behind: twice.
  const std::size_t first = out.find(c.message);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(c.message, first + 1), std::string::npos) << "not in the text left behind";
  EXPECT_TRUE(decoded(out, c.decoder).has_value()) << "bytes that are not " << c.decoder;
  if (std::string(c.decoder) != "UTF-8") {
    EXPECT_EQ(out.find("\xE3\x81\x8C"), std::string::npos) << "UTF-8 among the bytes";  // が
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenCharset,
    ::testing::Values(charset_case{"shift_jis", "SHIFT_JIS", "CP932", "\x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD"},
                      charset_case{"euc_jp", "EUC-JP", "EUC-JP", "\xA4\xAC\xB2\xA1\xA4\xB5\xA4\xEC\xA4\xDE\xA4\xB7\xA4\xBF"},
                      charset_case{"utf_8", "UTF-8", "UTF-8",
                                   "\xE3\x81\x8C\xE6\x8A\xBC\xE3\x81\x95\xE3\x82\x8C\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScreenCharset, AnUnknownCharsetIsNamedOnceAndTheLocalesIsUsed) {
  resident_segment driver;
  process_options options;
  options.env = {{"PAVO2_DIR", driver.dir()}, {"LANG", "C.UTF-8"}, {"TAV98_CHARSET", "KLINGON"}};
  const process_result r = run_process({tav98_binary(), "-E"}, options);
  EXPECT_EQ(r.err, "tav98: TAV98_CHARSET=KLINGON: no such charset; the locale's charset (UTF-8) is used\n");
}

}  // namespace
}  // namespace tav::testing
