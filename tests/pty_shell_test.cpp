// The command shell: real command lines run by /bin/sh in a pseudo-terminal, their output checked
// in the text VRAM; and, on a pseudo-terminal playing the user's terminal, keys typed while a
// program runs reaching that program.
// GCC 12 at -O3 takes the string concatenations of the case tables for overlapping copies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "platform/pty_shell.hpp"
#include "platform/terminal.hpp"
#include "platform/vram_screen.hpp"
#include "platform/waiter.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/charsets.hpp"
#include "support/pty_process.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tav::platform {
namespace {

using tav::testing::PrintTo;

// A screen whose every row is full of its own letter: row 0 of 'A', row 1 of 'B', ... row 24 of
// 'Y', so that any cell the program did not write shows where it came from.
struct lettered_screen {
  vram_screen screen;

  lettered_screen() {
    for (int y = 0; y < screen_rows; ++y) screen.put_cells(0, y, std::vector<cell>(screen_columns, letter_cell(y)));
  }
  static cell letter_cell(int y) { return cell{static_cast<char32_t>('A' + y), 7, cell_part::single}; }
  static std::string letters(int y, int n = screen_columns) { return std::string(static_cast<std::size_t>(n), static_cast<char>('A' + y)); }

  // The programs speak UTF-8 here whatever the test's own locale.
  void run(const std::string& command, const charset_choice& charset = {output_charset::utf8, {}}) {
    pty_shell(screen, nullptr, "/bin/sh", charset).run(command);
  }
  std::string row(int y) const { return screen.row_text(y); }
  std::pair<int, int> cursor() const {
    const auto img = screen.snapshot();
    return {img.cursor_x, img.cursor_y};
  }
  const cell& at(int x, int y) const {
    img_ = screen.snapshot();
    return img_.cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  }
  mutable screen_image img_;
};

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST(ShellOutput, LandsAtTheCursorAndLeavesTheRestAlone) {
  lettered_screen s;
  s.screen.go_to(11, 6);  // column 10, row 5 of the screen
  s.run("printf 'ab\\r\\ncd'");
  EXPECT_EQ(s.row(5), s.letters(5, 10) + "ab" + s.letters(5, 68));
  EXPECT_EQ(s.row(6), "cd" + s.letters(6, 78));
  EXPECT_EQ(s.row(4), s.letters(4));
  EXPECT_EQ(s.row(7), s.letters(7));
  EXPECT_EQ(s.cursor(), std::make_pair(2, 6));
}

struct drawing_case {
  const char* name;
  std::pair<int, int> cursor_before;  // 0-based screen position
  std::string command;
  std::map<int, std::string> rows;  // rows that change, whole; every other row keeps its letters
  std::pair<int, int> cursor_after;
};

class ShellDrawing : public ::testing::TestWithParam<drawing_case> {};

TEST_P(ShellDrawing, ChangesOnlyWhatTheProgramChanged) {
  const drawing_case& c = GetParam();
  lettered_screen s;
  s.screen.set_cursor(c.cursor_before.first, c.cursor_before.second);
  s.run(c.command);
  for (int y = 0; y < screen_rows; ++y) {
    const auto want = c.rows.find(y);
    EXPECT_EQ(s.row(y), want == c.rows.end() ? s.letters(y) : want->second) << "row " << y;
  }
  EXPECT_EQ(s.cursor(), c.cursor_after);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellDrawing,
    ::testing::Values(
        drawing_case{"moves_the_cursor", {10, 5}, "printf '\\033[3;5Hxy'",
                     {{2, lettered_screen::letters(2, 4) + "xy" + lettered_screen::letters(2, 74)}}, {6, 2}},
        drawing_case{"erases_to_the_end_of_the_line", {10, 5}, "printf 'ab\\033[K'",
                     {{5, lettered_screen::letters(5, 10) + "ab" + blanks(68)}}, {12, 5}},
        drawing_case{"inserts_blanks_shifting_the_row", {3, 1}, "printf '\\033[2@'",
                     {{1, lettered_screen::letters(1, 3) + "  " + lettered_screen::letters(1, 75)}}, {3, 1}},
        drawing_case{"clears_the_screen",
                     {10, 5},
                     "printf '\\033[2J'",
                     [] {
                       std::map<int, std::string> m;
                       for (int y = 0; y < screen_rows; ++y) m[y] = blanks(80);
                       return m;
                     }(),
                     {10, 5}},
        drawing_case{"scrolls_past_the_bottom",
                     {0, 22},
                     "printf '1\\r\\n2\\r\\n3\\r\\n4'",
                     [] {
                       // Everything moved up one row; the new bottom row is blank but for '4'.
                       std::map<int, std::string> m;
                       for (int y = 0; y < 21; ++y) m[y] = lettered_screen::letters(y + 1);
                       m[21] = "1" + lettered_screen::letters(22, 79);
                       m[22] = "2" + lettered_screen::letters(23, 79);
                       m[23] = "3" + lettered_screen::letters(24, 79);
                       m[24] = "4" + blanks(79);
                       return m;
                     }(),
                     {1, 24}},
        drawing_case{"alternate_screen_gives_everything_back", {10, 5}, 
                     // Two writes: the alternate screen is shown before it is left.
                     "printf '\\033[?1049h\\033[2Jzz'; sleep 0.1; printf '\\033[?1049l'", {}, {10, 5}},
        drawing_case{"failing_status_is_nothing_special", {0, 3}, "printf 'x'; exit 3",
                     {{3, "x" + lettered_screen::letters(3, 79)}}, {1, 3}}),
    testing::case_name{});

TEST(ShellOutput, UnknownCommandSaysNotFound) {
  // Which shell words the message is not fixed; that it lands at the cursor is.
  lettered_screen s;
  s.screen.set_cursor(0, 3);
  s.run("tav_no_such_command_here");
  EXPECT_NE(s.row(3).find("not found"), std::string::npos) << s.row(3);
}

struct colour_case {
  const char* name;
  const char* sgr;
  std::uint8_t index;  // console colour index: blue 1, green 2, red 4, bright 8
};

class ShellColour : public ::testing::TestWithParam<colour_case> {};

TEST_P(ShellColour, MapsToTheConsoleIndex) {
  lettered_screen s;
  s.screen.set_cursor(0, 0);
  s.run(std::string("printf '\\033[") + GetParam().sgr + "mx\\033[0my'");
  EXPECT_EQ(s.at(0, 0).ch, U'x');
  EXPECT_EQ(s.at(0, 0).color, GetParam().index);
  EXPECT_EQ(s.at(1, 0).color, 7);  // back to the default
}

INSTANTIATE_TEST_SUITE_P(Shell, ShellColour,
                         ::testing::Values(colour_case{"default", "0", 7}, colour_case{"black", "30", 0},
                                           colour_case{"red", "31", 4}, colour_case{"green", "32", 2},
                                           colour_case{"yellow", "33", 6}, colour_case{"blue", "34", 1},
                                           colour_case{"magenta", "35", 5}, colour_case{"cyan", "36", 3},
                                           colour_case{"bright_red", "91", 12}, colour_case{"bold_red", "1;31", 12},
                                           colour_case{"bright_cyan", "96", 11},
                                           colour_case{"palette_pure_red", "38;5;196", 12},
                                           colour_case{"palette_grey", "38;5;244", 8},
                                           colour_case{"rgb_dark_blue", "38;2;0;0;130", 1},
                                           colour_case{"rgb_near_white", "38;2;250;250;250", 15}),
                         testing::case_name{});

TEST(ShellOutput, WideCharactersTakeTwoCells) {
  lettered_screen s;
  s.screen.set_cursor(4, 2);
  s.run("printf '\\346\\227\\245\\346\\234\\254\\357\\275\\261'");  // 日本ｱ in UTF-8
  EXPECT_EQ(s.at(4, 2), (cell{U'日', 7, cell_part::left}));
  EXPECT_EQ(s.at(5, 2), (cell{U'日', 7, cell_part::right}));
  EXPECT_EQ(s.at(6, 2), (cell{U'本', 7, cell_part::left}));
  EXPECT_EQ(s.at(7, 2), (cell{U'本', 7, cell_part::right}));
  EXPECT_EQ(s.at(8, 2), (cell{U'ｱ', 7, cell_part::single}));
  EXPECT_EQ(s.at(9, 2), s.letter_cell(2));
  EXPECT_EQ(s.cursor(), std::make_pair(9, 2));
}

TEST(ShellOutput, NarrowCharacterOverHalfOfAWideOneBlanksTheOtherHalf) {
  lettered_screen s;
  s.screen.set_cursor(0, 0);
  s.screen.print("\x93\xfa");  // 日 in Shift-JIS, columns 0-1
  s.screen.set_cursor(1, 0);
  s.run("printf 'z'");
  EXPECT_EQ(s.row(0).substr(0, 3), " zA");
}

TEST(ShellOutput, ProgramAskingWhereTheCursorIsGetsAnAnswer) {
  // A program that asks must not wait forever: the answer (ESC [1;1R) comes back as its input.
  lettered_screen s;
  s.screen.set_cursor(0, 0);
  s.run("stty -icanon -echo; printf '\\033[6n'; r=$(dd bs=1 count=6 2>/dev/null); printf '%s' \"${r#?}\"");
  EXPECT_EQ(s.row(0).substr(0, 6), "[1;1RA");
}

TEST(ShellOutput, CursorShownOrHiddenAsTheProgramLeftIt) {
  lettered_screen s;
  s.run("printf '\\033[?25l'");
  EXPECT_FALSE(s.screen.snapshot().cursor_shown);
  s.run("printf 'x'");  // a program that does not touch it leaves it hidden
  EXPECT_FALSE(s.screen.snapshot().cursor_shown);
  s.run("printf '\\033[?1049h\\033[?1049l'");  // nor does using the alternate screen
  EXPECT_FALSE(s.screen.snapshot().cursor_shown);
  s.run("printf '\\033[?25h'");
  EXPECT_TRUE(s.screen.snapshot().cursor_shown);
}

struct untouched_case {
  const char* name;
  const char* shell;
  const char* command;
};

class ShellNothingWritten : public ::testing::TestWithParam<untouched_case> {};

TEST_P(ShellNothingWritten, LeavesTheScreenAsItWas) {
  lettered_screen s;
  s.screen.set_cursor(7, 9);
  const screen_image before = s.screen.snapshot();
  const std::uint64_t version = s.screen.version();
  pty_shell(s.screen, nullptr, GetParam().shell, {output_charset::utf8, {}}).run(GetParam().command);
  const screen_image after = s.screen.snapshot();
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_EQ(std::make_pair(after.cursor_x, after.cursor_y), std::make_pair(before.cursor_x, before.cursor_y));
  EXPECT_EQ(s.screen.version(), version);
}

INSTANTIATE_TEST_SUITE_P(Shell, ShellNothingWritten,
                         ::testing::Values(untouched_case{"exit_zero", "/bin/sh", "exit 0"},
                                           untouched_case{"shell_missing", "/nonexistent/sh", "printf x"}),
                         testing::case_name{});

TEST(ShellOutput, BackgroundProgramHoldingTheTerminalIsNotWaitedFor) {
  // The background program ignores the hangup of its terminal (inherited from the shell, so that
  // it is ignored before the shell ends) and keeps the terminal open for 30 s; the shell tells
  // its process id. When run returns, the program is still there, holding its terminal.
  lettered_screen s;
  s.screen.set_cursor(0, 0);
  s.run("trap '' HUP; sleep 30 & printf '%d;' $!");
  const std::string row = s.row(0);
  const pid_t pid = static_cast<pid_t>(std::atoi(row.c_str()));
  ASSERT_GT(pid, 0) << row;
  char link[256] = {};
  const std::string fd1 = "/proc/" + std::to_string(pid) + "/fd/1";
  const ssize_t n = ::readlink(fd1.c_str(), link, sizeof link - 1);
  ::kill(pid, SIGKILL);
  ASSERT_GT(n, 0) << "run waited for the background program";
  EXPECT_TRUE(std::string(link).starts_with("/dev/pts/")) << link;
}


// --- Charsets at the shell's boundary ---------------------------------------------------------

const charset_choice utf8_charset{output_charset::utf8, {}};
const charset_choice sjis_charset{output_charset::shift_jis, {}};
const charset_choice euc_charset{output_charset::other, "EUC-JP"};

// "システム" in Shift-JIS, UTF-8 and EUC-JP
constexpr char system_sjis[] = "\x83V\x83X\x83" "e\x83\x80";
constexpr char system_utf8[] = "\xE3\x82\xB7\xE3\x82\xB9\xE3\x83\x86\xE3\x83\xA0";
constexpr char system_euc[] = "\xA5\xB7\xA5\xB9\xA5\xC6\xA5\xE0";

struct command_line_case {
  const char* name;
  charset_choice charset;
  std::string sjis;
  std::string expected;
};

class ShellCommandLine : public ::testing::TestWithParam<command_line_case> {};

TEST_P(ShellCommandLine, InTheLocalesCharset) {
  EXPECT_EQ(command_line_in(GetParam().sjis, GetParam().charset), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellCommandLine,
    ::testing::Values(
        command_line_case{"utf8_japanese", utf8_charset, std::string("echo ") + system_sjis + ": $(date)",
                          std::string("echo ") + system_utf8 + ": $(date)"},
        command_line_case{"euc_japanese", euc_charset, std::string("echo ") + system_sjis + ": $(date)",
                          std::string("echo ") + system_euc + ": $(date)"},
        command_line_case{"sjis_unchanged", sjis_charset, std::string("ls \x95\\ ") + system_sjis + "\x85\x5A\xFF",
                          std::string("ls \x95\\ ") + system_sjis + "\x85\x5A\xFF"},
        // ｱ, ①, the PC-9801's two-cell ─, and the backslash and tilde of ASCII.
        command_line_case{"utf8_other_rows", utf8_charset, "\xB1\x87\x40\x86\xA2\\~", "\xEF\xBD\xB1\xE2\x91\xA0\xE2\x94\x80\\~"},
        command_line_case{"euc_kana_and_nec_row_it_lacks", euc_charset, "\xB1\x87\x40\\~", "\x8E\xB1\x87\x40\\~"},
        // 855Ah shows as ";": it must not become the shell's semicolon.
        command_line_case{"jis_roman_stays", utf8_charset, "echo a\x85\x5A" "b", "echo a\x85\x5A" "b"},
        command_line_case{"bytes_that_are_no_character", utf8_charset, "a\x80\xA0\xFD\x85\xFC" "b",
                          "a\x80\xA0\xFD\x85\xFC" "b"},
        // A lead byte before a quote or at the end is alone: the quote keeps its meaning.
        command_line_case{"lone_lead_bytes", utf8_charset, "echo \x82\"x\" \x82", "echo \x82\"x\" \x82"}),
    testing::case_name{});

struct decode_case {
  const char* name;
  charset_choice charset;
  std::string in;
  std::string utf8;
};

class ShellOutputCharset : public ::testing::TestWithParam<decode_case> {};

// Read in one piece, in two pieces cut anywhere, or a byte at a time: the same text.
TEST_P(ShellOutputCharset, DecodedTheSameWhereverTheReadsSplit) {
  const decode_case& c = GetParam();
  auto decode = [&](const std::vector<std::string>& pieces) {
    locale_decoder d(c.charset);
    std::string out;
    for (const auto& p : pieces) d.decode(p, out);
    d.finish(out);
    return out;
  };
  EXPECT_EQ(decode({c.in}), c.utf8);
  for (std::size_t cut = 1; cut < c.in.size(); ++cut)
    EXPECT_EQ(decode({c.in.substr(0, cut), c.in.substr(cut)}), c.utf8) << "cut at " << cut;
  std::vector<std::string> bytes;
  for (const char b : c.in) bytes.emplace_back(1, b);
  EXPECT_EQ(decode(bytes), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellOutputCharset,
    ::testing::Values(
        decode_case{"utf8", utf8_charset, std::string("a") + system_utf8 + "\x1b[31m\xEF\xBD\xB1",
                    std::string("a") + system_utf8 + "\x1b[31m\xEF\xBD\xB1"},
        // Each run that is no UTF-8 is one U+FFFD; one cut off at the end too.
        decode_case{"utf8_broken", utf8_charset, "\xE3\x82" "A\xFF\xC3(\xE3", "\xEF\xBF\xBD" "A\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD"},
        // 5Ch is the backslash, as the screen shows it; a lead byte before ESC leaves the sequence whole.
        decode_case{"sjis", sjis_charset, std::string(system_sjis) + "\\\xB1\x82\x1b[0m\x93",
                    std::string(system_utf8) + "\\\xEF\xBD\xB1\xEF\xBF\xBD\x1b[0m\xEF\xBF\xBD"},
        decode_case{"euc", euc_charset, std::string(system_euc) + "\x8E\xB1\x1b[0m\xA5 \xA5",
                    std::string(system_utf8) + "\xEF\xBD\xB1\x1b[0m\xEF\xBF\xBD \xEF\xBF\xBD"}),
    testing::case_name{});

// Output bytes into the VRAM without a process: a character cut between two reads is one
// character, as when it came in one read (the terminal emulator alone makes U+FFFD of each half).
TEST(ShellOutputCharset, CharacterCutBetweenReadsLandsWhole) {
  for (const charset_choice& charset : {utf8_charset, sjis_charset, euc_charset}) {
    const std::string day = charset.kind == output_charset::utf8        ? "\xE6\x97\xA5"
                            : charset.kind == output_charset::shift_jis ? "\x93\xFA"
                                                                        : "\xC6\xFC";
    lettered_screen s;
    s.screen.set_cursor(0, 0);
    program_output out(s.screen, charset);
    out.feed(day.substr(0, 1));
    out.feed(day.substr(1) + "x");
    out.finish();
    EXPECT_EQ(s.at(0, 0), (cell{U'日', 7, cell_part::left})) << charset.codeset;
    EXPECT_EQ(s.at(1, 0), (cell{U'日', 7, cell_part::right}));
    EXPECT_EQ(s.row(0).substr(0, 5), "日xA");
  }
}

// A real shell in each Japanese locale: the command line reaches it in the locale's charset (a
// file it creates has its name in it), and what its programs print (an echo of the line, a
// listing, the date in Japanese) lands in the VRAM as the characters they are.
struct locale_case {
  const char* name;
  const char* charmap;
  charset_choice charset;
  std::string file_name;  // 日本語.txt in the locale's charset
};

class ShellLocale : public ::testing::TestWithParam<locale_case> {};

// The start of a row, as long as the text expected there.
std::string begins(const std::string& row, std::string_view expected) { return row.substr(0, expected.size()); }

TEST_P(ShellLocale, JapaneseBothWays) {
  const locale_case& c = GetParam();
  const testing::test_locale& loc = testing::japanese_locale(c.charmap);
  ASSERT_FALSE(loc.locpath.empty()) << loc.problem;
  testing::temp_dir dir;
  const std::string env = "export LOCPATH='" + loc.locpath + "' LC_ALL=" + loc.name + " TZ=UTC; cd '" + dir.path() + "'; ";
  lettered_screen s;

  s.screen.set_cursor(0, 0);
  s.run(env + "echo " + system_sjis + ": $(echo 06:51)", c.charset);
  EXPECT_EQ(begins(s.row(0), "システム: 06:51A"), "システム: 06:51A");  // and the row's own letters after it

  s.screen.set_cursor(0, 2);
  s.run(env + "touch \x93\xFA\x96{\x8C\xEA.txt; ls", c.charset);  // 日本語.txt
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{c.file_name});
  EXPECT_EQ(begins(s.row(2), "日本語.txtC"), "日本語.txtC");

  s.screen.set_cursor(0, 4);
  s.run(env + "date -d @0 +%A", c.charset);  // the weekday of 1 January 1970, in the locale's words
  EXPECT_EQ(begins(s.row(4), "木曜日E"), "木曜日E");
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellLocale,
    ::testing::Values(locale_case{"utf8", "UTF-8", utf8_charset, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},
                      locale_case{"euc_jp", "EUC-JP", euc_charset, "\xC6\xFC\xCB\xDC\xB8\xEC.txt"},
                      locale_case{"shift_jis", "SHIFT_JIS", sjis_charset, "\x93\xFA\x96{\x8C\xEA.txt"}),
    testing::case_name{});

TEST(ShellLocaleCharset, TakenFromTheEnvironmentNotTheProgramsLocale) {
  const testing::test_locale& loc = testing::japanese_locale("EUC-JP");
  ASSERT_FALSE(loc.locpath.empty()) << loc.problem;
  struct saved_env {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<saved_env> saved;
  for (const char* name : {"LOCPATH", "LC_ALL"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("LOCPATH", loc.locpath.c_str(), 1);
  ::setenv("LC_ALL", loc.name.c_str(), 1);
  const std::string own = std::setlocale(LC_CTYPE, nullptr);
  const charset_choice euc = locale_charset();
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), own);  // the program's own locale is left as it was
  ::setenv("LC_ALL", "C", 1);
  const charset_choice c = locale_charset();
  for (const auto& e : saved) {
    if (e.value)
      ::setenv(e.name.c_str(), e.value->c_str(), 1);
    else
      ::unsetenv(e.name.c_str());
  }
  EXPECT_EQ(euc.kind, output_charset::other);
  EXPECT_EQ(euc.codeset, "EUC-JP");
  EXPECT_EQ(c.kind, output_charset::utf8);
}

// --- On a terminal ---------------------------------------------------------------------------------

constexpr const char* child_command_variable = "TAV_SHELL_TEST_COMMAND";

// When this test binary is started with TAV_SHELL_TEST_COMMAND set, it plays the player on its
// controlling terminal instead of running tests: it runs the command line through the shell,
// prints "[back]" when the command has ended, and ends, leaving the screen's text on the terminal.
class shell_child_role final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* command = std::getenv(child_command_variable);
    if (command == nullptr) return;
    vram_screen screen;
    event_gate gate;
    {
      auto term = terminal::open(screen, gate, true);
      if (!term) ::_exit(3);
      pty_shell(screen, term.get()).run(command);
      screen.print("\r\n[back]");
      term->finish();
    }
    ::_exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const child_role = ::testing::AddGlobalTestEnvironment(new shell_child_role);

struct keys_case {
  const char* name;
  const char* terminal;  // kitty or xterm
  const char* command;
  const char* ready;     // shown once the program runs
  const char* keys;
  const char* shown;     // on the screen at the end
  const char* absent;    // never on the screen
};

class ShellTerminal : public ::testing::TestWithParam<keys_case> {};

TEST_P(ShellTerminal, KeysGoToTheProgramAndTheKeyboardComesBack) {
  const keys_case& c = GetParam();
  const std::string self = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                           std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::pty_process pty({"/proc/self/exe", "--gtest_filter=" + self},
                           {{child_command_variable, c.command}, {"LANG", "C.UTF-8"}});
  const bool kitty = std::string(c.terminal) == "kitty";
  const std::string take = kitty ? "\x1b[>11u" : "\x1b[>4;2m";
  const std::string leave = kitty ? "\x1b[<u" : "\x1b[>4m";
  ASSERT_TRUE(pty.wait_for("\x1b[c", 5000)) << "no questions asked";
  pty.send(kitty ? "\x1b[?0u\x1b[?62;22c" : "\x1b[?62;22c");
  ASSERT_TRUE(pty.wait_for(take, 3000));
  // The protocol is left while the program runs: keys come as plain bytes.
  ASSERT_TRUE(pty.wait_for(leave, 3000));
  const std::size_t left_at = pty.output().find(leave);
  ASSERT_TRUE(pty.wait_for(c.ready, 3000));
  pty.send(c.keys);
  EXPECT_EQ(pty.wait_exit(8000), 0);
  const std::string& out = pty.output();
  EXPECT_NE(out.find(c.shown), std::string::npos) << out;
  EXPECT_NE(out.find("[back]"), std::string::npos);
  EXPECT_EQ(out.find(c.absent), std::string::npos);
  // Taken again after the program, and left once more when the player ends.
  const std::size_t taken_again = out.find(take, left_at);
  ASSERT_NE(taken_again, std::string::npos);
  EXPECT_NE(out.find(leave, taken_again), std::string::npos);
  EXPECT_TRUE(testing::same_modes(pty.modes(), pty.initial_modes()));
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellTerminal,
    ::testing::Values(
        // The program's terminal echoes the key and the Enter; head then prints the key it read.
        keys_case{"kitty_key", "kitty", "printf 'got:'; head -c1; printf ':end'", "got:", "q\r", "q:end", "late"},
        keys_case{"xterm_key", "xterm", "printf 'got:'; head -c1; printf ':end'", "got:", "q\r", "q:end", "late"},
        // Ctrl-C ends the program, not the player.
        keys_case{"ctrl_c_ends_the_program", "kitty", "printf 'ready'; sleep 20; printf 'late'", "ready", "\x03",
                  "ready", "late"}),
    testing::case_name{});

}  // namespace
}  // namespace tav::platform
