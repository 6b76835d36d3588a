// tav98 on a terminal: a pseudo-terminal plays the user's terminal, answers (or not) its
// questions, sends keys, and checks that the terminal is given back as it was found.
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"
#include "support/resident_segment.hpp"
#include "support/terminal_emulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tav::testing {
namespace {

using ::tav::testing::PrintTo;  // cases print as their names

// Built with the sanitizers, the program is several times slower: timings are not held to there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

struct terminal_run {
  resident_segment driver;
  temp_dir work;
  std::unique_ptr<pty_process> pty;

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tav98_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    start_argv(argv);
  }
  // A shell script run on the terminal, with tav98 as its $0.
  void start_script(const std::string& script) { start_argv({"/bin/sh", "-c", script, tav98_binary()}); }
  void start_argv(const std::vector<std::string>& argv) {
    pty = std::make_unique<pty_process>(
        argv, std::map<std::string, std::string>{{"PAVO2_DIR", driver.dir()}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}},
        work.path());
  }
  // Plays a terminal that speaks the kitty protocol, xterm's modifyOtherKeys, or neither.
  void answer_queries(const std::string& how) {
    ASSERT_TRUE(pty->wait_for("\x1b[c", 3000)) << "no questions asked";
    if (how == "kitty") pty->send("\x1b[?0u\x1b[?62;22c");
    if (how == "xterm") pty->send("\x1b[?62;22c");
    if (how == "kitty") {
      ASSERT_TRUE(pty->wait_for("\x1b[>11u", 3000));
    }
    if (how == "xterm") {
      ASSERT_TRUE(pty->wait_for("\x1b[>4;2m", 3000));
    }
    if (how == "none") pty->read_for(400);  // the program gives up waiting for an answer
  }
  // Runs a scenario that prints "shown" and waits, on a terminal answering as `how`; true once
  // "shown" is seen.
  bool start_shown(const std::string& how) {
    work.write("scn.tav", "print \"shown\"\nwait 9\n");
    start({"scn"});
    answer_queries(how);
    return pty->wait_for("shown", 5000);
  }
};

struct escape_case {
  const char* name;
  const char* terminal;  // kitty, xterm or none
  const char* keys;
};

class TerminalEscape : public ::testing::TestWithParam<escape_case> {};

TEST_P(TerminalEscape, EndsTheZWait) {
  terminal_run r;
  r.start({"-Z5"});
  r.answer_queries(GetParam().terminal);
  r.pty->send(GetParam().keys);
  const auto code = r.pty->wait_exit(5000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(r.pty->output().find("[ESC] \xE3\x81\x8C\xE6\x8A\xBC\xE3\x81\x95\xE3\x82\x8C\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F"),
            std::string::npos);  // "[ESC] が押されました"
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
  if (std::string(GetParam().terminal) == "kitty") {
    EXPECT_NE(r.pty->output().find("\x1b[<u"), std::string::npos);  // the protocol is popped
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalEscape,
                         ::testing::Values(escape_case{"plain_esc", "none", "\x1b"},
                                           escape_case{"xterm_esc", "xterm", "\x1b"},
                                           escape_case{"xterm_shift_esc_u", "xterm", "\x1b[27;2u"},
                                           escape_case{"xterm_shift_esc_tilde", "xterm", "\x1b[27;2;27~"},
                                           escape_case{"kitty_esc", "kitty", "\x1b[27u"},
                                           escape_case{"kitty_shift_esc", "kitty", "\x1b[57441;2u\x1b[27;2u"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A slow link: the answers to the start-up questions come after the program has given up on them,
// right behind an ESC that the user pressed. The ESC is still a press, the late answer no key.
TEST(Terminal, LateAnswerBehindAnEscDoesNotEatIt) {
  terminal_run r;
  r.start({"-Z5"});
  ASSERT_TRUE(r.pty->wait_for("\x1b[c", 3000));
  r.pty->read_for(450);
  r.pty->send("\x1b\x1b[?62;22c");
  EXPECT_EQ(r.pty->wait_exit(5000), 1);
  EXPECT_NE(r.pty->output().find("[ESC] "), std::string::npos);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
}

// What a program did to the keyboard protocol's stacks, one of its own on each screen (the kitty
// protocol keeps them apart), read from what it wrote: pushes, pops and the screen switches.
struct keyboard_stacks {
  int main = 0, alternate = 0;
  bool on_alternate = false;
  bool popped_too_often = false;  // a pop of what the program never pushed: the shell's own
  int pushes = 0;
  int shown() const { return on_alternate ? alternate : main; }
};

keyboard_stacks stacks_after(const std::string& out) {
  keyboard_stacks k;
  static const std::regex sequence("\x1b\\[\\?1049([hl])|\x1b\\[>[0-9]*u|\x1b\\[<([0-9]*)u");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sequence); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    int& depth = k.on_alternate ? k.alternate : k.main;
    if (m[1].matched) {
      k.on_alternate = m[1] == "h";
    } else if (m.str(0)[2] == '>') {
      ++depth;
      ++k.pushes;
    } else {
      const int n = m[2].length() == 0 ? 1 : std::stoi(m[2]);
      if (n > depth) k.popped_too_often = true;
      depth = std::max(depth - n, 0);
    }
  }
  return k;
}

struct z_wait_case {
  const char* name;
  bool press_esc;
  int exit_code;
  const char* second_row;  // what the terminal shows below the earlier text at the end
  int cursor_row;          // where its cursor is then, 0-based
};

class TerminalZWait : public ::testing::TestWithParam<z_wait_case> {};

// `tav98 -Z5` draws nothing: it takes the keyboard only, so that what a script printed before
// stays on the screen, nothing is cleared, and the screen ends as it was (with the message of
// an ESC below the earlier text).
TEST_P(TerminalZWait, LeavesTheScreenAsItWas) {
  const z_wait_case& c = GetParam();
  terminal_run r;
  r.start_script("printf 'earlier text\\r\\n'; exec \"$0\" -Z5");
  r.answer_queries("kitty");
  r.pty->read_for(100);
  if (c.press_esc) r.pty->send("\x1b[27u");
  else r.driver.set_z(5);
  EXPECT_EQ(r.pty->wait_exit(5000), c.exit_code);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
  const std::string& out = r.pty->output();
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos) << "the alternate screen was taken";
  const keyboard_stacks k = stacks_after(out);
  EXPECT_EQ(k.pushes, 1);
  EXPECT_EQ(k.main, 0);
  terminal_emulator screen;
  screen.feed(out);
  const auto row = [&](int y) {
    std::string t = screen.row_text(y);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  EXPECT_EQ(row(0), "earlier text");
  EXPECT_EQ(row(1).substr(0, std::string(c.second_row).size()), c.second_row);
  if (*c.second_row == '\0') {
    EXPECT_EQ(row(1), "");
  }
  EXPECT_EQ(screen.cursor(), std::make_pair(0, c.cursor_row));
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalZWait,
                         ::testing::Values(z_wait_case{"z_value", false, 5, "", 1},
                                           z_wait_case{"esc", true, 1, "[ESC] ", 2}),
                         case_name{});

TEST(Terminal, CompileReportStaysOnTheTerminal) {
  terminal_run r;
  r.work.write("demo.tav", "print \"x\"\nend\n");
  r.start({"-D", "demo"});
  EXPECT_EQ(r.pty->wait_exit(5000), 1);
  const std::string& out = r.pty->output();
  // Written out as plain lines at the end, in UTF-8.
  EXPECT_NE(out.find("Now loading TAV SCENARIO and compiling \xE2\x80\xA6"), std::string::npos) << out;
  EXPECT_NE(out.find("PCM-Loader   \xE2\x80\xA6 pload"), std::string::npos) << out;
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
}

struct signal_case {
  const char* name;
  int sig;
};

class TerminalSignal : public ::testing::TestWithParam<signal_case> {};

TEST_P(TerminalSignal, GivesTheTerminalBack) {
  terminal_run r;
  ASSERT_TRUE(r.start_shown("kitty"));
  ::kill(r.pty->pid(), GetParam().sig);
  const auto code = r.pty->wait_exit(5000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + GetParam().sig);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
  const keyboard_stacks k = stacks_after(r.pty->output());
  EXPECT_FALSE(k.on_alternate);
  EXPECT_EQ(k.main, 0);
  EXPECT_EQ(k.alternate, 0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalSignal,
                         ::testing::Values(signal_case{"term", SIGTERM}, signal_case{"hup", SIGHUP},
                                           signal_case{"int", SIGINT}, signal_case{"quit", SIGQUIT}),
                         [](const auto& p) { return std::string(p.param.name); });

struct signal_key_case {
  const char* name;
  const char* terminal;  // kitty, xterm or none
  const char* keys;
  int sig;
};

class TerminalSignalKey : public ::testing::TestWithParam<signal_key_case> {};

// A terminal that speaks a keyboard protocol sends Ctrl-C and Ctrl-\ as sequences, which raise no
// signal by themselves: the program raises it, and ends as it ends by the plain byte.
TEST_P(TerminalSignalKey, EndsTheProgramAsThePlainByteDoes) {
  const signal_key_case& c = GetParam();
  terminal_run r;
  ASSERT_TRUE(r.start_shown(c.terminal));
  r.pty->read_for(100);
  r.pty->send(c.keys);
  const auto code = r.pty->wait_exit(5000);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 128 + c.sig);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
  const keyboard_stacks k = stacks_after(r.pty->output());
  EXPECT_FALSE(k.on_alternate);
  EXPECT_EQ(k.main, 0);
  EXPECT_EQ(k.alternate, 0);
  if (std::string(c.terminal) == "xterm") {
    EXPECT_GT(r.pty->output().rfind("\x1b[>4m"), r.pty->output().rfind("\x1b[>4;2m")) << "modifyOtherKeys left on";
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalSignalKey,
                         ::testing::Values(signal_key_case{"plain_ctrl_c", "none", "\x03", SIGINT},
                                           signal_key_case{"kitty_ctrl_c", "kitty", "\x1b[99;5u", SIGINT},
                                           signal_key_case{"kitty_ctrl_c_release_then_press", "kitty",
                                                           "\x1b[99;5:3u\x1b[99;5u\x1b[99;5:3u", SIGINT},
                                           signal_key_case{"kitty_ctrl_backslash", "kitty", "\x1b[92;5u", SIGQUIT},
                                           signal_key_case{"xterm_ctrl_c", "xterm", "\x1b[27;5;99~", SIGINT},
                                           signal_key_case{"xterm_ctrl_shift_c", "xterm", "\x1b[27;6;67~", SIGINT}),
                         case_name{});

struct wrapped_case {
  const char* name;
  const char* wrapper;  // the command line around tav98 ("$0" is tav98)
};

class TerminalSignalKeyGroup : public ::testing::TestWithParam<wrapped_case> {};

// The signal goes to the terminal's foreground process group, as the plain byte's does: what runs
// tav98 (`pavo2 run`, a shell script) ends the same way after a Ctrl-C from the kitty protocol as
// after a plain ^C.
TEST_P(TerminalSignalKeyGroup, WhatRunsTheProgramSeesAPlainCtrlC) {
  struct ending {
    std::optional<int> code;
    bool script_went_on;
  };
  const auto run_with = [&](const char* keys) {
    terminal_run r;
    r.work.write("scn.tav", "print \"shown\"\nwait 9\n");
    r.start_script(std::string(GetParam().wrapper) + "; echo \"went on after $?\"");
    r.answer_queries("kitty");
    EXPECT_TRUE(r.pty->wait_for("shown", 5000));
    r.pty->read_for(100);
    r.pty->send(keys);
    ending e{r.pty->wait_exit(5000), false};
    e.script_went_on = r.pty->output().find("went on after") != std::string::npos;
    EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
    return e;
  };
  const ending plain = run_with("\x03");
  const ending kitty = run_with("\x1b[99;5u");
  ASSERT_TRUE(plain.code.has_value());
  ASSERT_TRUE(kitty.code.has_value()) << "still running after the kitty protocol's Ctrl-C";
  EXPECT_EQ(*kitty.code, *plain.code);
  EXPECT_EQ(kitty.script_went_on, plain.script_went_on);
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalSignalKeyGroup,
                         ::testing::Values(wrapped_case{"pavo2_run", "PATH=\"$(dirname \"$0\")\" pavo2 run -- tav98 scn"},
                                           wrapped_case{"shell", "\"$0\" scn"}),
                         case_name{});

struct suspend_key_case {
  const char* name;
  const char* terminal;  // kitty, xterm or none
  const char* keys;
  const char* pop;   // what leaves the keyboard protocol, and what takes it
  const char* push;
};

class TerminalSuspendKey : public ::testing::TestWithParam<suspend_key_case> {};

// Ctrl-Z from a keyboard protocol suspends as the plain byte does: the terminal is given back (the
// protocol popped, the user's screen back) and taken again when the program goes on (with no shell
// to stop for, at once).
TEST_P(TerminalSuspendKey, GivesTheTerminalBackAndTakesItAgain) {
  const suspend_key_case& c = GetParam();
  terminal_run r;
  ASSERT_TRUE(r.start_shown(c.terminal));
  r.pty->read_for(100);
  const std::size_t from = r.pty->output().size();
  r.pty->send(c.keys);
  ASSERT_TRUE(r.pty->read_until("\x1b[?1049l", from, 3000)) << "the terminal was not given back";
  const std::size_t left = r.pty->output().find("\x1b[?1049l", from);
  ASSERT_TRUE(r.pty->read_until("\x1b[?1049h", left, 3000)) << "the terminal was not taken again";
  r.pty->read_for(100);
  const std::string& out = r.pty->output();
  const std::size_t entered = out.find("\x1b[?1049h", left);
  EXPECT_LT(out.find(c.pop, from), left) << "the protocol was not popped before the stop";
  EXPECT_NE(out.find(c.push, entered), std::string::npos) << "the protocol was not taken again";
  r.driver.set_z(9);
  EXPECT_EQ(r.pty->wait_exit(5000), 0);
  const keyboard_stacks k = stacks_after(r.pty->output());
  EXPECT_EQ(k.main + k.alternate, 0);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalSuspendKey,
                         ::testing::Values(suspend_key_case{"plain_ctrl_z", "none", "\x1a", "", ""},
                                           suspend_key_case{"kitty_ctrl_z", "kitty", "\x1b[122;5u", "\x1b[<u", "\x1b[>11u"},
                                           suspend_key_case{"xterm_ctrl_z", "xterm", "\x1b[27;5;122~", "\x1b[>4m",
                                                            "\x1b[>4;2m"}),
                         case_name{});

struct stack_case {
  const char* name;
  const char* scenario;  // none: tav98 -Z5
  std::uint8_t ending_z;
  int exit_code;
  bool shows_the_screen;
};

class TerminalKeyboardStack : public ::testing::TestWithParam<stack_case> {};

// The kitty protocol is pushed once and popped exactly as often, on the screen it was pushed on,
// whatever comes in between: resizes, a suspend and a resume. While the program runs, the screen
// that is shown holds it.
TEST_P(TerminalKeyboardStack, PushedOnceAndPoppedExactly) {
  const stack_case& c = GetParam();
  terminal_run r;
  if (c.scenario != nullptr) {
    r.work.write("scn.tav", c.scenario);
    r.start({"scn"});
  } else {
    r.start({"-Z5"});
  }
  r.answer_queries("kitty");
  if (c.shows_the_screen) {
    ASSERT_TRUE(r.pty->wait_for("\x1b[?1049h", 5000));
  }
  r.pty->read_for(100);
  const auto settle = [&] { r.pty->read_for(150); };
  r.pty->resize(100, 30);
  settle();
  r.pty->resize(80, 25);
  settle();
  r.pty->send("\x1a");  // Ctrl-Z: the terminal is given back (and taken again, with no shell to stop for)
  settle();
  ::kill(r.pty->pid(), SIGCONT);
  settle();
  r.pty->resize(90, 28);
  settle();
  const keyboard_stacks running = stacks_after(r.pty->output());
  EXPECT_EQ(running.on_alternate, c.shows_the_screen);
  EXPECT_EQ(running.shown(), 1) << "the screen shown does not hold the protocol";
  EXPECT_EQ(running.main + running.alternate, 1);

  r.driver.set_z(c.ending_z);
  EXPECT_EQ(r.pty->wait_exit(5000), c.exit_code);
  const keyboard_stacks k = stacks_after(r.pty->output());
  EXPECT_FALSE(k.on_alternate);
  EXPECT_EQ(k.main, 0);
  EXPECT_EQ(k.alternate, 0);
  EXPECT_FALSE(k.popped_too_often);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalKeyboardStack,
                         ::testing::Values(stack_case{"z_wait", nullptr, 5, 5, false},
                                           stack_case{"scenario", "print \"shown\"\nwait 9\n", 9, 0, true}),
                         case_name{});

// CPU time used by a process so far (all its threads), in ms; nothing once it has gone.
std::optional<double> cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> v((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (v.size() < 13 || v[0] == "Z") return std::nullopt;
  return (std::stod(v[11]) + std::stod(v[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The terminal window is closed while SIGHUP does not reach tav98 (a shell that ignores it is the
// session's leader): the end of its terminal ends it all the same, as SIGHUP would, at once and
// without spinning.
TEST(Terminal, GoneTerminalEndsTheProgram) {
  terminal_run r;
  r.start_script("trap '' HUP; \"$0\" -Z5 & echo $! > pid; wait $!; echo $? > code");
  r.answer_queries("xterm");
  std::string pid_text;
  for (int i = 0; i < 300 && pid_text.empty(); ++i) {
    pid_text = read_file(r.work / "pid");
    r.pty->read_for(10);
  }
  ASSERT_FALSE(pid_text.empty());
  const auto pid = static_cast<pid_t>(std::stol(pid_text));
  struct killer {
    pid_t pid;
    ~killer() { ::kill(pid, SIGKILL); }
  } left_over{pid};
  r.pty->read_for(100);
  const std::optional<double> before = cpu_ms(pid);
  ASSERT_TRUE(before.has_value());
  r.pty->close_terminal();
  std::optional<double> last = before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = cpu_ms(pid);
    if (!now) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(cpu_ms(pid).has_value()) << "still running 3 s after its terminal went";
  EXPECT_LE(*last - *before, 100.0) << "CPU ms used after the terminal went";
  std::string code;
  for (int i = 0; i < 300 && code.empty(); ++i) {
    code = read_file(r.work / "code");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(code, "129\n");
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The first change after a quiet spell reaches the terminal at once, whole (the text after a wait
// is several changes of the screen); a change right behind a frame goes out with the next one, a
// gap later, and is never held back longer.
TEST(TerminalFrames, FirstChangeAtOnceTheNextWithinTheGap) {
  constexpr int rounds = 7;
  std::string scenario;
  for (int i = 0; i < rounds; ++i)
    scenario += "wait " + std::to_string(2 * i + 1) + "\nlocate 0," + std::to_string(i) + "\ncolor 3\nprint \"A" +
                std::to_string(i) + "-\"\nwait " + std::to_string(2 * i + 2) + "\nprint \"B" + std::to_string(i) + "-\"\n";
  scenario += "wait 99\n";
  terminal_run r;
  r.work.write("scn.tav", scenario);
  r.start({"scn"});
  r.answer_queries("xterm");
  ASSERT_TRUE(r.pty->wait_for("\x1b[?1049h", 5000));
  r.pty->read_for(1300);  // past the compile report's pause
  std::vector<double> first_ms, next_ms;
  for (int i = 0; i < rounds; ++i) {
    r.pty->read_for(100);  // a quiet spell
    for (const char which : {'A', 'B'}) {
      const std::size_t from = r.pty->output().size();
      r.driver.set_z(static_cast<std::uint8_t>(2 * i + (which == 'A' ? 1 : 2)));
      const std::uint64_t stamp = r.driver.view().last_change_ns();
      const auto seen = r.pty->read_until(std::string(1, which) + std::to_string(i) + "-", from, 2000);
      ASSERT_TRUE(seen.has_value()) << which << i << " never reached the terminal";
      (which == 'A' ? first_ms : next_ms).push_back(static_cast<double>(*seen - stamp) / 1e6);
    }
  }
  if (!sanitized) {
    EXPECT_LT(median_of(first_ms), 3.0);
  }
  EXPECT_LT(median_of(next_ms), 30.0);
  r.driver.set_z(99);
  EXPECT_EQ(r.pty->wait_exit(5000), 0);
}

// Key-ons 1 ms apart light the panel's meters at every one; the terminal gets frames at most a
// gap apart, with all that changed meanwhile, instead of a write for each.
TEST(TerminalFrames, BurstOfKeyOnsComesInFewWrites) {
  terminal_run r;
  r.work.write("scn.tav", "status_mode 11,1\nt_mode 1\nwait 9\n");
  r.start({"scn"});
  r.answer_queries("xterm");
  ASSERT_TRUE(r.pty->wait_for("TSYNC:", 5000));
  r.pty->read_for(300);
  const std::size_t before = r.pty->reads();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 300; ++i) {
    r.driver.view().flip_keyon(1);
    r.pty->read_until_time(start + std::chrono::milliseconds(i));
  }
  const std::size_t reads = r.pty->reads() - before;
  EXPECT_LE(reads, 150u);
  r.driver.set_z(9);
  EXPECT_EQ(r.pty->wait_exit(5000), 0);
}

// Context switches of each of a process's threads, by the thread's name.
std::map<std::string, long> switches_by_thread(pid_t pid) {
  std::map<std::string, long> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(task)) {
    std::string name = read_file(e.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream status(read_file(e.path() / "status"));
    long n = 0;
    for (std::string line; std::getline(status, line);)
      if (line.find("voluntary_ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    out[name] += n;
  }
  return out;
}

// While nothing happens, the key reader and the render thread sleep: no timeouts of their own.
TEST(Terminal, ItsThreadsSleepWhileNothingHappens) {
  terminal_run r;
  ASSERT_TRUE(r.start_shown("xterm"));
  r.pty->read_for(500);
  const auto before = switches_by_thread(r.pty->pid());
  r.pty->read_for(1500);
  const auto after = switches_by_thread(r.pty->pid());
  for (const char* name : {"tav98-keys", "tav98-screen"}) {
    ASSERT_TRUE(before.count(name) && after.count(name)) << "no thread " << name;
    EXPECT_LE(after.at(name) - before.at(name), 1) << name << " woke up in 1.5 s of nothing";
  }
  r.driver.set_z(9);
  EXPECT_EQ(r.pty->wait_exit(5000), 0);
}

TEST(Terminal, QuickCommandsDoNotTakeTheScreen) {
  terminal_run r;
  r.start({"-h"});
  EXPECT_EQ(r.pty->wait_exit(5000), 0);
  const std::string& out = r.pty->output();
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);  // no alternate screen for a quick answer
  EXPECT_NE(out.find("Usage : TAV98 [options] [filename]"), std::string::npos);
}

}  // namespace
}  // namespace tav::testing
