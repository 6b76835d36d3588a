// The program frame in-process: options, the Z wait, the settings file and the entry routine,
// against a driver in memory.
#include "compiler/texts.hpp"
#include "frame/frame.hpp"
#include "frame/texts.hpp"
#include "platform/exit.hpp"
#include "support/case_name.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tav::frame {
namespace {

// Runs option parsing, the Z wait, settings reading and the entry routine in one process, with
// output, clock, keyboard and driver port replaced by recorders, and compares exit codes, text and
// recorded calls. Option and wait tests go through `parse`, which turns the exception that ends
// the program into a value; entry tests call `run_program` directly. Scripted progress hangs on
// the fakes: a test changes the keyboard or the Z value from the clock's sleep hook or the port's
// read hook, so waits end without real time passing. Flags, name, text and calls pile up in a
// fixture, so a new one is made for every run.
struct frame_fixture {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  testing::fake_driver_port port;
  // Members are initialised in declaration order, so the keyboard and clock must stay above the
  // console, and the console above the program that takes it.
  console::console con{keyboard, clock};
  program p{out, con};

  frame_fixture() {
    // The port has to be attached before the probe, which works through it.
    p.driver.port = &port;
    driver::probe_driver(p.driver);
    // Drops the calls made by the probe, so that tests count only their own: the aborted wait
    // expects exactly 4, a bad list none.
    port.calls.clear();
  }

  // Runs parse_options; the exit code when it ended the program.
  std::optional<int> parse(std::vector<const char*> args) {
    // Option parsing expects the program's own name first, as in argv. `args` is taken by value,
    // so the insertion leaves the caller's list alone.
    args.insert(args.begin(), "tav98");
    try {
      parse_options(p, args);
      // Distinct from exit code 0, which is what the usage text ends with: an empty result means
      // that parsing came to its end and the program would go on.
      return std::nullopt;
    } catch (const platform::program_exit& e) {
      return e.code;
    }
  }
};

// Built from the same table the program prints, so comparing with it proves only that the whole
// table was printed; the wording needs checks of its own.
std::string usage_text() {
  std::string s;
  for (const char* line : text::usage) s += std::string(line) + "\n";
  return s;
}

struct option_case {
  const char* name;
  std::vector<const char*> args;
  // The exact value of `run_flags` afterwards, not a mask: an extra flag fails the case too.
  std::uint8_t flags;
  std::string scenario_name;
};

class OptionTest : public ::testing::TestWithParam<option_case> {};

TEST_P(OptionTest, SetsFlagsAndName) {
  frame_fixture f;
  EXPECT_EQ(f.parse(GetParam().args), std::nullopt) << f.out.text;
  EXPECT_EQ(f.p.run_flags, GetParam().flags);
  EXPECT_EQ(f.p.scenario_name, GetParam().scenario_name);
  EXPECT_TRUE(f.out.text.empty());
}

// One letter after the dash or slash decides and the tail is dropped, so `-Dxyz` is `-D`. A
// leading slash with a further slash behind it makes a file name, while `/tmp` stays an unknown
// option and `-d/x/y` is still `-d`. `-V` empties the name read so far, so `song -V` leaves none
// but `-v song` keeps it.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(option_case{"file_name", {"demo"}, 0, "demo"},
                      option_case{"last_name_wins", {"a", "b"}, 0, "b"},
                      option_case{"compile_only_any_case_and_tail", {"-Dxyz", "/d", "x"}, compile_only, "x"},
                      option_case{"status_suppressed", {"-s", "x"}, status_suppressed, "x"},
                      option_case{"unknown_and_lone_ignored", {"-", "/", "-Q", "x"}, 0, "x"},
                      option_case{"view_empties_name", {"song", "-V"}, view_mode, ""},
                      option_case{"view_then_name", {"-v", "song"}, view_mode, "song"},
                      option_case{"view_and_compile_only", {"-D", "-V", "song"}, compile_only | view_mode, "song"},
                      option_case{"absolute_path_is_a_file", {"/home/me/x.tav"}, 0, "/home/me/x.tav"},
                      option_case{"slash_directory_is_an_option", {"/tmp", "x"}, 0, "x"},
                      option_case{"dash_path_stays_an_option", {"-d/x/y", "z"}, compile_only, "z"}),
    testing::case_name());

TEST(Options, UsageEndsWithZero) {
  // No arguments at all count as a request for help, and a help option ends the parse even when a
  // name stands before it or options follow.
  for (const auto& args : std::vector<std::vector<const char*>>{{}, {"/?"}, {"-h"}, {"/H"}, {"x", "-H", "-D"}}) {
    frame_fixture f;
    EXPECT_EQ(f.parse(args), 0);
    EXPECT_EQ(f.out.text, usage_text());
  }
  const std::string u = usage_text();
  // A line feed and one two-byte Shift-JIS character, hence three bytes.
  EXPECT_EQ(u.substr(0, 3), "\n\x81y");
  EXPECT_NE(u.find("\n\nUsage : TAV98 [options] [filename]\n\n  file[.TAV]"), std::string::npos);
  EXPECT_NE(u.find("  -Z n1,n2,\xA5\xA5\xA5  WAIT Z SYNC SIGNAL\n"), std::string::npos);
}

// `-E` ends the program at once with the driver's Z value as exit code; the `-H` behind it is not
// reached, or the usage text would show up in the output.
TEST(Options, ReturnZValue) {
  for (const int z : {0, 7, 255}) {
    frame_fixture f;
    f.port.set_z(static_cast<std::uint8_t>(z));
    EXPECT_EQ(f.parse({"-E", "-H"}), z);
    EXPECT_TRUE(f.out.text.empty());
  }
}

// The limit itself is still accepted; one character more ends with 1 and a message giving both the
// actual length and the limit.
TEST(Options, OverlongFileNameIsRefused) {
  const std::string ok(max_file_name, 'a');
  const std::string too_long(max_file_name + 1, 'a');
  frame_fixture f;
  EXPECT_EQ(f.parse({ok.c_str()}), std::nullopt);
  EXPECT_EQ(f.p.scenario_name, ok);
  frame_fixture g;
  EXPECT_EQ(g.parse({too_long.c_str()}), 1);
  EXPECT_EQ(g.out.text, platform::format_text(text::file_name_too_long, too_long.size(), max_file_name) + "\n");
}

// Empty items are skipped, but an item without digits counts as 0. Values keep their low 8 bits:
// 300 - 256 = 44, and -1 becomes 255. Leading blanks, a sign and trailing letters are tolerated,
// so ` +7q` is 7.
TEST(ZList, ParsedAsTheWaitReadsIt) {
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"3,5", {3, 5}}, {"300", {44}}, {"-1", {255}}, {"1,,2", {1, 2}}, {",x,", {0}}, {" +7q", {7}}, {"", {}}, {",,", {}}};
  for (const auto& [text, values] : cases) EXPECT_EQ(parse_z_list(text), values) << text;
}

TEST(ZWait, EndsWithTheFirstValueReached) {
  frame_fixture f;
  // One fresh read per list value and pass: a 3 read while testing 5 is no match.
  const std::vector<std::uint8_t> zs = {0, 0, 4, 3, 1, 5};
  std::size_t next = 0;
  // Pass 1 reads 0 and 0, pass 2 reads 4 against 3 and 3 against 5, pass 3 reads 1 against 3 and 5
  // against 5, which matches. Three passes have two sleeps between them. The 99 after the end
  // matches neither list value.
  f.port.next_z = [&] { return next < zs.size() ? zs[next++] : std::uint8_t{99}; };
  EXPECT_EQ(f.parse({"-Z3,5"}), 5);
  EXPECT_EQ(next, zs.size());
  EXPECT_EQ(f.clock.sleeps.size(), 2u);  // the waiting passes sleep between reads
  EXPECT_TRUE(f.out.text.empty());
}

// Escape is looked at only after the whole list was compared: Z is 2, so the second value matches
// first and the exit code is 2 instead of the abort's 1.
TEST(ZWait, MatchBeforeEscapeInTheSamePass) {
  frame_fixture f;
  f.port.set_z(2);
  f.keyboard.esc = true;
  EXPECT_EQ(f.parse({"-Z1,2", "-H"}), 2);
  EXPECT_TRUE(f.out.text.empty());
}

TEST(ZWait, EscapeAbortsWithOrWithoutShift) {
  for (const bool shift : {false, true}) {
    frame_fixture f;
    f.port.set_z(0);
    int passes = 0;
    f.clock.on_sleep = [&] {
      // Escape goes down during the third sleep, so a fourth pass still reads Z before the abort:
      // 4 reads, 3 sleeps.
      if (++passes == 3) {
        f.keyboard.esc = true;
        f.keyboard.shift = shift;
      }
    };
    EXPECT_EQ(f.parse({"-Z9"}), 1);
    EXPECT_EQ(f.out.text, std::string(text::wait_aborted) + "\n");
    // One Z read per value and pass, the waits between passes sleep.
    EXPECT_EQ(f.port.calls.size(), 4u);
    EXPECT_EQ(f.clock.sleeps.size(), 3u);
  }
}

TEST(ZWait, BadListsGetOneLine) {
  const std::string longest(max_z_list_text, '1');
  const std::string too_long = "-Z" + std::string(max_z_list_text + 1, '1');
  struct bad {
    std::string arg;
    std::string message;
  };
  // A list of commas alone holds no value and gets the same message as a missing one. The length
  // in the last message leaves out the `-Z`.
  for (const auto& [arg, message] :
       std::vector<bad>{{"-Z", text::z_list_empty},
                        {"-Z,,,", text::z_list_empty},
                        {too_long, platform::format_text(text::z_list_too_long, max_z_list_text + 1)}}) {
    frame_fixture f;
    EXPECT_EQ(f.parse({arg.c_str()}), 1) << arg;
    EXPECT_EQ(f.out.text, message + "\n");
    // The list is checked before the driver is asked for anything.
    EXPECT_TRUE(f.port.calls.empty());
  }
  // 79 characters are a list (of one value, 1...1 in its low 8 bits: the number saturates).
  frame_fixture f;
  // Were the number to wrap instead of saturating, 79 ones would leave 199 in the low 8 bits and
  // the wait would not match 255.
  f.port.set_z(0xFF);
  const std::string arg = "-Z" + longest;
  EXPECT_EQ(f.parse({arg.c_str()}), 255);
}

struct settings_case {
  const char* name;
  std::string file;
  // All four commands, including the defaults that the file leaves untouched.
  external_programs expected;
};

external_programs with(std::string mag, std::string play, std::string pvp, std::string pload) {
  return {std::move(mag), std::move(play), std::move(pvp), std::move(pload)};
}

class SettingsTest : public ::testing::TestWithParam<settings_case> {};

TEST_P(SettingsTest, Reads) {
  const std::string& file = GetParam().file;
  // `file` refers to the test parameter, not to a temporary, so the bytes under the span outlive
  // the stream.
  platform::text_stream stream(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  external_programs s;
  read_settings(s, stream);
  const external_programs& e = GetParam().expected;
  EXPECT_EQ(s.image_command, e.image_command);
  EXPECT_EQ(s.play_command, e.play_command);
  EXPECT_EQ(s.player_command, e.player_command);
  EXPECT_EQ(s.pcm_loader_command, e.pcm_loader_command);
}

// A key matches when it contains the word in any case: `image` holds `mag`, `display` holds
// `play`. A key with two such words takes two values in turn, so `magplay m p` sets both. A value
// may have 79 characters; with 80 the old setting stays.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsTest,
    ::testing::Values(
        settings_case{"empty", "", with("mag", "play", "pvp", "pload")},
        settings_case{"case_of_key_not_value", "MAG MyView.exe\n", with("MyView.exe", "play", "pvp", "pload")},
        settings_case{"keys_contain_words", "image i\ndisplay d\nupload u\n", with("i", "d", "pvp", "u")},
        settings_case{"two_words_take_two_values", "magplay m p\n", with("m", "p", "pvp", "pload")},
        settings_case{"comments_and_rest_ignored", " ; pvp x\nmag view.exe ; note\n",
                      with("view.exe", "play", "pvp", "pload")},
        settings_case{"colon_ends_statement", "mag a:\\bin\\view.exe\n", with("a", "play", "pvp", "pload")},
        settings_case{"quotes_do_not_hold", "mag \"my view.exe\"\n", with("\"my", "play", "pvp", "pload")},
        settings_case{"later_wins", "pvp a\npvp b\r\n", with("mag", "play", "b", "pload")},
        settings_case{"last_line_without_lf_lost", "pvp a\npvp b", with("mag", "play", "a", "pload")},
        settings_case{"no_value_keeps_setting", "pvp\npload\t \n", with("mag", "play", "pvp", "pload")},
        settings_case{"overlong_value_keeps_setting", "pvp " + std::string(80, 'x') + "\npload " + std::string(79, 'y') + "\n",
                      with("mag", "play", "pvp", std::string(79, 'y'))},
        settings_case{"missing_value_of_second_word", "magplay m\n", with("m", "play", "pvp", "pload")},
        // Written in UTF-8, read as the same text in Shift-JIS; what Shift-JIS lacks is 〓.
        settings_case{"utf8", "pvp プレーヤー\nmag 😀.exe\n",
                      with("\x81\xA6.exe", "play", "\x83v\x83\x8C\x81[\x83\x84\x81[", "pload")}),
    testing::case_name());

// The directory is kept up to its last separator, slash or backslash, and the program's own file
// name is replaced whatever it is.
TEST(Settings, FileLiesBesideTheProgram) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tav98", "/usr/bin/TAV98.DEF"},
      {"build/other-name", "build/TAV98.DEF"},
      {"A:\\BIN\\TAV98.EXE", "A:\\BIN\\TAV98.DEF"},
      {"a/\x95\\tav", "a/TAV98.DEF"},           // 955Ch is one character, not a separator
      {"a/\x95\\/tav", "a/\x95\\/TAV98.DEF"}};
  for (const auto& [program, expected] : cases) EXPECT_EQ(settings_file_name(program), expected) << program;
  // Without a directory, the running executable's.
  const std::string own = settings_file_name("tav98");
  // The directory depends on where the test binary lies, so only the 10 characters of the
  // separator and file name are compared.
  EXPECT_EQ(own.substr(own.size() - 10), "/TAV98.DEF");
}

TEST(Settings, FoundCaseInsensitively) {
  testing::temp_dir dir;
  dir.write("tav98.def", "pvp myplayer\n");
  external_programs s;
  read_settings_file(s, dir / "tav98");
  EXPECT_EQ(s.player_command, "myplayer");
  external_programs none;
  // Nothing was written under `sub`, so the default command must survive a settings file that
  // isn't there.
  read_settings_file(none, dir / "sub/tav98");
  EXPECT_EQ(none.player_command, "pvp");
}

TEST(Entry, DriverIsLookedForFirst) {
  frame_fixture f;
  // Set after the fixture's own probe had succeeded, so the result comes from a new probe in
  // `run_program`. With `-H` handled first, the exit code would be 0 and the usage text printed.
  f.port.absent = true;
  const char* args[] = {"tav98", "-H"};
  EXPECT_EQ(run_program(f.p, args), 1);
  EXPECT_EQ(f.out.text, "PAVO2 not found!\n");
}

TEST(Entry, WrongSignatureIsNoDriver) {
  frame_fixture f;
  f.port.memory[0x0102 + 11] = '!';  // the twelfth byte must be zero
  const char* args[] = {"tav98", "-E"};
  EXPECT_EQ(run_program(f.p, args), 1);
  EXPECT_EQ(f.out.text, "PAVO2 not found!\n");
}

TEST(Entry, CompileOnlyEndsWithOneViewModeWinsARunEndsAtEnd) {
  testing::temp_dir dir;
  dir.write("scn.tav", "end\n");
  const std::string name = dir / "scn";
  {
    frame_fixture f;
    const char* args[] = {"tav98", "-D", name.c_str()};
    EXPECT_EQ(run_program(f.p, args), 1);
    // The literal is split because `c` is a hex digit and would otherwise be read as part of the
    // `\x81` escape.
    EXPECT_TRUE(f.out.text.ends_with("PCM-Loader   \x81" "c pload\n")) << f.out.text;
    EXPECT_TRUE(f.clock.sleeps.empty());
  }
  {
    // View mode wins over compile-only: the song player runs on the name, a key ends it with 0.
    frame_fixture f;
    testing::recording_shell shell;
    f.p.shell = &shell;
    int passes = 0;
    f.clock.on_sleep = [&] {
      // The key arrives during the third sleep, which shows that the player keeps waiting until
      // one is pressed.
      if (++passes == 3) f.keyboard.waiting = true;
    };
    const char* args[] = {"tav98", "-D", "-V", name.c_str()};
    EXPECT_EQ(run_program(f.p, args), 0);
    EXPECT_EQ(f.out.text, "");
    // The command still carries the file name, although `scenario_name` ends up as the view mode's
    // title.
    EXPECT_EQ(shell.commands, std::vector<std::string>{"pvp " + name});
    EXPECT_EQ(f.p.scenario_name, "VIEW MODE");
  }
  {
    frame_fixture f;
    const char* args[] = {"tav98", name.c_str()};
    EXPECT_EQ(run_program(f.p, args), 0);  // the scenario's `end`
    EXPECT_TRUE(f.out.text.ends_with("PCM-Loader   \x81" "c pload\n"));  // `end` prints nothing
    // A real run pauses once, for 1000; the compile-only run above doesn't sleep at all.
    EXPECT_EQ(f.clock.sleeps, std::vector<std::uint32_t>{1000});
  }
}

}  // namespace
}  // namespace tav::frame
