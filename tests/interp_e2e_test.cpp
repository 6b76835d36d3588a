// Scenarios run by the real tav98 on a pseudo-terminal, against the real resident driver.
#include "support/driver_stage.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

namespace tav::testing {
namespace {

// The stage, and a scenario run on its terminal (written in Shift-JIS as given).
struct stage : driver_stage {
  void play(const std::string& sjis_scenario) {
    root.write("scn.tav", sjis_scenario);
    start({"scn"});
  }
};

TEST(Run, WaitsForTheDriversZValue) {
  stage s;
  s.play("write \"before\"\nwait 7\nwrite \"after\"\ntimer 1\nend\n");
  ASSERT_TRUE(s.pty->wait_for("before", 5000));
  s.pty->read_for(200);
  EXPECT_EQ(s.pty->output().find("after"), std::string::npos);
  s.pavo2({"z", "7"});
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
  EXPECT_NE(s.pty->output().find("after"), std::string::npos);
  EXPECT_TRUE(same_modes(s.pty->modes(), s.pty->initial_modes()));
}

TEST(Run, TextReleasedByTheKeyOnCount) {
  stage s;
  s.play("t_set 2\nt_print \"one\"\nt_print \"two\"\ntimer 1\nend\n");
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
  EXPECT_NE(s.pty->output().find("two"), std::string::npos);
}

struct escape_case {
  const char* name;
  const char* keys;     // after the terminal said it speaks modifyOtherKeys
  bool music_ends;
};

class RunEscape : public ::testing::TestWithParam<escape_case> {};

TEST_P(RunEscape, EndsTheRunWithItsMessages) {
  stage s;
  s.play("m_start\nt_print \"never\"\nend\n");
  ASSERT_TRUE(s.pty->wait_for("\x1b[c", 5000));
  s.pty->send("\x1b[?62;22c");
  ASSERT_TRUE(s.pty->wait_for("\x1b[>4;2m", 5000));
  // The run begins after the compile's one-second pause: m_start makes the driver play.
  for (int i = 0; i < 300 && s.status("state") != "playing"; ++i) s.pty->read_for(10);
  ASSERT_EQ(s.status("state"), "playing");
  s.pty->send(GetParam().keys);
  const auto code = s.pty->wait_exit(5000);
  ASSERT_TRUE(code.has_value());
  const std::string& out = s.pty->output();
  // "[ ESC ] が押されました。ＴＡＶを強制終了します。" and, without SHIFT, the music's end.
  const auto first = out.rfind("[ ESC ] \xE3\x81\x8C\xE6\x8A\xBC\xE3\x81\x95\xE3\x82\x8C\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F");
  const auto second = out.rfind("[SHIFT] \xE3\x81\x8C");
  ASSERT_NE(first, std::string::npos) << out;
  if (GetParam().music_ends) {
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(s.status("state"), "playing");  // fading out, then stopped
  } else {
    EXPECT_EQ(second, std::string::npos);
    EXPECT_EQ(s.status("state"), "playing");
  }
  EXPECT_EQ(out.find("never"), std::string::npos);
  EXPECT_TRUE(same_modes(s.pty->modes(), s.pty->initial_modes()));
}

INSTANTIATE_TEST_SUITE_P(Run, RunEscape,
                         ::testing::Values(escape_case{"esc", "\x1b", true},
                                           escape_case{"shift_esc", "\x1b[27;2u", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Run, MissingLabelStopsWithItsMessage) {
  stage s;
  s.play("goto \"nowhere\"\nend\n");
  EXPECT_EQ(s.pty->wait_exit(5000), 1);
  // "[nowhere]ラベルなし", left on the terminal.
  EXPECT_NE(s.pty->output().find("[nowhere]\xE3\x83\xA9\xE3\x83\x99\xE3\x83\xAB\xE3\x81\xAA\xE3\x81\x97"), std::string::npos)
      << s.pty->output();
}

TEST(Run, AnotherProgramPrintsWhereTheCursorIs) {
  stage s;
  s.play("locate 20,5\nprint \"here:\"\nsystem \"echo from-the-shell\"\nprint \"back\"\ntimer 5\nend\n");
  ASSERT_TRUE(s.pty->wait_for("back", 8000));
  s.pty->read_for(100);
  // What the terminal shows, through an independent terminal emulator: the program's line right
  // after the scenario's text, and the scenario going on at the start of the next row.
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, s.pty->output().data(), s.pty->output().size());
  auto text_at = [&](int row, int col, int len) {
    std::string t;
    for (int c = col; c < col + len; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
      t += cell.chars[0] != 0 ? static_cast<char>(cell.chars[0]) : ' ';
    }
    return t;
  };
  EXPECT_EQ(text_at(5, 20, 19), "here:from-the-shell");
  EXPECT_EQ(text_at(6, 0, 4), "back");
  vterm_free(vt);
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
}

// The command line reaches the shell in the locale's charset (UTF-8 here) and its output comes
// back as the characters it is: "システム: 06:51" on the terminal.
TEST(Run, JapaneseThroughTheShell) {
  stage s;
  // system "echo システム: $(echo 06:51)"
  s.play("system \"echo \x83V\x83X\x83" "e\x83\x80: $(echo 06:51)\"\nprint \"back\"\ntimer 5\nend\n");
  ASSERT_TRUE(s.pty->wait_for("back", 8000));
  s.pty->read_for(100);
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, s.pty->output().data(), s.pty->output().size());
  std::u32string shown;
  for (int row = 0; row < 25 && shown.find(U"06:51") == std::u32string::npos; ++row) {
    shown.clear();
    for (int c = 0; c < 80; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
      if (cell.chars[0] != 0xFFFFFFFF)  // the second half of a wide character
        shown += cell.chars[0] != 0 ? static_cast<char32_t>(cell.chars[0]) : U' ';
    }
  }
  vterm_free(vt);
  EXPECT_NE(shown.find(U"システム: 06:51"), std::u32string::npos);
  EXPECT_EQ(s.pty->wait_exit(5000), 0);
}

}  // namespace
}  // namespace tav::testing
