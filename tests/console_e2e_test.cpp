// tav98 on a terminal: a pseudo-terminal plays the user's terminal, answers (or not) its
// questions, sends keys, and checks that the terminal is given back as it was found.
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"
#include "support/resident_segment.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tav::testing {
namespace {

struct terminal_run {
  resident_segment driver;
  temp_dir work;
  std::unique_ptr<pty_process> pty;

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tav98_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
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

TEST(Terminal, ZValueEndsTheWaitAndLeavesNoTrace) {
  terminal_run r;
  r.start({"-Z5"});
  r.answer_queries("xterm");
  r.driver.set_z(5);
  EXPECT_EQ(r.pty->wait_exit(5000), 5);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
  // The alternate screen was left and the cursor shown again.
  const std::string& out = r.pty->output();
  EXPECT_NE(out.rfind("\x1b[?1049l"), std::string::npos);
  const auto shown = out.rfind("\x1b[?25h");
  const auto hidden = out.rfind("\x1b[?25l");
  EXPECT_NE(shown, std::string::npos);
  if (hidden != std::string::npos) {
    EXPECT_GT(shown, hidden);
  }
}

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
  r.start({"-Z5"});
  r.answer_queries("kitty");
  ::kill(r.pty->pid(), GetParam().sig);
  const auto code = r.pty->wait_exit(5000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + GetParam().sig);
  EXPECT_TRUE(same_modes(r.pty->modes(), r.pty->initial_modes()));
  const std::string& out = r.pty->output();
  EXPECT_NE(out.find("\x1b[<u"), std::string::npos);
  EXPECT_NE(out.rfind("\x1b[?1049l"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalSignal,
                         ::testing::Values(signal_case{"term", SIGTERM}, signal_case{"hup", SIGHUP},
                                           signal_case{"int", SIGINT}, signal_case{"quit", SIGQUIT}),
                         [](const auto& p) { return std::string(p.param.name); });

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
