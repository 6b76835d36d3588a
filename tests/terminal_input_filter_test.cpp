// What a program's output may bring to the shell's terminal emulator: the sequences that crash or
// hang libvterm 0.1.4 are taken out (a table of bytes in and out, the same when they come a byte
// at a time), and real programs printing them through the shell leave the screen working.
#include "platform/pty_shell.hpp"
#include "platform/terminal_input_filter.hpp"
#include "platform/vram_screen.hpp"
#include "support/case_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tav::platform {
namespace {

using ::tav::testing::PrintTo;

struct filter_case {
  const char* name;
  std::string in;
  std::string out;
};

std::string seventeen_parameters(char separator) {
  std::string s = "\x1b[1";
  for (int i = 2; i <= 17; ++i) s += separator + std::to_string(i);
  return s + "m";
}

class FilterTable : public ::testing::TestWithParam<filter_case> {};

TEST_P(FilterTable, WholeAndByteByByte) {
  const filter_case& c = GetParam();
  std::string whole;
  terminal_input_filter().filter(c.in, whole);
  EXPECT_EQ(whole, c.out);
  terminal_input_filter f;
  std::string pieces;
  for (const char ch : c.in) f.filter(std::string_view(&ch, 1), pieces);
  EXPECT_EQ(pieces, c.out);
}

const std::string sixteen = seventeen_parameters(';').substr(0, seventeen_parameters(';').rfind(';')) + "m";

INSTANTIATE_TEST_SUITE_P(Terminal, FilterTable, ::testing::Values(
    filter_case{"PlainTextAndSequencesPass", "ab\x1b[1;31mc\x1b]0;title\x07\x1b(B\r\n\xe6\xbc\xa2",
                "ab\x1b[1;31mc\x1b]0;title\x07\x1b(B\r\n\xe6\xbc\xa2"},
    filter_case{"SixteenParametersPass", sixteen + "x", sixteen + "x"},
    filter_case{"SeventeenParametersAreDropped", seventeen_parameters(';') + "x", "x"},
    filter_case{"SeventeenSubparametersAreDropped", seventeen_parameters(':') + "x", "x"},
    filter_case{"ACsiAfterIntermediatesCounts", "\x1b&" + seventeen_parameters(';').substr(1) + "x", "x"},
    filter_case{"AnOverlongSequenceIsDropped", "\x1b[" + std::string(300, '1') + "mx", "x"},
    filter_case{"AnUnfinishedSequenceGoesNowhere", "\x1b[1;2\xc3\xa9x", "\xc3\xa9x"},
    filter_case{"ControlsInsideASequenceAct", "\x1b[1\b;2H", "\b\x1b[1;2H"},
    filter_case{"LineSizesAreDropped", "\x1b#3a\x1b#6b\x1b#8c", "ab\x1b#8c"},
    filter_case{"C1ControlsAreDropped", "a\xc2\x83" "b\xc2\x96" "c\xc2\x9b" "d", "abcd"},
    filter_case{"C1InAControlStringIsDropped", "\x1b_\xc2\x96x\x1b\\", "\x1b_x\x1b\\"},
    filter_case{"MalformedUtf8BecomesReplacement", "\xff\xc3(\xed\xa0\x80\xe0\x80\xaf",
                "\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd"},
    filter_case{"RepAfterACharacterPasses", "-\x1b[9b", "-\x1b[9b"},
    filter_case{"RepAfterAWideCharacterIsDropped", "\xe6\xbc\xa2\x1b[3b", "\xe6\xbc\xa2"},
    filter_case{"RepBeforeAnyCharacterIsDropped", "\x1b[9bx", "x"},
    filter_case{"RepAfterAControlIsDropped", "a\r\x1b[9b", "a\r"},
    filter_case{"RepAfterAControlStringIsDropped", "\x1b]0;t\x07\x1b[9b", "\x1b]0;t\x07"},
    filter_case{"RepAfterACombiningMarkIsDropped", "\xcc\x81\x1b[9b", "\xcc\x81"},
    filter_case{"RepAfterAnEscapeSequenceIsDropped", "a\x1b" "c\x1b[9b", "a\x1b" "c"},
    filter_case{"RepAfterACharacterCutShortInAControlStringIsDropped", "\x1b]\xe9\x1b[9b", "\x1b]\xef\xbf\xbd\x1b\\"},
    filter_case{"ADroppedSequenceStillEndsAControlString", "\x1bPq\x1b[9bx", "\x1bPq\x1b\\x"}),
    testing::case_name());

struct program_case {
  const char* name;
  const char* printf_format;  // printed before the text "ok"
};

class DangerousOutput : public ::testing::TestWithParam<program_case> {};

TEST_P(DangerousOutput, LeavesTheScreenWorking) {
  vram_screen screen;
  screen.go_to(1, 3);
  pty_shell(screen).run(std::string("printf '") + GetParam().printf_format + "ok'");
  const std::string row = screen.row_text(2);
  EXPECT_NE(row.find("ok"), std::string::npos) << row;
  const screen_image img = screen.snapshot();
  EXPECT_GE(img.cursor_x, 2);
}

INSTANTIATE_TEST_SUITE_P(Shell, DangerousOutput, ::testing::Values(
    program_case{"SeventeenParameters", "\\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m"},
    program_case{"SeventeenSubparameters", "\\033[1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17m"},
    program_case{"RepBeforeAnyCharacter", "\\033[5b"},
    program_case{"RepAfterATitle", "\\033]0;title\\007\\033[5b"},
    program_case{"C1ControlMovesNothing", "\\302\\203\\302\\203\\302\\203"},
    program_case{"RepOfAWideCharacterAcrossTheLineEnd", "abc\\355\\225\\234\\033[78b"}),
    testing::case_name());

}  // namespace
}  // namespace tav::platform
