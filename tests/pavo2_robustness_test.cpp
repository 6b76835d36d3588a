// The resident driver under what its surroundings do to it: the descriptors of whoever started
// it, its log over a long life, callers beyond its descriptors, its files tampered with; and its
// callers when it goes, by `pavo2 stop` or SIGKILL, and another comes or none.
#include "pavo2/packet.hpp"
#include "pavo2/protocol.hpp"
#include "support/case_name.hpp"
#include "support/driver_home.hpp"
#include "support/pavo2_binary.hpp"
#include "support/pty_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tav::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fn = pavo2::fn;
using tav::testing::PrintTo;

// What each descriptor of a process refers to, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), link_ec).string();
  }
  return fds;
}

// A connection to the control socket, made without waiting; -1 when it could not be made.
int connect_control(const std::string& dir) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = pavo2::control_socket_path(dir);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- Packets ------------------------------------------------------------------------------------

// A packet larger than the room it is received into is cut to the room; it must not then pass for
// one of exactly that size (a request with any bytes behind it), but shows as larger.
TEST(Pavo2Packets, OneLargerThanTheRoomNeverPassesForOneThatFits) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  pavo2::request req;
  req.regs.ah = fn::start;
  char packet[sizeof req + 1] = {};
  std::memcpy(packet, &req, sizeof req);
  for (const std::size_t size : {sizeof req, sizeof packet}) {
    ASSERT_EQ(pavo2::send_packet(pair[0], packet, size, -1), static_cast<ssize_t>(size));
    pavo2::request got;
    int fd = -1;
    EXPECT_EQ(pavo2::receive_packet(pair[1], &got, sizeof got, fd), static_cast<ssize_t>(size)) << size;
    EXPECT_EQ(fd, -1);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// --- The descriptors of whoever started it ----------------------------------------------------

// A command substitution waits until nobody holds its pipe: the driver must keep none of the
// caller's descriptors (here the pipe is also descriptor 3, as a script's redirection makes it),
// and none of those it opened on the way (the null device, the log) but the ones it uses.
TEST(Pavo2Descriptors, CommandSubstitutionReturnsAndTheDriverKeepsOnlyItsOwn) {
  driver_home h;
  process_options o = h.options();
  o.timeout = 5s;
  const process_result r =
      run_process({"/bin/sh", "-c", "x=$(\"$0\" start --audio none 3>&1); echo \"[$x]\"", pavo2_binary()}, o);
  EXPECT_FALSE(r.timed_out) << "x=$(pavo2 start) did not return";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  const pid_t pid = h.driver_pid();
  ASSERT_GT(pid, 0);
  const std::map<int, std::string> fds = descriptors_of(pid);
  const std::string log = h.dir + "/pavo2.log";
  EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null");
  EXPECT_EQ(fds.count(1) ? fds.at(1) : "", log);
  EXPECT_EQ(fds.count(2) ? fds.at(2) : "", log);
  int nulls = 0;
  for (const auto& [fd, what] : fds) {
    if (fd <= 2) continue;
    EXPECT_NE(what, log) << "descriptor " << fd;
    EXPECT_EQ(what.rfind("pipe:", 0), std::string::npos) << "descriptor " << fd << " is a pipe";
    EXPECT_EQ(what.rfind("/dev/pts", 0), std::string::npos) << "descriptor " << fd;
    if (what == "/dev/null") ++nulls;
  }
  EXPECT_LE(nulls, 1) << "only the spare descriptor kept for the descriptor limit";
}

// --- The log -----------------------------------------------------------------------------------

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Pavo2Log, CallsAreLoggedOnlyWhenDebugging) {
  driver_home h;
  ASSERT_TRUE(h.start({"--audio", "none"}));
  {
    const auto client = h.client();
    ASSERT_TRUE(client);
    for (int i = 0; i < 500; ++i) {
      client->call(regs_of(i % 2 == 0 ? fn::start : fn::stop));
      ASSERT_EQ(client->last_status(), pavo2::call_status::done);
    }
  }
  ASSERT_EQ(h.pavo2({"stop"}).exit_code, 0);
  const std::string quiet = h.log();
  EXPECT_EQ(count_of(quiet, "resident in"), 1) << quiet;
  EXPECT_EQ(count_of(quiet, "left memory"), 1) << quiet;
  EXPECT_LT(quiet.size(), 1000u) << "a thousand calls were logged:\n" << quiet.substr(0, 2000);

  fs::remove(h.dir + "/pavo2.log");
  ASSERT_TRUE(h.start({"--audio", "none", "--debug"}));
  {
    const auto client = h.client();
    ASSERT_TRUE(client);
    for (int i = 0; i < 50; ++i) client->call(regs_of(fn::start));
  }
  EXPECT_GE(count_of(h.log(), "call 00h"), 50);
}

// A driver that logs every call for a long time keeps its log to 1 MiB and the lines before.
TEST(Pavo2Log, RotatedAtOneMebibyte) {
  driver_home h;
  h.env["PAVO2_DEBUG"] = "1";
  ASSERT_TRUE(h.start({"--audio", "none"}));
  const auto client = h.client();
  ASSERT_TRUE(client);
  const std::string log = h.dir + "/pavo2.log", older = h.dir + "/pavo2.log.1";
  for (int i = 0; i < 40000 && fs::file_size(log) < 300'000 + (fs::exists(older) ? 0 : 1u << 20); ++i) {
    client->call(regs_of(i % 2 == 0 ? fn::start : fn::stop));
    ASSERT_EQ(client->last_status(), pavo2::call_status::done);
  }
  ASSERT_TRUE(fs::exists(older)) << "no rotation after " << fs::file_size(log) << " bytes";
  EXPECT_GE(fs::file_size(older), 1u << 20);
  EXPECT_LT(fs::file_size(older), (1u << 20) + 1024);
  EXPECT_LT(fs::file_size(log), 1u << 20);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The driver writes on into the new file and goes on serving.
  EXPECT_EQ(h.pavo2({"keyon", "3"}).exit_code, 0);
  EXPECT_NE(read_file(log).find("call 40h"), std::string::npos);
  EXPECT_EQ(h.keyons(), "0 0 1 0 0 0 0 0 0 0 0");
}

// --- Callers beyond the descriptors ----------------------------------------------------------

// Under a limit of 32 descriptors, 60 callers at once: those it can take are served, the rest are
// turned away, and the driver does not spin on a socket that stays readable.
TEST(Pavo2Limits, AtTheDescriptorLimitItNeitherSpinsNorStopsServing) {
  driver_home h;
  const process_result started =
      run_process({"/bin/sh", "-c", "ulimit -n 32 && exec \"$0\" start --audio none", pavo2_binary()}, h.options());
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const pid_t pid = h.driver_pid();
  ASSERT_GT(pid, 0);
  std::vector<int> callers;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_control(h.dir);
    if (fd >= 0) callers.push_back(fd);
  }
  ASSERT_GT(callers.size(), 40u);
  std::this_thread::sleep_for(200ms);  // it takes them in
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(pid) - before;
  EXPECT_LT(used, 10) << "clock ticks of CPU in a second at the limit";

  // The first caller was taken before the limit: it is answered.
  pavo2::request req;
  req.regs = regs_of(fn::start);
  ASSERT_EQ(::send(callers.front(), &req, sizeof req, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req));
  pavo2::reply rep;
  ssize_t got = -1;
  ASSERT_TRUE(eventually([&] { return (got = ::recv(callers.front(), &rep, sizeof rep, MSG_DONTWAIT)) >= 0; }, 3s));
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof rep));
  EXPECT_EQ(rep.status, pavo2::call_status::done);

  for (const int fd : callers) ::close(fd);
  EXPECT_TRUE(eventually([&] { return h.pavo2({"z", "5"}).exit_code == 0; }, 3s)) << "not served again";
  EXPECT_EQ(h.tav98({"-E"}).exit_code, 5);
  EXPECT_EQ(h.state(), "playing");
}

// --- The files in its directory ------------------------------------------------------------------

const std::string not_found = "PAVO2 not found!\n";

// Callers map the driver's memory, not the file: cutting the file short harms neither a caller
// that maps it (this process, and a waiting tav98) nor the driver, which mends the file.
TEST(Pavo2Segment, FileCutShortHarmsNobodyAndIsMended) {
  driver_home h;
  ASSERT_TRUE(h.start({"--audio", "none"}));
  const pid_t pid = h.driver_pid();
  const auto client = h.client();
  ASSERT_TRUE(client);
  auto wait = h.spawn_tav98({"-Z5"});
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::truncate(h.segment_file().c_str(), 0), 0);
  EXPECT_TRUE(client->view().has_signature());  // read on, no SIGBUS
  ASSERT_EQ(h.pavo2({"z", "5"}).exit_code, 0);
  const process_result r = wait->wait(5s);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(client->view().z(), 5);
  EXPECT_TRUE(eventually([&] { return fs::file_size(h.segment_file()) == pavo2::segment_size; }, 3s))
      << fs::file_size(h.segment_file()) << " bytes";
  EXPECT_TRUE(process_exists(pid));
  EXPECT_NE(h.log().find("mended"), std::string::npos) << h.log();
  EXPECT_EQ(h.pavo2({"stop"}).exit_code, 0);
  EXPECT_FALSE(process_exists(pid));
  ASSERT_TRUE(h.start({"--audio", "none"}));
  EXPECT_EQ(h.pavo2({"z", "4"}).exit_code, 0);
  EXPECT_EQ(h.tav98({"-E"}).exit_code, 4);
}

struct tamper_case {
  const char* name;
  std::function<void(const driver_home&)> tamper;
  const char* left;  // a file of another that must still be there after the driver left, or ""
};

class Pavo2Tampered : public ::testing::TestWithParam<tamper_case> {};

// Its segment file or control socket removed or replaced, callers could no longer find the
// driver: it leaves, without removing what is not its own, and its callers see it gone.
TEST_P(Pavo2Tampered, TheDriverLeavesAndAFreshStartWorks) {
  driver_home h;
  ASSERT_TRUE(h.start({"--audio", "none"}));
  const pid_t pid = h.driver_pid();
  const auto client = h.client();
  ASSERT_TRUE(client);
  GetParam().tamper(h);
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, 3s)) << "the driver stayed";
  EXPECT_FALSE(client->view().has_signature());
  client->call(regs_of(fn::start));
  EXPECT_FALSE(client->reachable());
  if (*GetParam().left != '\0') {
    EXPECT_EQ(read_file(h.dir + "/" + GetParam().left), "another's") << GetParam().left;
  }
  EXPECT_NE(h.log().find("leaving"), std::string::npos) << h.log();
  fs::remove(h.dir + "/segment");
  ASSERT_TRUE(h.start({"--audio", "none"}));
  EXPECT_EQ(h.pavo2({"z", "7"}).exit_code, 0);
  EXPECT_EQ(h.tav98({"-E"}).exit_code, 7);
}

void replace_with_a_file(const driver_home& h, const std::string& name) {
  const std::string other = h.dir + "/other";
  std::ofstream(other) << "another's";
  fs::rename(other, h.dir + "/" + name);
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2Tampered,
    ::testing::Values(tamper_case{"segment_removed", [](const driver_home& h) { fs::remove(h.segment_file()); }, ""},
                      tamper_case{"segment_replaced", [](const driver_home& h) { replace_with_a_file(h, "segment"); },
                                  "segment"},
                      tamper_case{"control_removed", [](const driver_home& h) { fs::remove(h.dir + "/control"); }, ""},
                      tamper_case{"control_replaced", [](const driver_home& h) { replace_with_a_file(h, "control"); },
                                  "control"}),
    case_name());

// --- Its callers when it goes --------------------------------------------------------------------

struct gone_case {
  const char* name;
  bool killed;     // SIGKILL, or else `pavo2 stop`
  bool restarted;  // another driver made resident in the same directory at once
};

class Tav98DriverGone : public ::testing::TestWithParam<gone_case> {};

// A player waiting on the driver follows a new driver in the same directory, or ends as a start
// without a driver ends; either way within a few seconds.
TEST_P(Tav98DriverGone, TheWaitFollowsTheNextDriverOrEnds) {
  const gone_case& c = GetParam();
  driver_home h;
  ASSERT_TRUE(h.start({"--audio", "none"}));
  auto wait = h.spawn_tav98({"-Z5"});
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(wait->has_ended());
  if (c.killed) {
    ASSERT_EQ(::kill(h.driver_pid(), SIGKILL), 0);
  } else {
    ASSERT_EQ(h.pavo2({"stop"}).exit_code, 0);
  }
  if (c.restarted) {
    if (c.killed) {
      ASSERT_TRUE(eventually([&] { return !h.resident(); }));
    }
    ASSERT_TRUE(h.start({"--audio", "none"}));
    ASSERT_EQ(h.pavo2({"z", "5"}).exit_code, 0);
  }
  const auto began = std::chrono::steady_clock::now();
  const process_result r = wait->wait(5s);
  EXPECT_FALSE(r.timed_out) << "tav98 still waited 5 s after its driver went";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(r.exit_code, c.restarted ? 5 : 1);
  EXPECT_EQ(r.out, c.restarted ? "" : not_found);
}

INSTANTIATE_TEST_SUITE_P(Pavo2, Tav98DriverGone,
                         ::testing::Values(gone_case{"stopped_and_started_again", false, true},
                                           gone_case{"stopped", false, false},
                                           gone_case{"killed_and_started_again", true, true},
                                           gone_case{"killed", true, false}),
                         case_name());

// An action call of a running scenario reaches the driver that followed the one killed.
TEST(Tav98DriverGone, ActionCallsGoToTheDriverThatFollowed) {
  driver_home h;
  h.root.write("go.tav", "timer 10\nm_start\nwait 5\n");
  ASSERT_TRUE(h.start({"--audio", "none"}));
  process_options o = h.options();
  o.cwd = h.root.path();
  child_process run(argv_of(tav98_binary(), {"go"}), o);
  std::this_thread::sleep_for(300ms);  // compiled, and in its timer
  ASSERT_EQ(::kill(h.driver_pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !h.resident(); }));
  ASSERT_TRUE(h.start({"--audio", "none"}));
  EXPECT_TRUE(eventually([&] { return h.state() == "playing"; })) << "m_start did not reach the new driver";
  ASSERT_EQ(h.pavo2({"z", "5"}).exit_code, 0);
  const process_result r = run.wait(5s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.find(not_found), std::string::npos) << r.out;
}

// On a terminal, a player whose driver was killed gives the terminal back as it found it.
TEST(Tav98DriverGone, OnATerminalTheTerminalIsGivenBack) {
  driver_home h;
  ASSERT_TRUE(h.start({"--audio", "none"}));
  pty_process pty({tav98_binary(), "-Z5"},
                  {{"PAVO2_DIR", h.dir}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}}, h.root.path());
  ASSERT_TRUE(pty.wait_for("\x1b[c", 3000)) << "no questions asked";
  pty.send("\x1b[?62;22c");
  pty.read_for(200);
  ASSERT_EQ(::kill(h.driver_pid(), SIGKILL), 0);
  const auto code = pty.wait_exit(5000);
  ASSERT_TRUE(code.has_value()) << "still waiting";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(pty.output().find("PAVO2 not found!"), std::string::npos);
  EXPECT_TRUE(same_modes(pty.modes(), pty.initial_modes()));
}

}  // namespace
}  // namespace tav::testing
