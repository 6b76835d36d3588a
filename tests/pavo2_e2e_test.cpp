// The resident driver from the outside: every test makes its own driver resident in a private
// directory (which the driver makes itself), talks to it through the pavo2 command, through tav98
// and through the register call, and ends it again.
#include "driver/driver.hpp"
#include "pavo2/client.hpp"
#include "pavo2/protocol.hpp"
#include "pavo2/registers.hpp"
#include "pavo2/segment.hpp"
#include "support/case_name.hpp"
#include "support/driver_home.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tav::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
namespace fn = pavo2::fn;

bool is_root() { return ::geteuid() == 0; }
constexpr uid_t nobody = 65534;

// True when the text is exactly one non-empty line with its line end.
bool is_one_line(const std::string& s) { return s.size() > 1 && s.back() == '\n' && s.find('\n') == s.size() - 1; }

// A failing case is shown by its name rather than by its bytes.
template <class T>
  requires requires(const T& t) { t.name; }
void PrintTo(const T& c, std::ostream* os) {
  *os << c.name;
}

// PAVO2_DIR of this process, for the player's own driver link, for as long as the object lives.
class own_driver_dir {
 public:
  explicit own_driver_dir(const std::string& dir) {
    if (const char* old = std::getenv("PAVO2_DIR")) old_ = old;
    ::setenv("PAVO2_DIR", dir.c_str(), 1);
  }
  ~own_driver_dir() {
    if (old_)
      ::setenv("PAVO2_DIR", old_->c_str(), 1);
    else
      ::unsetenv("PAVO2_DIR");
  }
  own_driver_dir(const own_driver_dir&) = delete;
  own_driver_dir& operator=(const own_driver_dir&) = delete;

 private:
  std::optional<std::string> old_;
};

const std::string not_found = "PAVO2 not found!\n";
const std::string no_keyons = "0 0 0 0 0 0 0 0 0 0 0";

// --- start, stop, status ----------------------------------------------------------------------

TEST(Pavo2Status, FreshDriverReportsItsState) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const process_result r = h.pavo2({"status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const status_lines s = h.status();
  EXPECT_EQ(s.count("state") ? s.at("state") : "", "stopped");
  EXPECT_EQ(s.count("z") ? s.at("z") : "", "0");
  EXPECT_EQ(s.count("song") ? s.at("song") : "", "none");
  EXPECT_EQ(s.count("keyons") ? s.at("keyons") : "", no_keyons);
  EXPECT_TRUE(process_exists(h.driver_pid())) << r.out;
  // The driver made its directory and segment private to its user.
  struct stat st {};
  ASSERT_EQ(::lstat(h.dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(h.segment_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), pavo2::segment_size);
}

TEST(Pavo2Start, SecondStartSaysAlreadyResident) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const pid_t first = h.driver_pid();
  const process_result again = h.pavo2({"start"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find("already resident"), std::string::npos) << again.out;
  EXPECT_EQ(h.driver_pid(), first);
}

TEST(Pavo2Start, StartsAtOnceGiveOneDriver) {
  driver_home h;
  std::vector<std::unique_ptr<child_process>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(h.spawn_pavo2({"start"}));
  int already = 0;
  for (auto& s : starts) {
    const process_result r = s->wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.find("already resident") != std::string::npos) ++already;
  }
  EXPECT_EQ(already, 3);
  EXPECT_TRUE(process_exists(h.driver_pid()));
  // Only one driver process ever became resident.
  const std::string log = read_file(h.dir + "/pavo2.log");
  std::size_t residents = 0;
  for (auto at = log.find("resident in"); at != std::string::npos; at = log.find("resident in", at + 1)) ++residents;
  EXPECT_EQ(residents, 1u) << log;
}

TEST(Pavo2Start, CallersFindItAsSoonAsItReturns) {
  driver_home h;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(h.start());
    const process_result e = h.tav98({"-E"});
    EXPECT_EQ(e.exit_code, 0) << "round " << round;
    EXPECT_EQ(e.out, "") << "round " << round;
    const process_result stop = h.pavo2({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    // Once stop returns, the driver has left and its segment is gone.
    EXPECT_FALSE(fs::exists(h.segment_file())) << "round " << round;
    const process_result gone = h.tav98({"-E"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, not_found);
  }
}

class Pavo2NotResident : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Pavo2NotResident, OneLineAndExitOne) {
  driver_home h;
  const process_result r = h.pavo2(GetParam());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(is_one_line(r.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Pavo2, Pavo2NotResident,
                         ::testing::Values(std::vector<std::string>{"stop"}, std::vector<std::string>{"status"},
                                           std::vector<std::string>{"z", "5"},
                                           std::vector<std::string>{"keyon", "1"}));

struct usage_case {
  const char* name;
  std::vector<std::string> args;
};

class Pavo2UsageErrors : public ::testing::TestWithParam<usage_case> {};

// Usage is checked before the driver is looked for: exit 2 even with no driver, and nothing starts.
TEST_P(Pavo2UsageErrors, OneLineAndExitTwo) {
  driver_home h;
  const process_result r = h.pavo2(GetParam().args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(is_one_line(r.err)) << r.err;
  EXPECT_FALSE(h.resident());
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2UsageErrors,
    ::testing::Values(usage_case{"keyon_channel_0", {"keyon", "0"}}, usage_case{"keyon_channel_12", {"keyon", "12"}},
                      usage_case{"keyon_channel_word", {"keyon", "one"}}, usage_case{"keyon_no_channel", {"keyon"}},
                      usage_case{"keyon_count_not_a_number", {"keyon", "1", "x"}},
                      usage_case{"keyon_count_too_big", {"keyon", "1", "65536"}},
                      usage_case{"keyon_three_numbers", {"keyon", "1", "2", "3"}},
                      usage_case{"keyon_every_missing", {"keyon", "1", "--every"}},
                      usage_case{"keyon_every_negative", {"keyon", "1", "2", "--every", "-5"}},
                      usage_case{"z_256", {"z", "256"}}, usage_case{"z_abc", {"z", "abc"}},
                      usage_case{"z_negative", {"z", "-1"}}, usage_case{"z_missing", {"z"}},
                      usage_case{"z_two_values", {"z", "1", "2"}},
                      usage_case{"start_unknown_option", {"start", "--loud"}},
                      usage_case{"start_fade_not_a_number", {"start", "--fade", "slow"}},
                      usage_case{"stop_with_argument", {"stop", "now"}},
                      usage_case{"status_with_argument", {"status", "all"}}, usage_case{"run_no_command", {"run"}},
                      usage_case{"run_only_separator", {"run", "--"}},
                      usage_case{"unknown_command", {"frobnicate"}}),
    case_name());

class Pavo2Help : public ::testing::TestWithParam<std::string> {};

// --help of each command describes it and does nothing else: `start --help` starts nothing.
TEST_P(Pavo2Help, UsageOnStandardOutputAndExitZero) {
  driver_home h;
  const process_result r = h.pavo2({GetParam(), "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("usage: pavo2 " + GetParam(), 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(h.resident());
}

INSTANTIATE_TEST_SUITE_P(Pavo2, Pavo2Help, ::testing::Values("start", "stop", "status", "run", "z", "keyon"));

TEST(Pavo2Help, OverviewNamesEveryCommand) {
  driver_home h;
  const process_result r = h.pavo2({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* command : {"start", "stop", "status", "run", "z", "keyon"})
    EXPECT_NE(r.out.find(std::string("pavo2 ") + command), std::string::npos) << command;
}

// --- run --------------------------------------------------------------------------------------

struct run_case {
  const char* name;
  std::vector<std::string> command;
  int exit_code;
};

class Pavo2RunExit : public ::testing::TestWithParam<run_case> {};

TEST_P(Pavo2RunExit, CommandsExitCodeAndTheDriverGoneAfter) {
  driver_home h;
  std::vector<std::string> args{"run", "--"};
  args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
  const process_result r = h.pavo2(args);
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
  EXPECT_EQ(h.pavo2({"status"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(h.segment_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2RunExit,
    ::testing::Values(run_case{"success", {"true"}, 0}, run_case{"exit_3", {"sh", "-c", "exit 3"}, 3},
                      run_case{"killed_by_sigkill", {"sh", "-c", "kill -9 $$"}, 128 + 9},
                      // The command reaches the driver that run made resident, by the build's names.
                      run_case{"command_uses_the_driver", {"sh", "-c", "pavo2 z 9 && tav98 -E"}, 9}),
    case_name());

TEST(Pavo2Run, BuildDirectoryFirstOnPath) {
  driver_home h;
  const process_result r = h.pavo2({"run", "sh", "-c", "printf %s \"$PATH\""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string build_dir = fs::canonical(fs::path(pavo2_binary()).parent_path()).string();
  EXPECT_EQ(r.out.rfind(build_dir + ":", 0), 0u) << r.out;
}

TEST(Pavo2Run, DriverAlreadyResidentIsLeftResident) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const pid_t pid = h.driver_pid();
  const process_result r = h.pavo2({"run", "sh", "-c", "pavo2 z 4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const status_lines s = h.status();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.at("pid"), std::to_string(pid));
  EXPECT_EQ(s.at("z"), "4");
}

TEST(Pavo2Run, DriverLeavesWhenRunIsKilled) {
  driver_home h;
  const std::string pid_file = h.root / "command.pid";
  auto run = h.spawn_pavo2({"run", "sh", "-c", "echo $$ > " + pid_file + "; exec sleep 10"});
  ASSERT_TRUE(eventually([&] { return h.resident() && !read_file(pid_file).empty(); })) << "the command did not start";
  const pid_t command = static_cast<pid_t>(std::stol(read_file(pid_file)));
  ASSERT_EQ(::kill(run->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !h.resident() && !fs::exists(h.segment_file()); }, 3s))
      << "the driver stayed after run was killed";
  ::kill(command, SIGKILL);  // it holds run's output open; the test's own clean-up
  EXPECT_EQ(run->wait(5s).signal, SIGKILL);
}

// --- The Z value and key-ons ------------------------------------------------------------------

TEST(Pavo2Z, SeenByFunctionFiveStatusAndTav98) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const auto client = h.client();
  ASSERT_TRUE(client);
  for (const int z : {7, 255, 0}) {
    ASSERT_EQ(h.pavo2({"z", std::to_string(z)}).exit_code, 0);
    EXPECT_EQ(int{client->call(regs_of(pavo2::fn::get_z)).al}, z);
    const status_lines s = h.status();
    EXPECT_EQ(s.count("z") ? s.at("z") : "", std::to_string(z));
    const process_result e = h.tav98({"-E"});
    EXPECT_EQ(e.exit_code, z);
    EXPECT_EQ(e.out, "");
  }
}

TEST(Pavo2Z, Tav98WaitEndsSoonAfterTheListedValue) {
  driver_home h;
  ASSERT_TRUE(h.start());
  auto wait = h.spawn_tav98({"-Z3,5"});
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(wait->has_ended()) << "ended while the Z value was 0";
  ASSERT_EQ(h.pavo2({"z", "4"}).exit_code, 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(wait->has_ended()) << "ended while the Z value was 4";
  ASSERT_EQ(h.pavo2({"z", "5"}).exit_code, 0);
  const process_result r = wait->wait(5s);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "");
}

// Channel number -> the panel's channel index (FM 1-6, PCM, rhythm, SSG 1-3).
constexpr unsigned panel_index_of[12] = {0, 0, 1, 2, 3, 4, 5, 8, 9, 10, 6, 7};

TEST(Pavo2Keyon, EachKeyonFlipsItsChannelsFlagOnce) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const own_driver_dir use(h.dir);
  driver::connection c = driver::connect_resident_driver();
  ASSERT_TRUE(c.port) << c.reason;
  driver::driver_link link;
  link.port = c.port.get();
  ASSERT_TRUE(driver::probe_driver(link));
  const auto client = h.client();
  ASSERT_TRUE(client);
  auto flags = [&] {
    std::vector<int> f;
    for (unsigned i = 0; i < 11; ++i) f.push_back(driver::drv_channel_status(link, i) & 0x80);
    return f;
  };
  for (int ch = 1; ch <= 11; ++ch) {
    for (int round = 0; round < 2; ++round) {  // on, then off again
      const std::vector<int> before = flags();
      const std::uint32_t changes = client->change_count();
      ASSERT_EQ(h.pavo2({"keyon", std::to_string(ch)}).exit_code, 0);
      std::vector<int> expected = before;
      expected[panel_index_of[ch]] ^= 0x80;
      EXPECT_EQ(flags(), expected) << "channel " << ch << " round " << round;
      EXPECT_EQ(client->change_count() - changes, 1u) << "channel " << ch;
    }
  }
  EXPECT_EQ(h.keyons(), "2 2 2 2 2 2 2 2 2 2 2");
}

struct keyon_case {
  const char* name;
  std::vector<std::string> args;
  std::string keyons;
};

class Pavo2KeyonCount : public ::testing::TestWithParam<keyon_case> {};

TEST_P(Pavo2KeyonCount, CountedPerChannel) {
  driver_home h;
  ASSERT_TRUE(h.start());
  std::vector<std::string> args{"keyon"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const process_result r = h.pavo2(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(h.keyons(), GetParam().keyons);
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2KeyonCount,
    ::testing::Values(keyon_case{"one_by_default", {"1"}, "1 0 0 0 0 0 0 0 0 0 0"},
                      keyon_case{"count_of_three", {"7", "3"}, "0 0 0 0 0 0 3 0 0 0 0"},
                      keyon_case{"all_at_once", {"11", "40", "--every", "0"}, "0 0 0 0 0 0 0 0 0 0 40"},
                      keyon_case{"every_before_channel", {"--every", "1", "10", "2"}, "0 0 0 0 0 0 0 0 0 2 0"},
                      keyon_case{"count_of_zero", {"4", "0"}, no_keyons}),
    case_name());

TEST(Pavo2Keyon, EveryMillisecondsApart) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const auto began = clock_type::now();
  const process_result r = h.pavo2({"keyon", "2", "5", "--every", "50"});
  const auto took = clock_type::now() - began;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Five key-ons 50 ms apart: the last is made 200 ms after the first.
  EXPECT_GE(took, 150ms);
  EXPECT_EQ(h.keyons(), "0 5 0 0 0 0 0 0 0 0 0");
}

// --- The play state ---------------------------------------------------------------------------

struct play_case {
  const char* name;
  std::vector<std::uint8_t> calls;
  const char* at_once;  // the state right after the last call
  const char* finally;  // once any fade has run its time
};

class Pavo2Play : public ::testing::TestWithParam<play_case> {};

TEST_P(Pavo2Play, StateAfterActionCalls) {
  const play_case& c = GetParam();
  driver_home h;
  ASSERT_TRUE(h.start({"--fade", "100"}));
  const auto client = h.client();
  ASSERT_TRUE(client);
  for (const std::uint8_t f : c.calls) {
    client->call(regs_of(f));
    ASSERT_EQ(client->last_status(), pavo2::call_status::done) << int{f} << ": " << client->last_error();
  }
  EXPECT_STREQ(pavo2::play_state_name(client->view().state()), c.at_once);
  EXPECT_TRUE(eventually([&] { return h.state() == c.finally; }, 2s)) << h.state();
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2Play,
    ::testing::Values(play_case{"start", {fn::start}, "playing", "playing"},
                      play_case{"stop", {fn::start, fn::stop}, "stopped", "stopped"},
                      play_case{"fade_out", {fn::start, fn::fade_out}, "fading out", "stopped"},
                      play_case{"fade_in", {fn::fade_in}, "fading in", "playing"},
                      play_case{"fade_out_while_stopped", {fn::fade_out}, "stopped", "stopped"},
                      play_case{"fade_in_while_playing", {fn::start, fn::fade_in}, "playing", "playing"},
                      play_case{"start_during_fade_out", {fn::start, fn::fade_out, fn::start}, "playing", "playing"},
                      play_case{"stop_during_fade_in", {fn::fade_in, fn::stop}, "stopped", "stopped"}),
    case_name());

TEST(Pavo2Fade, FadeOutEndsStoppedAfterItsFadeTime) {
  driver_home h;
  ASSERT_TRUE(h.start({"--fade", "100"}));
  const auto client = h.client();
  ASSERT_TRUE(client);
  client->call(regs_of(fn::start));
  client->call(regs_of(fn::fade_out));
  const auto began = clock_type::now();
  ASSERT_TRUE(eventually([&] { return client->view().state() == pavo2::play_state::stopped; }, 2s));
  EXPECT_GE(clock_type::now() - began, 80ms);
  EXPECT_EQ(h.state(), "stopped");
}

// A fade cut short by the other one turns back from where it got to, so it takes about as long
// as the first had run: fades of 600 ms, cut after 300 ms, are still running 100 ms later.
struct cut_case {
  const char* name;
  std::vector<std::uint8_t> before;  // calls before the pause
  std::uint8_t cut;                  // the call that cuts the fade short
  const char* fading;
  const char* finally;
};

class Pavo2FadeCutShort : public ::testing::TestWithParam<cut_case> {};

TEST_P(Pavo2FadeCutShort, TurnsBackAndFadesFromWhereItGot) {
  const cut_case& c = GetParam();
  driver_home h;
  ASSERT_TRUE(h.start({"--fade", "600"}));
  const auto client = h.client();
  ASSERT_TRUE(client);
  for (const std::uint8_t f : c.before) client->call(regs_of(f));
  std::this_thread::sleep_for(300ms);
  client->call(regs_of(c.cut));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.state(), c.fading) << "100 ms after the fade was cut short";
  EXPECT_TRUE(eventually([&] { return h.state() == c.finally; }, 2s)) << h.state();
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2FadeCutShort,
    ::testing::Values(cut_case{"fade_in_cut_by_fade_out", {fn::fade_in}, fn::fade_out, "fading out", "stopped"},
                      cut_case{"fade_out_cut_by_fade_in", {fn::start, fn::fade_out}, fn::fade_in, "fading in",
                               "playing"}),
    case_name());

// The volume that the sound follows moves during a fade, not only at its end.
TEST(Pavo2Fade, VolumeRampsDuringAFade) {
  driver_home h;
  ASSERT_TRUE(h.start({"--fade", "600"}));
  const auto client = h.client();
  ASSERT_TRUE(client);
  client->call(regs_of(fn::fade_in));
  std::this_thread::sleep_for(300ms);
  const status_lines s = h.status();
  ASSERT_EQ(s.count("state") ? s.at("state") : "", "fading in");
  const int volume = std::stoi(s.at("volume"));
  EXPECT_GT(volume, 30) << "half way through a fade in";
  EXPECT_LT(volume, 225) << "half way through a fade in";
}

TEST(Pavo2Calls, UnknownFunctionIsSaidSoAndChangesNothing) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const auto client = h.client();
  ASSERT_TRUE(client);
  client->call(regs_of(0x33));
  EXPECT_EQ(client->last_status(), pavo2::call_status::unknown_function);
  client->call(regs_of(fn::start));
  EXPECT_EQ(client->last_status(), pavo2::call_status::done);
  EXPECT_EQ(h.state(), "playing");
}

// --- Change notification ----------------------------------------------------------------------

struct change_case {
  const char* name;
  std::vector<std::string> command;
};

class Pavo2Notify : public ::testing::TestWithParam<change_case> {};

TEST_P(Pavo2Notify, SleepingCallerWakes) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const auto client = h.client();
  ASSERT_TRUE(client);
  const std::uint32_t seen = client->change_count();
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = client->wait_change(seen, 5000); });
  std::this_thread::sleep_for(50ms);  // let it fall asleep first
  const auto began = clock_type::now();
  EXPECT_EQ(h.pavo2(GetParam().command).exit_code, 0);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(clock_type::now() - began, 4s) << "woke by the time limit, not by the change";
}

INSTANTIATE_TEST_SUITE_P(Pavo2, Pavo2Notify,
                         ::testing::Values(change_case{"z", {"z", "9"}}, change_case{"keyon", {"keyon", "4"}},
                                           // A driver that leaves does not leave its waiters asleep.
                                           change_case{"stop", {"stop"}}),
                         case_name());

TEST(Pavo2Notify, TimesOutWhenNothingChanges) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const auto client = h.client();
  ASSERT_TRUE(client);
  const auto began = clock_type::now();
  EXPECT_FALSE(client->wait_change(client->change_count(), 100));
  EXPECT_GE(clock_type::now() - began, 90ms);
}

// --- A driver killed with SIGKILL -------------------------------------------------------------

TEST(Pavo2Stale, KilledDriverIsNotResidentAndIsReplaced) {
  driver_home h;
  ASSERT_TRUE(h.start());
  ASSERT_EQ(h.pavo2({"z", "6"}).exit_code, 0);
  const pid_t killed = h.driver_pid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !h.resident(); })) << "the killed driver still counts as resident";
  EXPECT_TRUE(fs::exists(h.segment_file()));  // left behind, with its signature

  const process_result e = h.tav98({"-E"});
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_EQ(e.out, not_found);
  const process_result s = h.pavo2({"status"});
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_TRUE(is_one_line(s.err)) << s.err;
  // It says what happened: a driver that ended without leaving, and which one.
  EXPECT_NE(s.err.find("no driver is resident in " + h.dir + " (the driver of process " + std::to_string(killed) +
                       " ended without leaving)"),
            std::string::npos)
      << s.err;

  ASSERT_TRUE(h.start());
  const status_lines fresh = h.status();
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh.at("pid"), std::to_string(killed));
  EXPECT_EQ(fresh.at("z"), "0");  // a fresh work area, not the dead driver's
  ASSERT_EQ(h.pavo2({"z", "4"}).exit_code, 0);
  EXPECT_EQ(h.tav98({"-E"}).exit_code, 4);
  EXPECT_EQ(h.pavo2({"stop"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(h.segment_file()));
}

// --- Directories that are refused -------------------------------------------------------------

struct refused_case {
  const char* name;
  bool needs_root;
  // Makes the refused directory below root and returns PAVO2_DIR.
  std::function<std::string(const temp_dir& root)> make;
  // The directory whose contents must stay untouched, relative to root; or, when it does not
  // exist beforehand, a path that must not come to exist.
  const char* watched;
};

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

class Pavo2RefusedDirectory : public ::testing::TestWithParam<refused_case> {};

TEST_P(Pavo2RefusedDirectory, OneLineExitOneNothingMade) {
  const refused_case& c = GetParam();
  if (c.needs_root && !is_root()) GTEST_SKIP() << "needs root to give a directory away";
  driver_home h;
  h.env["PAVO2_DIR"] = c.make(h.root);
  const std::string watched = h.root / c.watched;
  const bool existed = fs::exists(watched);
  const std::string marker = h.root / "ran";
  const std::vector<std::vector<std::string>> commands = {
      {"start"}, {"status"}, {"z", "3"}, {"run", "touch", marker}};
  for (const auto& args : commands) {
    const process_result r = h.pavo2(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(is_one_line(r.err)) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("refus"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("; set PAVO2_DIR (or XDG_RUNTIME_DIR) to a directory of your own"), std::string::npos)
        << args[0] << ": " << r.err;
  }
  const process_result e = h.tav98({"-E"});
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_EQ(e.out, not_found);
  EXPECT_TRUE(is_one_line(e.err)) << e.err;

  EXPECT_FALSE(fs::exists(marker)) << "run ran its command";
  if (existed)
    EXPECT_EQ(entries_of(watched), std::vector<std::string>{});
  else
    EXPECT_FALSE(fs::exists(watched));
}

std::string private_dir(const std::string& path, mode_t mode) {
  fs::create_directory(path);
  ::chmod(path.c_str(), mode);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2RefusedDirectory,
    ::testing::Values(
        refused_case{"symbolic_link", false,
                     [](const temp_dir& root) {
                       private_dir(root / "real", 0700);
                       fs::create_directory_symlink(root / "real", root / "link");
                       return root / "link";
                     },
                     "real"},
        // However it is spelt, the link itself is looked at, not the directory it points to.
        refused_case{"symbolic_link_with_a_slash", false,
                     [](const temp_dir& root) {
                       private_dir(root / "real", 0700);
                       fs::create_directory_symlink(root / "real", root / "link");
                       return root / "link/";
                     },
                     "real"},
        refused_case{"symbolic_link_with_dots_and_slashes", false,
                     [](const temp_dir& root) {
                       private_dir(root / "real", 0700);
                       fs::create_directory_symlink(root / "real", root / "link");
                       return root / "link//./";
                     },
                     "real"},
        refused_case{"dangling_symbolic_link", false,
                     [](const temp_dir& root) {
                       fs::create_directory_symlink(root / "target", root / "link");
                       return root / "link";
                     },
                     "target"},
        refused_case{"directory_0755", false, [](const temp_dir& root) { return private_dir(root / "d", 0755); },
                     "d"},
        refused_case{"directory_0770", false, [](const temp_dir& root) { return private_dir(root / "d", 0770); },
                     "d"},
        refused_case{"directory_of_another_user", true,
                     [](const temp_dir& root) {
                       const std::string d = private_dir(root / "d", 0700);
                       if (::chown(d.c_str(), nobody, nobody) != 0) ADD_FAILURE() << "chown failed";
                       return d;
                     },
                     "d"}),
    case_name());

// --- Many callers, and callers that go away ---------------------------------------------------

TEST(Pavo2Concurrent, EveryCallerGetsItsAnswerAndTheCountsAddUp) {
  driver_home h;
  ASSERT_TRUE(h.start());
  std::vector<std::unique_ptr<child_process>> commands;
  for (int ch = 1; ch <= 4; ++ch)
    commands.push_back(h.spawn_pavo2({"keyon", std::to_string(ch), "20", "--every", "1"}));
  constexpr int threads = 4, rounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      const auto client = h.client();
      if (!client) {
        ++failures;
        return;
      }
      for (int i = 0; i < rounds; ++i) {
        for (const auto& r : {regs_of(fn::start), keyon_regs(11, 1, 0), regs_of(fn::stop)}) {
          client->call(r);
          if (client->last_status() != pavo2::call_status::done) ++failures;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (auto& c : commands) {
    const process_result r = c->wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(h.keyons(), "20 20 20 20 0 0 0 0 0 0 200");
  EXPECT_EQ(h.state(), "stopped");
}

TEST(Pavo2DeadCaller, KilledMidCallLeavesTheDriverWorking) {
  driver_home h;
  ASSERT_TRUE(h.start());
  auto caller = h.spawn_pavo2({"keyon", "1", "100", "--every", "20"});
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(caller->has_ended());
  ASSERT_EQ(::kill(caller->pid(), SIGKILL), 0);
  caller->wait(5s);
  EXPECT_TRUE(h.resident());
  const process_result next = h.pavo2({"keyon", "2", "3", "--every", "0"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const status_lines s = h.status();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.at("keyons").substr(s.at("keyons").find(' ') + 1), "3 0 0 0 0 0 0 0 0 0");
}

struct raw_case {
  const char* name;
  std::function<std::string()> bytes;  // what the caller sends before it goes away
};

std::string request_bytes(const pavo2::registers& regs) {
  pavo2::request req;
  req.regs = regs;
  return std::string(reinterpret_cast<const char*>(&req), sizeof req);
}

class Pavo2RawCaller : public ::testing::TestWithParam<raw_case> {};

TEST_P(Pavo2RawCaller, GoesAwayAndTheDriverKeepsWorking) {
  driver_home h;
  ASSERT_TRUE(h.start());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = pavo2::control_socket_path(h.dir);
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const std::string bytes = GetParam().bytes();
  if (!bytes.empty()) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);

  const process_result next = h.pavo2({"keyon", "2"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const auto client = h.client();
  ASSERT_TRUE(client);
  client->call(regs_of(fn::start));
  EXPECT_EQ(client->last_status(), pavo2::call_status::done) << client->last_error();
  EXPECT_EQ(h.state(), "playing");
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2RawCaller,
    ::testing::Values(raw_case{"nothing", [] { return std::string(); }},
                      raw_case{"one_byte", [] { return std::string(1, 'P'); }},
                      raw_case{"half_a_request",
                               [] {
                                 const std::string r = request_bytes(regs_of(fn::start));
                                 return r.substr(0, r.size() / 2);
                               }},
                      raw_case{"garbage", [] { return std::string(sizeof(pavo2::request), '\xA5'); }},
                      raw_case{"bad_payload_size",
                               [] {
                                 pavo2::request req;
                                 req.regs = regs_of(fn::start);
                                 req.payload_size = 0xFFFF;
                                 return std::string(reinterpret_cast<const char*>(&req), sizeof req);
                               }},
                      // A long run of key-ons that nobody waits for any more.
                      raw_case{"keyons_never_waited_for",
                               [] { return request_bytes(keyon_regs(3, 60000, 10)); }}),
    case_name());

// The control socket answers only callers of the driver's own user. File modes are the first
// wall; they are opened here so that a caller of another user reaches the socket itself.
TEST(Pavo2ForeignCaller, AnotherUserGetsNoAnswer) {
  if (!is_root()) GTEST_SKIP() << "needs root to become another user";
  driver_home h;
  ASSERT_TRUE(h.start());
  const std::string path = pavo2::control_socket_path(h.dir);
  ASSERT_EQ(::chmod(h.root.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(h.dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const std::string req = request_bytes(regs_of(fn::start));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: exit 0 when no answer came, 1 when one did.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0) ::_exit(11);
    const timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(12);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pavo2::reply rep;
    const ssize_t got = ::recv(fd, &rep, sizeof rep, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ::_exit(13);  // neither answered nor closed
    ::_exit(got == static_cast<ssize_t>(sizeof rep) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(path.c_str(), 0700);
  ::chmod(h.dir.c_str(), 0700);
  ::chmod(h.root.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 12: could not connect; 13: left hanging";
  EXPECT_EQ(h.state(), "stopped");  // its start was not served
  EXPECT_EQ(h.pavo2({"keyon", "1"}).exit_code, 0);
}

}  // namespace
}  // namespace tav::testing
