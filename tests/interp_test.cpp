// The scenario interpreter in-process: scenario text compiled and run over a text VRAM, a driver
// in memory and a recording shell. The driver's Z value, the TSYNC count and the keys change
// while the program waits, after a given number of its sleeps.
#include "compiler/compiler.hpp"
#include "frame/frame.hpp"
#include "interp/interpreter.hpp"
#include "platform/exit.hpp"
#include "platform/vram_screen.hpp"
#include "status/panel.hpp"
#include "support/case_name.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tav::interp {
namespace {

using ::tav::testing::PrintTo;  // cases print as their names

// The messages, Shift-JIS.
// "ラベルなし"
constexpr char label_missing_tail[] = "\x83\x89\x83x\x83\x8B\x82\xC8\x82\xB5";
// "ネスティングが深すぎます"
constexpr char nesting_message[] =
    "\x83l\x83X\x83" "e\x83" "B\x83\x93\x83O\x82\xAA\x90[\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "GOSUB で呼ばれる前に RETURN に遭遇しました"
constexpr char return_message[] =
    "GOSUB \x82\xC5\x8C\xC4\x82\xCE\x82\xEA\x82\xE9\x91O\x82\xC9 RETURN \x82\xC9\x91\x98\x8B\xF6\x82\xB5\x82\xDC\x82\xB5\x82\xBD";
// "[ ESC ] が押されました。ＴＡＶを強制終了します。"
constexpr char escape_message[] =
    "[ ESC ] \x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD\x81" "B\x82s\x82`\x82u\x82\xF0\x8B\xAD\x90\xA7"
    "\x8FI\x97\xB9\x82\xB5\x82\xDC\x82\xB7\x81" "B";
// "[SHIFT] が押されていませんので、演奏中の音楽も強制終了します。"
constexpr char shift_message[] =
    "[SHIFT] \x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1\x82\xCC\x82\xC5\x81" "A\x89\x89"
    "\x91t\x92\x86\x82\xCC\x89\xB9\x8Ay\x82\xE0\x8B\xAD\x90\xA7\x8FI\x97\xB9\x82\xB5\x82\xDC\x82\xB7\x81" "B";

// A change of the world once the program has slept `tick` times (0: before the run).
struct world_step {
  // Matched exactly against the number of sleeps so far, so a step whose tick the run does not
  // reach is not applied. Several steps may share a tick and take effect in list order.
  std::size_t tick;
  // -1 leaves the driver's Z alone. 0 is a real value and is set.
  int z = -1;          // the driver's Z value from then on
  // Written over the count, not added to it: count_at(2, 1) followed by count_at(4, 2) leaves 2,
  // not 3.
  int t_counter = -1;  // t_counter raised, as the status panel raises it
  bool esc = false;    // ESC held from then on
  // Only marks a key as waiting. A pause that discards typed-ahead keys drops it, so a key meant
  // to end the pause needs a tick later than the pause's start.
  bool key = false;    // a key typed
};
// These helpers fill world_step by position, with -1 or false for the fields before the one they
// set. A new field in the struct belongs at its end, or the helpers change with it.
world_step z_at(std::size_t tick, int z) { return {tick, z}; }
world_step count_at(std::size_t tick, int n) { return {tick, -1, n}; }
world_step esc_at(std::size_t tick) { return {tick, -1, -1, true}; }
world_step key_at(std::size_t tick) { return {tick, -1, -1, false, true}; }

// One interpreter run with fakes around it. The member order matters: the console is built on the
// screen, keyboard and clock, and the machine on the scenario, console, link, shell, output and
// sync, so these are declared first. The machine works on the fixture's own scenario and sync,
// which is why a test may compile, edit the code or set the world after construction and still
// have run() see it.
struct interp_fixture {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  testing::fake_driver_port port;
  testing::recording_shell shell;
  platform::vram_screen screen;
  console::console con{screen, keyboard, clock};
  driver::driver_link link;
  sync_state sync;
  compiler::compiled_scenario scenario;
  std::vector<world_step> world;
  // "done@4" means that the shell got "done" after four sleeps. This ties a command to the moment
  // in the world's timeline at which a wait let go. Tests that replace shell.on_run leave this
  // list empty and look at shell.commands instead.
  std::vector<std::string> runs;  // each command line run, as "line@sleeps before it ran"
  int polls = 0;
  int restores = 0;
  // Taken at the first restore only. 0 proves that the screen came back before any message was
  // printed, and npos that no restore happened.
  std::size_t output_at_restore = std::string::npos;  // bytes printed when the screen was restored
  // The machine gets the screen restore as a callback. Here it restores nothing and just counts
  // the calls, so the screen still shows what the run left behind.
  machine m{scenario, con, link, shell, out, sync, {}, 0,
            [this] {
              if (restores++ == 0) output_at_restore = out.text.size();
            },
            {}};

  // Links the fake driver and installs the hooks that move the world. Probing makes driver calls
  // of its own, so the call list is cleared afterwards and a test's expectations begin with the
  // scenario's first call.
  interp_fixture() {
    link.port = &port;
    EXPECT_TRUE(driver::probe_driver(link));
    port.calls.clear();
    // The world moves on sleeps, so a loop that polls without sleeping would hang the test. The
    // runtime_error passes through run(), which catches program_exit alone, and fails the test
    // instead.
    con.on_poll = [this] {
      // A wait that spins without sleeping would never see the world change.
      if (++polls > 100000) throw std::runtime_error("the program polled forever without sleeping");
    };
    clock.max_sleeps = 5000;
    // The sleep in progress is already in the list, so the first sleep applies tick 1. Tick 0
    // cannot come from here and is applied by run(). A test that replaces this hook also switches
    // off its world steps.
    clock.on_sleep = [this] { apply(clock.sleeps.size()); };
    shell.on_run = [this](const std::string& line) {
      runs.push_back(line + "@" + std::to_string(clock.sleeps.size()));
    };
  }

  // Applies the steps of one tick. ESC is set and not released here, so once pressed it stays held
  // for the rest of the run.
  void apply(std::size_t tick) {
    for (const auto& s : world) {
      if (s.tick != tick) continue;
      if (s.z >= 0) port.set_z(static_cast<std::uint8_t>(s.z));
      if (s.t_counter >= 0) sync.t_counter = static_cast<std::uint8_t>(s.t_counter);
      if (s.esc) keyboard.esc = true;
      if (s.key) keyboard.waiting = true;
    }
  }

  // Compiles into the fixture's scenario with an output, clock and keyboard of its own, so that
  // neither the compiler's text nor its sleeps show up in out.text or in the sleep counts which
  // the tests compare. It returns void because ASSERT_FALSE needs that; the report is printed when
  // the compile fails.
  void compile(const std::string& text) {
    testing::recording_output report;
    testing::fake_clock c;
    testing::fake_keyboard k;
    console::console quiet{k, c};
    compiler::compile_context ctx{report, quiet, "pvp", "pload"};
    platform::text_stream file(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_FALSE(compiler::compile_statements(ctx, file, 0, scenario)) << report.text;
  }

  // Runs the compiled code; the exit code when the run ended the program, none when it returned.
  std::optional<int> run() {
    // World steps with tick 0 must be in force before the first statement, since the clock's hook
    // first fires with a count of 1.
    apply(0);
    try {
      // `end` and the error stops leave by throwing program_exit with their code. A return means
      // that the script ran out or ESC ended the loop; con.state.abort_state tells these two
      // apart.
      run_scenario(m);
      return std::nullopt;
    } catch (const platform::program_exit& e) {
      return e.code;
    }
  }

  std::optional<int> run(const std::string& text) {
    compile(text);
    return run();
  }

  // A row of the screen without its trailing blanks.
  std::string text(int row) const {
    // The row comes back padded with blanks. Trimming them lets a test name just the visible text,
    // but it also means that blanks printed at the end of a row cannot be checked through this.
    std::string s = screen.row_text(row);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // Column first, then row, both counted from 0, in the order of the operands of `locate`.
  std::pair<int, int> cursor() const {
    const auto img = screen.snapshot();
    return {img.cursor_x, img.cursor_y};
  }
  // Counts driver calls by function number, whatever their other registers were.
  std::size_t count_of_function(std::uint8_t fn) const {
    const auto f = port.functions();
    return static_cast<std::size_t>(std::count(f.begin(), f.end(), fn));
  }
};

// --- The loop, the control flow and the Z triggers ---------------------------------------------

struct run_case {
  const char* name;
  std::string source;
  std::vector<world_step> world;
  std::vector<std::string> commands;            // "line@sleeps before it ran"
  std::optional<int> exit_code = std::nullopt;  // none: run_scenario returned
  // Left unset, the number of sleeps is not checked. 0 is a real expectation: the run must not
  // have slept at all.
  std::optional<std::size_t> sleeps = std::nullopt;  // sleeps of the whole run
  std::optional<std::string> row0 = std::nullopt;
  // Compared after the run, so it shows what t_check or t_print took from the count as well as
  // what was set.
  int t_counter = -1;  // checked unless -1
};

class InterpRun : public ::testing::TestWithParam<run_case> {};

// Runs one scenario against its timeline and checks the commands with their moments, the way the
// run ended and that nothing was printed. The optional fields are compared only where the case
// gives them.
TEST_P(InterpRun, Runs) {
  const run_case& c = GetParam();
  interp_fixture f;
  f.world = c.world;
  const auto exit_code = f.run(c.source);
  EXPECT_EQ(f.runs, c.commands);
  EXPECT_EQ(exit_code, c.exit_code);
  EXPECT_EQ(f.restores, exit_code == 0 ? 1 : 0);  // only `end` restores the screen here
  EXPECT_EQ(f.out.text, "");
  // A case with an ESC step must end with ESC noticed, and one without must leave the state at 0.
  // Every ESC step in the tables therefore needs a tick that the run reaches.
  const bool esc = std::any_of(c.world.begin(), c.world.end(), [](const world_step& s) { return s.esc; });
  EXPECT_EQ(f.con.state.abort_state, esc ? 1 : 0);
  if (c.sleeps) {
    EXPECT_EQ(f.clock.sleeps.size(), *c.sleeps);
  }
  if (c.row0) {
    EXPECT_EQ(f.text(0), *c.row0);
  }
  if (c.t_counter >= 0) {
    EXPECT_EQ(f.sync.t_counter, c.t_counter);
  }
}

// Trigger values are limited to 255, not cut to a byte: 300 fires at Z 255 and not at 44 (300 -
// 256). In z_goto_and_z_gosub_in_one_pass both triggers fire at sleep 2: the jump to GO is taken
// first and becomes the return address of the gosub, so the order is sub@2, go@2. In
// z_gosub_during_retry_comes_back the subroutine runs at sleep 2 and returns to the t_check
// itself, which passes when the count reaches 1 at sleep 4.
INSTANTIATE_TEST_SUITE_P(
    Flow, InterpRun,
    ::testing::Values(
        run_case{"passes_that_move_on_do_not_sleep",
                 "print a\nm_start\ngoto L\nsystem skipped\nlabel L\nz_check 0\nt_check 0\nwait 0\ntimer 0\n"
                 "system x\n",
                 {}, {"x@0"}, std::nullopt, 0},
        run_case{"gosub_returns_after_itself",
                 "gosub A\nsystem back\nend\nlabel A\ngosub B\nsystem a\nreturn\nlabel B\nsystem b\nreturn\n",
                 {}, {"b@0", "a@0", "back@0"}, 0},
        run_case{"end_stops_with_0", "system a\nend\nsystem b\n", {}, {"a@0"}, 0},
        run_case{"goto_to_label_after_last_statement_returns", "goto E\nsystem never\nlabel E\n", {}, {}},
        // Labels: the first in script order whose name occurs anywhere in the operand.
        run_case{"label_a_before_ab_takes_a",
                 "goto AB\nlabel A\nsystem a\nend\nlabel AB\nsystem ab\nend\n", {}, {"a@0"}, 0},
        run_case{"label_ab_before_a_takes_ab",
                 "goto AB\nlabel AB\nsystem ab\nend\nlabel A\nsystem a\nend\n", {}, {"ab@0"}, 0},
        run_case{"label_anywhere_in_operand",
                 "goto xABy\nlabel Q\nsystem q\nend\nlabel AB\nsystem ab\nend\n", {}, {"ab@0"}, 0},
        run_case{"empty_label_catches_goto", "goto X\nsystem a\nlabel\nsystem empty\nend\nlabel X\nsystem x\nend\n",
                 {}, {"empty@0"}, 0},
        run_case{"empty_label_catches_gosub",
                 "gosub X\nend\nlabel\nsystem empty\nreturn\nlabel X\nsystem x\nreturn\n", {}, {"empty@0"}, 0},
        run_case{"empty_label_catches_z_goto",
                 "z_goto 1, X\nsystem a\nlabel\nsystem empty\nend\nlabel X\nsystem x\nend\n", {z_at(0, 1)},
                 {"empty@0"}, 0},
        run_case{"empty_label_catches_z_gosub",
                 "z_gosub 1, X\nsystem a\nend\nlabel\nsystem empty\nreturn\nlabel X\nsystem x\nreturn\n",
                 {z_at(0, 1)}, {"empty@0", "a@0"}, 0},
        // Arming and firing the Z triggers.
        run_case{"z_goto_fires_before_next_statement", "z_goto 4, L\nsystem a\nlabel L\nsystem l\n", {z_at(0, 4)},
                 {"l@0"}},
        run_case{"z_goto_300_arms_at_255", "z_goto 300, L\nsystem a\nlabel L\nsystem l\n", {z_at(0, 255)},
                 {"l@0"}},
        run_case{"z_goto_300_is_not_its_low_byte", "z_goto 300, L\nsystem a\nlabel L\nsystem l\n", {z_at(0, 44)},
                 {"a@0", "l@0"}},
        run_case{"z_goto_minus_1_arms_at_255", "z_goto -1, L\nsystem a\nlabel L\nsystem l\n", {z_at(0, 255)},
                 {"l@0"}},
        run_case{"z_gosub_300_arms_at_255", "z_gosub 300, S\nsystem a\nend\nlabel S\nsystem s\nreturn\n",
                 {z_at(0, 255)}, {"s@0", "a@0"}, 0},
        run_case{"z_goto_0_cancels", "z_goto 4, L\nz_goto 0, L\nwait 4\nsystem a\nlabel L\nsystem l\n",
                 {z_at(2, 4)}, {"a@2", "l@2"}},
        run_case{"z_gosub_0_cancels",
                 "z_gosub 4, L\nz_gosub 0, L\nwait 4\nsystem a\nend\nlabel L\nsystem l\nreturn\n", {z_at(2, 4)},
                 {"a@2"}, 0},
        run_case{"z_gosub_returns_to_next_statement", "z_gosub 4, S\nsystem a\nend\nlabel S\nsystem s\nreturn\n",
                 {z_at(0, 4)}, {"s@0", "a@0"}, 0},
        run_case{"z_mode_applies_to_triggers", "z_mode 1\nz_goto 5, L\nsystem a\nlabel L\nsystem l\n",
                 {z_at(0, 9)}, {"l@0"}},
        // A z_gosub taken while t_check waits comes back to the t_check, which waits on; the
        // trigger fires once.
        run_case{"z_gosub_during_retry_comes_back",
                 "z_gosub 5, SUB\nt_check 1\nsystem done\nend\nlabel SUB\nsystem sub\nreturn\n",
                 {z_at(2, 5), count_at(4, 1)}, {"sub@2", "done@4"}, 0, 4},
        run_case{"z_goto_and_z_gosub_in_one_pass",
                 "z_goto 7, GO\nz_gosub 7, SUB\nwait 200\nlabel GO\nsystem go\nend\nlabel SUB\nsystem sub\nreturn\n",
                 {z_at(2, 7)}, {"sub@2", "go@2"}, 0, 2},
        run_case{"z_goto_after_last_statement_ends_run", "z_goto 1, LAST\nwait 200\nsystem never\nlabel LAST\n",
                 {z_at(2, 1)}, {}, std::nullopt, 2},
        run_case{"z_gosub_in_same_pass_runs_first",
                 "z_goto 1, LAST\nz_gosub 1, SUB\nwait 200\nsystem never\nlabel SUB\nsystem sub\nreturn\nlabel LAST\n",
                 {z_at(2, 1)}, {"sub@2"}, std::nullopt, 2}),
    testing::case_name{});

// `wait` uses the low byte, so 266 waits for Z 10, while t_check compares the whole word: 300 is
// more than a byte count can hold and only ESC ends it. A passing t_check takes its number from
// the count (3 - 2 leaves 1) and t_print takes one (2 leaves 1). z_check 2 with Z at 3 sees the
// changes to 4 at sleep 2 and back to 3 at sleep 5, hence done@5. After ESC z_print still shows
// its text, but the next statement does not run.
INSTANTIATE_TEST_SUITE_P(
    Waits, InterpRun,
    ::testing::Values(
        run_case{"wait_for_exact_z", "wait 3\nsystem done\n", {z_at(2, 1), z_at(4, 3)}, {"done@4"}, std::nullopt, 4},
        run_case{"wait_266_compares_with_10", "wait 266\nsystem done\n", {z_at(2, 10)}, {"done@2"}, std::nullopt, 2},
        run_case{"z_mode_1_at_least", "z_mode 1\nwait 10\nsystem done\n", {z_at(1, 9), z_at(3, 12)}, {"done@3"}},
        run_case{"z_mode_2_at_most", "z_mode 2\nwait 10\nsystem done\n", {z_at(0, 20), z_at(1, 11), z_at(3, 8)},
                 {"done@3"}},
        run_case{"z_mode_other_exact", "z_mode 5\nwait 10\nsystem done\n", {z_at(1, 12), z_at(2, 9), z_at(3, 10)},
                 {"done@3"}},
        run_case{"z_mode_low_byte", "z_mode 257\nwait 10\nsystem done\n", {z_at(2, 12)}, {"done@2"}},
        run_case{"esc_while_wait_retries", "wait 3\nsystem done\n", {esc_at(3)}, {}, std::nullopt, 3},
        run_case{"t_check_0_keeps_count", "t_set 5\nt_check 0\nsystem done\n", {}, {"done@0"}, std::nullopt, 0,
                 std::nullopt, 5},
        run_case{"t_check_takes_from_count", "t_set 3\nt_check 2\nsystem done\n", {}, {"done@0"}, std::nullopt, 0,
                 std::nullopt, 1},
        run_case{"t_check_waits_for_count", "t_check 2\nsystem done\n", {count_at(2, 1), count_at(4, 2)},
                 {"done@4"}, std::nullopt, 4, std::nullopt, 0},
        run_case{"t_check_300_waits_until_esc", "t_set 255\nt_check 300\nsystem done\n", {esc_at(6)}, {},
                 std::nullopt, 6, std::nullopt, 255},
        // ESC during a retry: the statement does not run again (it would take the count).
        run_case{"esc_ends_run_before_retry", "t_check 2\nsystem done\n", {world_step{3, -1, 5, true}}, {},
                 std::nullopt, 3, std::nullopt, 5},
        run_case{"t_print_waits_for_count", "t_print hello\nsystem done\n", {count_at(3, 2)}, {"done@3"},
                 std::nullopt, 3, "hello", 1},
        run_case{"t_print_nothing_counted_waits_until_esc", "t_print hello\nsystem done\n", {esc_at(5)}, {},
                 std::nullopt, 5, "", 0},
        run_case{"z_check_0_passes", "z_check 0\nsystem done\n", {}, {"done@0"}, std::nullopt, 0},
        run_case{"z_check_2_counts_changes", "z_check 2\nsystem done\n", {z_at(0, 3), z_at(2, 4), z_at(5, 3)},
                 {"done@5"}, std::nullopt, 5},
        // The count is the whole word; once ESC is seen the remaining changes are not waited for.
        run_case{"z_check_256_waits_until_esc", "z_check 256\nsystem done\n", {esc_at(4)}, {}, std::nullopt, 4},
        run_case{"z_print_after_change", "z_print moved\nsystem done\n", {z_at(3, 1)}, {"done@3"}, std::nullopt, 3,
                 "moved"},
        run_case{"z_print_also_after_esc", "z_print moved\nsystem done\n", {esc_at(2)}, {}, std::nullopt, 2,
                 "moved"},
        // Keys typed before the pause are discarded; only a later one ends it.
        run_case{"pause_discards_typed_ahead", "pause hit\nsystem done\n", {key_at(0), key_at(3)}, {"done@3"},
                 std::nullopt, 3, "hit"}),
    testing::case_name{});

// The second source has lines but none that the loop executes, so it must act like empty text. The
// colour is set to 3 beforehand to show that the start of a run sets white (7) and hides the
// cursor and the function keys even when no statement follows.
TEST(InterpLoop, EmptyScenarioStartsAndReturnsWithoutAPoll) {
  for (const char* source : {"", "label a\nif x = 1\n#easy_off\n"}) {
    interp_fixture f;
    console::set_color(f.con, 3);
    EXPECT_EQ(f.run(source), std::nullopt) << source;
    EXPECT_EQ(f.polls, 0) << source;
    EXPECT_EQ(f.con.state.text_attribute, 7) << source;
    EXPECT_EQ(f.screen.color(), 7) << source;
    const auto img = f.screen.snapshot();
    EXPECT_FALSE(img.cursor_shown) << source;
    EXPECT_FALSE(img.function_keys_shown) << source;
    EXPECT_TRUE(f.port.calls.empty()) << source;
    EXPECT_TRUE(f.clock.sleeps.empty()) << source;
  }
}

TEST(InterpLoop, PollsBeforeEveryStatement) {
  interp_fixture f;
  // Three statements that do not wait give exactly three polls: one ahead of each, and none once
  // the code has run out.
  EXPECT_EQ(f.run("m_start\nm_stop\nm_fin\n"), std::nullopt);
  EXPECT_EQ(f.polls, 3);
}

// An unknown code word is passed over by itself, without taking the next word as its operand. If
// it did, m_start or m_stop would be missing from the driver calls.
TEST(InterpLoop, CodeWordAbove39IsSkippedAlone) {
  interp_fixture f;
  f.compile("m_start\nm_stop\n");
  auto& code = f.scenario.code_words;
  // Inserted at index 1 first, while that still lies between the two statements; the word at the
  // front then shifts everything by one.
  code.insert(code.begin() + 1, 65535);
  code.insert(code.begin(), 40);  // 40, m_start, 65535, m_stop
  EXPECT_EQ(f.run(), std::nullopt);
  EXPECT_EQ(f.port.functions(), (std::vector<std::uint8_t>{0, 3}));
}

// --- The error stops ---------------------------------------------------------------------------

struct error_case {
  const char* name;
  std::string source;
  // The commands that still ran, in the "line@sleeps" form. They show that the stop came at the
  // faulty statement and not at compile time or before the run.
  std::vector<std::string> commands;  // run before the stop
  std::string output;                 // everything printed
};

class InterpErrors : public ::testing::TestWithParam<error_case> {};

// An error stop restores the screen, then prints, then exits with 1. The other way round, the
// restore could wipe the message off the screen.
TEST_P(InterpErrors, RestoreThenMessageThenExit1) {
  interp_fixture f;
  EXPECT_EQ(f.run(GetParam().source), 1);
  EXPECT_EQ(f.runs, GetParam().commands);
  EXPECT_EQ(f.out.text, GetParam().output);
  EXPECT_EQ(f.restores, 1);
  EXPECT_EQ(f.output_at_restore, 0u);  // restored before the message
}

// Labels are looked up when the statement runs: z_goto 3 stops although Z never reaches 3, and
// z_gosub 0 stops although it would only cancel. The message quotes the operand as written after
// the comma, so "3, NOPE" gives "[ NOPE]" with its blank and "0,NOPE" gives "[NOPE]". The
// missing-label message has no line end, the RETURN message has one.
INSTANTIATE_TEST_SUITE_P(
    Stops, InterpErrors,
    ::testing::Values(
        error_case{"goto_missing", "system a\ngoto NOPE\nsystem b\nlabel OTHER\n", {"a@0"},
                   std::string("[NOPE]") + label_missing_tail},
        error_case{"labels_are_case_sensitive", "goto other\nlabel OTHER\n", {},
                   std::string("[other]") + label_missing_tail},
        error_case{"gosub_missing", "gosub NOPE\nlabel OTHER\n", {}, std::string("[NOPE]") + label_missing_tail},
        error_case{"z_goto_missing_names_operand", "z_goto 3, NOPE\n", {},
                   std::string("[ NOPE]") + label_missing_tail},
        error_case{"z_gosub_missing_even_with_0", "z_gosub 0,NOPE\nsystem b\n", {},
                   std::string("[NOPE]") + label_missing_tail},
        error_case{"return_without_gosub", "system a\nreturn\nsystem b\n", {"a@0"},
                   std::string(return_message) + "\n"},
        error_case{"return_twice", "gosub S\nreturn\nlabel S\nreturn\n", {}, std::string(return_message) + "\n"}),
    testing::case_name{});

// m_start runs just before each gosub, so the driver's start calls count the attempts. Unlike the
// other error stops, this one exits without the restore callback, and the cursor and function keys
// stay hidden as the run had set them.
TEST(InterpNesting, The126thGosubStopsWithoutRestore) {
  interp_fixture f;
  EXPECT_EQ(f.run("label L\nm_start\ngosub L\n"), 1);
  EXPECT_EQ(f.count_of_function(driver::fn::start), 126u);  // 125 calls held, the 126th refused
  EXPECT_EQ(f.out.text, std::string(nesting_message) + "\n");
  EXPECT_EQ(f.restores, 0);
  EXPECT_FALSE(f.screen.snapshot().cursor_shown);
  EXPECT_FALSE(f.screen.snapshot().function_keys_shown);
}

TEST(InterpNesting, ReturnsFrom125Levels) {
  // Recurses until 125 returns are held, then a z_goto leaves for returns all the way up.
  interp_fixture f;
  // Z follows the live nesting level: 1 while 125 returns are held, otherwise 0. The trigger thus
  // fires at exactly the full depth without any sleep.
  f.port.next_z = [&f] { return static_cast<std::uint8_t>(f.m.state.gosub_level == 125 ? 1 : 0); };
  EXPECT_EQ(f.run("z_goto 1, OUT\ngosub L\nsystem top\nend\nlabel L\ngosub L\nm_start\nreturn\nlabel OUT\nreturn\n"),
            0);
  // The first gosub comes from the top and the other 124 from inside L. Each of those 124 returns
  // lands on the m_start after its gosub, and the last return reaches `system top`.
  EXPECT_EQ(f.count_of_function(driver::fn::start), 124u);
  EXPECT_EQ(f.runs, std::vector<std::string>{"top@0"});
  EXPECT_EQ(f.out.text, "");
}

// A fired z_gosub needs a place for its return address just as a gosub does. With 125 held there
// is none, so the run stops with the nesting message and S is not entered.
TEST(InterpNesting, ZGosubAt125Stops) {
  interp_fixture f;
  f.port.next_z = [&f] { return static_cast<std::uint8_t>(f.m.state.gosub_level == 125 ? 1 : 0); };
  EXPECT_EQ(f.run("z_gosub 1, S\nlabel L\ngosub L\nlabel S\nsystem s\nreturn\n"), 1);
  EXPECT_TRUE(f.runs.empty());
  EXPECT_EQ(f.out.text, std::string(nesting_message) + "\n");
  EXPECT_EQ(f.restores, 0);
}

// --- Text and screen ---------------------------------------------------------------------------

struct screen_case {
  const char* name;
  std::string source;
  // Only the rows listed here are compared, so a case that must leave a row blank has to name it
  // with an empty text.
  std::vector<std::pair<int, std::string>> rows;  // 0-based row, text without trailing blanks
  // Column, then row. It catches moves that leave no visible trace, such as the line end after
  // `write`.
  std::pair<int, int> cursor;
};

class InterpScreen : public ::testing::TestWithParam<screen_case> {};

TEST_P(InterpScreen, Shows) {
  interp_fixture f;
  EXPECT_EQ(f.run(GetParam().source), std::nullopt);
  for (const auto& [row, text] : GetParam().rows) EXPECT_EQ(f.text(row), text) << "row " << row;
  EXPECT_EQ(f.cursor(), GetParam().cursor);
}

// Positions are cut to their low byte before the window test: locate 259, 258 becomes column 3,
// row 2, and dline 257 clears row 1. Column 80 is outside and leaves the cursor where it was. The
// text window ends at row 23, so `write` there scrolls: "top" leaves row 0, "a" moves up to row 22
// and row 24 stays blank. dline 30 names no row of the window and clears from the cursor on, which
// turns "abcdef" into "ab" before x is printed.
INSTANTIATE_TEST_SUITE_P(
    Statements, InterpScreen,
    ::testing::Values(
        screen_case{"print_side_by_side_no_format", "print ab\nprint %d%s\n", {{0, "ab%d%s"}, {1, ""}}, {6, 0}},
        screen_case{"write_ends_the_line", "write ab\nprint c\n", {{0, "ab"}, {1, "c"}}, {1, 1}},
        screen_case{"write_on_last_row_scrolls", "write top\nlocate 0, 23\nwrite a\nprint b\n",
                    {{0, ""}, {22, "a"}, {23, "b"}, {24, ""}}, {1, 23}},
        screen_case{"locate_low_bytes", "locate 259, 258\nprint x\n", {{2, "   x"}}, {4, 2}},
        screen_case{"locate_outside_window_ignored", "print ab\nlocate 80, 0\nprint c\n", {{0, "abc"}}, {3, 0}},
        screen_case{"dline_clears_row_and_goes_to_its_start", "write abc\nwrite def\nlocate 2, 0\ndline 0\nprint x\n",
                    {{0, "x"}, {1, "def"}}, {1, 0}},
        screen_case{"dline_low_byte", "write abc\nwrite def\ndline 257\nprint x\n", {{0, "abc"}, {1, "x"}}, {1, 1}},
        screen_case{"dline_outside_window_clears_from_cursor", "print abcdef\nlocate 2, 0\ndline 30\nprint x\n",
                    {{0, "abx"}}, {3, 0}},
        screen_case{"cls_odd_clears", "locate 0, 5\nprint ab\ncls 3\nprint c\n", {{0, "c"}, {5, ""}}, {1, 0}},
        screen_case{"cls_even_does_nothing", "print ab\ncls 2\ncls 256\nprint c\n", {{0, "abc"}}, {3, 0}},
        screen_case{"width_keeps_screen", "print ab\nwidth 40, 20, 1\nprint c\n", {{0, "abc"}}, {3, 0}}),
    testing::case_name{});

// The statement's number is not the screen's colour: color 2 shows as 4 and color 4 as 2, while 18
// gives the same as 2. The colour set before the run must not survive into the first letter.
TEST(InterpScreenColour, ColourCodesLowByte) {
  interp_fixture f;
  console::set_color(f.con, 1);
  EXPECT_EQ(f.run("print w\ncolor 2\nprint r\ncolor 18\nprint s\ncolor 4\nprint g\n"), std::nullopt);
  const auto img = f.screen.snapshot();
  EXPECT_EQ(img.cells[0][0].color, 7);  // the run starts in white
  EXPECT_EQ(img.cells[0][1].color, 4);
  EXPECT_EQ(img.cells[0][2].color, 4);
  EXPECT_EQ(img.cells[0][3].color, 2);
  EXPECT_EQ(f.con.state.text_attribute, 2);
}

// A timer is one single sleep of 100 per unit, taken from the low byte: 10 gives 1000, 255 gives
// 25500, and 256 becomes 0 and does not sleep at all. As nothing polls inside the delay, a short
// ESC goes unnoticed.
TEST(InterpTimer, DelaysWithoutPolling) {
  struct timer_case {
    const char* source;
    std::vector<std::uint32_t> sleeps;
  };
  for (const auto& c : {timer_case{"timer 10\nsystem done\n", {1000}}, timer_case{"timer 0\nsystem done\n", {}},
                        timer_case{"timer 256\nsystem done\n", {}}, timer_case{"timer 255\nsystem done\n", {25500}}}) {
    interp_fixture f;
    int polls_in_delay = -1;
    // ESC pressed and released while the delay runs: nobody looks.
    f.clock.on_sleep = [&] {
      polls_in_delay = f.polls;
      f.keyboard.esc = true;
      f.keyboard.esc = false;
    };
    EXPECT_EQ(f.run(c.source), std::nullopt) << c.source;
    EXPECT_EQ(f.clock.sleeps, c.sleeps) << c.source;
    EXPECT_EQ(f.runs, std::vector<std::string>{"done@" + std::to_string(c.sleeps.size())}) << c.source;
    if (!c.sleeps.empty()) {
      EXPECT_EQ(polls_in_delay, 1) << c.source;  // only the poll before the timer
    }
    EXPECT_EQ(f.con.state.abort_state, 0) << c.source;
  }
  // ESC still held when the delay ends: seen at the next loop test.
  interp_fixture f;
  // Tick 1 is the timer's only sleep. ESC stays held after it, so the loop stops before `system
  // done`.
  f.world = {esc_at(1)};
  EXPECT_EQ(f.run("timer 10\nsystem done\n"), std::nullopt);
  EXPECT_TRUE(f.runs.empty());
  EXPECT_EQ(f.con.state.abort_state, 1);
}

// --- Key-ons counted around stretches without polls ---------------------------------------------

struct stretch_case {
  const char* name;
  std::string source;
  int flips_in_program = 0;  // key-ons of channel 1 while an external program runs
  // Applied at every sleep: once for `timer 1`, three times for `wait 9`, as the third sleep sets
  // Z to 9.
  int flips_per_sleep = 0;   // key-ons of channel 1 at each sleep (a timed delay or a waiting pass)
  // The value of t_counter at the end of the run. These scenarios have no t_check or t_print that
  // would take from it.
  int counted;
};

class InterpStretch : public ::testing::TestWithParam<stretch_case> {};

// With the panel on the poll: every key-on counts while the program polls, and across a timed
// delay or an external program the flag decides (an even number of flips none, an odd one).
TEST_P(InterpStretch, CountsKeyOnsAsThePollsSawThem) {
  const stretch_case& c = GetParam();
  interp_fixture f;
  const std::string name = "T.TAV";
  status::panel panel{{}, f.con, f.link, f.sync, name};
  // The panel is what raises t_counter, so it has to be drawn at each poll. This replaces the
  // fixture's guard against endless polling; the wait ends because Z is set at the third sleep.
  f.con.on_poll = [&] { status::draw_status_panel(panel); };
  // Each flip turns channel 1's key-on flag over. An even number puts it back as it was, so two
  // looks at the flag, one before and one after, see no difference.
  const auto flip = [&f](int n) {
    for (int i = 0; i < n; ++i) f.port.view().flip_keyon(1);
  };
  f.shell.on_run = [&](const std::string&) { flip(c.flips_in_program); };
  f.clock.on_sleep = [&] {
    flip(c.flips_per_sleep);
    // Set after this sleep's flips, so they still belong to the wait: 3 sleeps of 2 flips make the
    // 6 that the waiting case expects.
    if (f.clock.sleeps.size() == 3) f.port.set_z(9);
  };
  // t_mode 1 selects the channel that flip() changes. With another channel the count would stay at
  // 0.
  EXPECT_EQ(f.run("t_mode 1\n" + c.source + "end\n"), 0);
  EXPECT_EQ(f.sync.t_counter, c.counted);
}

// Flips across an unpolled stretch count as 0 or 1: 5 during `system` give 1, and 4 during `pvp`
// give 0. In system_then_waiting the program's 2 flips add nothing and the wait adds 3 x 2 = 6,
// which shows that counting one by one resumes once polls do.
INSTANTIATE_TEST_SUITE_P(
    InterpSync, InterpStretch,
    ::testing::Values(stretch_case{"while_waiting_every_key_on", "wait 9\n", 0, 2, 6},
                      stretch_case{"timer_even", "timer 1\n", 0, 2, 0}, stretch_case{"timer_odd", "timer 1\n", 0, 3, 1},
                      stretch_case{"system_even", "system x\n", 2, 0, 0},
                      stretch_case{"system_odd", "system x\n", 5, 0, 1},
                      stretch_case{"pvp_even", "pvp x\n", 4, 0, 0}, stretch_case{"pload_odd", "pload x\n", 1, 0, 1},
                      stretch_case{"play_even", "$play x\n", 2, 0, 0}, stretch_case{"mag_odd", "$mag x\n", 3, 0, 1},
                      // Polled again after the stretch: counted one by one.
                      stretch_case{"system_then_waiting", "system x\nwait 9\n", 2, 2, 6}),
    testing::case_name{});

// --- Music, synchronisation variables, the panel's place ----------------------------------------

TEST(InterpMusic, StatementsCallTheDriver) {
  interp_fixture f;
  EXPECT_EQ(f.run("m_start\nm_stop\nm_fin\nm_fout\n"), std::nullopt);
  EXPECT_EQ(f.port.functions(), (std::vector<std::uint8_t>{0, 3, 15, 2}));
}

// 263 is 256 + 7, so 7 is stored. Both the registers of the single call and the fake driver's
// memory are checked, the latter to show that the byte arrived.
TEST(InterpMusic, ZSetPokesLowByteAtWorkBasePlus10) {
  interp_fixture f;
  EXPECT_EQ(f.run("z_set 263\n"), std::nullopt);
  ASSERT_EQ(f.port.calls.size(), 1u);
  EXPECT_EQ(f.port.calls[0].ah, driver::fn::poke);
  EXPECT_EQ(f.port.calls[0].si, pavo2::work_base + 10);
  EXPECT_EQ(f.port.calls[0].al, 7);
  EXPECT_EQ(f.port.memory[pavo2::work_base + 10], 7);
}

TEST(InterpSync, VariablesTakeLowBytes) {
  struct sync_case {
    const char* source;
    std::uint8_t flags;
    // In the order t_counter, t_channel, z_compare_mode, status_channels, status_info, status_x,
    // status_y. The 20 in most rows is the starting status_y, left alone unless status_locate
    // runs.
    sync_state expected;
  };
  // Numbers are stored as low bytes: 259 becomes 3, 258 becomes 2, 267 becomes 11, 256 becomes 0
  // and 266 becomes 10. The suppress flag blanks only the channel value of status_mode; its second
  // operand is still stored.
  const sync_case cases[] = {
      {"t_set 4\nt_mode 259\nz_mode 258\n", 0, {4, 3, 2, 0, 0, 0, 20}},
      {"status_mode 11, 1\n", 0, {0, 0, 0, 11, 1, 0, 20}},
      {"status_mode 267, 256\n", 0, {0, 0, 0, 11, 0, 0, 20}},
      {"status_mode 11, 1\n", status_suppressed_flag, {0, 0, 0, 0, 1, 0, 20}},  // -S: no meters
      {"t_set 9\nstatus_mode 3, 1\nstatus_locate 266, 3\n", 0, {9, 0, 0, 3, 1, 10, 3}},
  };
  for (const auto& c : cases) {
    interp_fixture f;
    f.m.run_flags = c.flags;
    EXPECT_EQ(f.run(c.source), std::nullopt) << c.source;
    const sync_state& s = f.sync;
    const sync_state& e = c.expected;
    EXPECT_EQ(s.t_counter, e.t_counter) << c.source;
    EXPECT_EQ(s.t_channel, e.t_channel) << c.source;
    EXPECT_EQ(s.z_compare_mode, e.z_compare_mode) << c.source;
    EXPECT_EQ(s.status_channels, e.status_channels) << c.source;
    EXPECT_EQ(s.status_info, e.status_info) << c.source;
    EXPECT_EQ(s.status_x, e.status_x) << c.source;
    EXPECT_EQ(s.status_y, e.status_y) << c.source;
  }
}

// --- External programs -------------------------------------------------------------------------

struct command_case {
  const char* name;
  std::string source;
  std::vector<std::string> commands;
  // Since the fake program turns the cursor on, true means that the statement, or a later one in
  // the source, hid it again.
  bool cursor_hidden_after;  // the program shows the cursor and the function-key line
};

class InterpCommands : public ::testing::TestWithParam<command_case> {};

TEST_P(InterpCommands, RunThroughTheShell) {
  interp_fixture f;
  // Stands in for a program that leaves the cursor and function keys showing. Without it the
  // cursor would be hidden after every case and the check would tell nothing.
  f.shell.on_run = [&f](const std::string&) {
    console::show_cursor(f.con, 1);
    console::show_function_keys(f.con, 1);
  };
  EXPECT_EQ(f.run(GetParam().source), std::nullopt);
  EXPECT_EQ(f.shell.commands, GetParam().commands);
  EXPECT_EQ(f.screen.snapshot().cursor_shown, !GetParam().cursor_hidden_after);
  // Starting a program, even the player, goes through the shell alone and makes no driver call of
  // its own.
  EXPECT_EQ(f.port.calls.size(), 0u);
}

// The forms with and without the dollar sign give the same command line for pvp and pload. Quotes
// are taken off but the blanks inside them survive. `system` passes its text on with no program
// name in front, redirection included. `$play` and `$mag` hide the cursor afterwards; the others
// leave it shown until something like `width` hides it.
INSTANTIATE_TEST_SUITE_P(
    Programs, InterpCommands,
    ::testing::Values(command_case{"pvp", "pvp SONG.PVD\n", {"pvp SONG.PVD"}, false},
                      command_case{"dollar_pvp", "$pvp SONG.PVD\n", {"pvp SONG.PVD"}, false},
                      command_case{"pvp_keeps_blanks_in_quotes", "pvp \"a  b\"\n", {"pvp a  b"}, false},
                      command_case{"pload", "pload VOICE.PCM\n", {"pload VOICE.PCM"}, false},
                      command_case{"dollar_pload", "$pload VOICE.PCM\n", {"pload VOICE.PCM"}, false},
                      command_case{"dollar_play_hides_cursor", "$play MOVIE\n", {"play MOVIE"}, true},
                      command_case{"dollar_mag_hides_cursor", "$mag PIC.MAG\n", {"mag PIC.MAG"}, true},
                      command_case{"system_runs_its_string", "system echo hi > x\n", {"echo hi > x"}, false},
                      command_case{"width_hides_cursor_again", "system show\nwidth 1, 2, 3\n", {"show"}, true}),
    testing::case_name{});

TEST(InterpCommandsNames, ProgramNamesComeFromTheSettings) {
  interp_fixture f;
  f.m.names.player_command = "myplayer";
  f.m.names.pcm_loader_command = "myloader";
  f.m.names.play_command = "myplay";
  f.m.names.image_command = "myimage";
  // Covers each statement that puts a name in front, and `system`, which must stay free of one.
  // Both spellings of pvp and of pload read the same setting.
  EXPECT_EQ(f.run("pvp a\n$pvp b\npload c\n$pload d\n$play e\n$mag f\nsystem g\n"), std::nullopt);
  EXPECT_EQ(f.shell.commands, (std::vector<std::string>{"myplayer a", "myplayer b", "myloader c", "myloader d",
                                                        "myplay e", "myimage f", "g"}));
}

// The longest line that still runs has 1023 bytes, counting the program name and the blank. A
// longer one is skipped without an error and the scenario goes on with the next statement.
TEST(InterpCommandsNames, CommandLineOf1024BytesIsRefused) {
  const std::string name(program_names::max_length, 'p');
  for (const std::size_t length : {943u, 944u}) {  // the name, one blank and S: 1023 or 1024 bytes
    interp_fixture f;
    f.m.names.player_command = name;
    const std::string s(length, 's');
    EXPECT_EQ(f.run("pvp " + s + "\nsystem next\n"), std::nullopt);
    const std::vector<std::string> runs =
        length == 943 ? std::vector<std::string>{name + " " + s, "next"} : std::vector<std::string>{"next"};
    EXPECT_EQ(f.shell.commands, runs);
  }
  for (const std::size_t length : {1023u, 1024u}) {  // longer than a statement can be: put in place
    interp_fixture f;
    f.compile("system x\nsystem next\n");
    // Replaces the operand of the first `system` after compiling. With no name in front, the whole
    // length is the string's own, so the limit lies between 1023 and 1024 here too.
    f.scenario.string_table[0] = std::string(length, 'c');
    EXPECT_EQ(f.run(), std::nullopt);
    const std::vector<std::string> runs = length == 1023 ? std::vector<std::string>{std::string(length, 'c'), "next"}
                                                         : std::vector<std::string>{"next"};
    EXPECT_EQ(f.shell.commands, runs);
  }
}

// --- The run phase of the entry routine --------------------------------------------------------

struct entry_fixture {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  testing::fake_driver_port port;
  testing::recording_shell shell;
  console::console con{keyboard, clock};
  frame::program p{out, con};
  testing::temp_dir dir;
  // An index into the list of driver functions: calls from here on belong to the run or to what
  // follows it.
  std::size_t calls_after_compile = 0;
  bool esc_in_run = false, shift_in_run = false;  // held from the run's first waiting pass on

  entry_fixture() {
    p.driver.port = &port;
    p.shell = &shell;
    clock.on_sleep = [this] {
      // The first sleep is the compile's one-second pause; the run's waits come after it.
      if (clock.sleeps.size() == 1) calls_after_compile = port.calls.size();
      // The keys go down only once the run itself is waiting. Held from the start, they would
      // already be down during the compile. A scenario that does not wait never gets here.
      if (clock.sleeps.size() == 2) {
        keyboard.esc = esc_in_run;
        keyboard.shift = shift_in_run;
      }
    };
  }

  // Writes the scenario to a temporary file and passes its path as the only argument. `name` has
  // to outlive the call, as the argument array holds a pointer into it.
  int run(const std::string& scenario) {
    const std::string name = dir.write("scn.tav", scenario);
    const char* args[] = {"tav98", name.c_str()};
    return frame::run_program(p, args);
  }
  // The output after the compile report.
  std::string after_report() const {
    // The last line of the compile report. The literal is split after \x81 because c is a
    // hexadecimal digit and would otherwise be read as part of the escape.
    const std::string report_end = "PCM-Loader   \x81" "c pload\n";
    const auto at = out.text.find(report_end);
    // Without the report the whole output comes back behind a marker, so that a comparison, even
    // with an empty text, fails and shows what was printed.
    return at == std::string::npos ? "(no report) " + out.text : out.text.substr(at + report_end.size());
  }
  // The driver functions called by the run and after it.
  std::vector<std::uint8_t> run_functions() const {
    const auto f = port.functions();
    return {f.begin() + static_cast<std::ptrdiff_t>(calls_after_compile), f.end()};
  }
  // The entry scenarios switch to color 2 first, so white here means that the end of the program
  // set it back. The cursor and function keys, hidden by the run, must show again.
  void expect_restored() const {
    EXPECT_EQ(con.state.text_attribute, 7);
    EXPECT_TRUE(con.state.cursor_shown);
    EXPECT_TRUE(con.state.function_keys_shown);
    EXPECT_GE(keyboard.resets, 1);
  }
};

// Two messages in this order, then the fade-out as the last driver call. Z does not reach 3, so
// ESC is what ends the wait.
TEST(InterpEntry, EscWithoutShiftEndsTheMusic) {
  entry_fixture f;
  f.esc_in_run = true;
  f.run("color 2\nsystem a\nwait 3\nsystem never\n");
  EXPECT_EQ(f.after_report(), std::string(escape_message) + "\n" + shift_message + "\n");
  EXPECT_EQ(f.shell.commands, std::vector<std::string>{"a"});
  EXPECT_EQ(f.run_functions().back(), driver::fn::fade_out);
  f.expect_restored();
}

// The same scenario with SHIFT held as well: the message about the music is not printed and no
// fade-out call appears anywhere in the run or after it.
TEST(InterpEntry, EscWithShiftLeavesTheMusicPlaying) {
  entry_fixture f;
  f.esc_in_run = f.shift_in_run = true;
  f.run("color 2\nsystem a\nwait 3\nsystem never\n");
  EXPECT_EQ(f.after_report(), std::string(escape_message) + "\n");
  EXPECT_EQ(f.shell.commands, std::vector<std::string>{"a"});
  const auto fns = f.run_functions();
  EXPECT_EQ(std::count(fns.begin(), fns.end(), driver::fn::fade_out), 0);
  f.expect_restored();
}

// The scenario does not sleep, so the clock's only sleep is the compile's pause and no key is
// pressed. The restore must happen on this plain way out too, with no text after the report.
TEST(InterpEntry, RunningOutRestoresAndPrintsNothing) {
  entry_fixture f;
  f.run("color 2\nsystem a\n");
  EXPECT_EQ(f.after_report(), "");
  EXPECT_EQ(f.shell.commands, std::vector<std::string>{"a"});
  // Only the status panel's reads of the key-on flags reach the driver: the music is left alone.
  for (const std::uint8_t fn : f.run_functions()) EXPECT_EQ(fn, driver::fn::peek);
  f.expect_restored();
}

}  // namespace
}  // namespace tav::interp
