#include "support/driver_home.hpp"

#include "support/pavo2_binary.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tav::testing {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> a{program};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

bool process_exists(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A process that has ended but is not yet reaped by its parent counts as gone.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

pavo2::registers regs_of(std::uint8_t ah) {
  pavo2::registers r;
  r.ah = ah;
  return r;
}

pavo2::registers keyon_regs(int channel, std::uint16_t count, std::uint16_t every_ms) {
  pavo2::registers r;
  r.ah = pavo2::fn::keyon;
  r.al = static_cast<std::uint8_t>(channel);
  r.si = count;
  r.bh = static_cast<std::uint8_t>(every_ms >> 8);
  r.bl = static_cast<std::uint8_t>(every_ms & 0xFF);
  return r;
}

long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string sanitizer_report(const std::string& text) {
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    const auto at = text.find(mark);
    if (at == std::string::npos) continue;
    const auto from = text.rfind('\n', at);
    const auto begin = from == std::string::npos ? 0 : from + 1;
    return text.substr(begin, text.find('\n', at) - begin);
  }
  return {};
}

driver_home::~driver_home() {
  leave();
  if (const std::string report = sanitizer_report(log()); !report.empty())
    ADD_FAILURE() << "the driver's log holds a sanitizer's report: " << report;
}

process_options driver_home::options() const {
  process_options o;
  o.env = env;
  o.timeout = 10s;
  return o;
}

process_result driver_home::pavo2(const std::vector<std::string>& args) const {
  return run_process(argv_of(pavo2_binary(), args), options());
}

std::unique_ptr<child_process> driver_home::spawn_pavo2(const std::vector<std::string>& args) const {
  return std::make_unique<child_process>(argv_of(pavo2_binary(), args), options());
}

process_result driver_home::tav98(const std::vector<std::string>& args) const {
  return run_process(argv_of(tav98_binary(), args), options());
}

std::unique_ptr<child_process> driver_home::spawn_tav98(const std::vector<std::string>& args) const {
  return std::make_unique<child_process>(argv_of(tav98_binary(), args), options());
}

bool driver_home::start(const std::vector<std::string>& start_options) const {
  std::vector<std::string> args{"start"};
  args.insert(args.end(), start_options.begin(), start_options.end());
  const process_result r = pavo2(args);
  if (r.exit_code == 0) return true;
  ADD_FAILURE() << "pavo2 start: exit " << r.exit_code << "\n" << r.err;
  return false;
}

status_lines driver_home::status() const {
  const process_result r = pavo2({"status"});
  status_lines lines;
  if (r.exit_code != 0) return lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return lines;
}

pid_t driver_home::driver_pid() const {
  const status_lines s = status();
  return s.count("pid") ? static_cast<pid_t>(std::stol(s.at("pid"))) : -1;
}

std::string driver_home::keyons() const {
  const status_lines s = status();
  return s.count("keyons") ? s.at("keyons") : "(not resident)";
}

std::string driver_home::state() const {
  const status_lines s = status();
  return s.count("state") ? s.at("state") : "(not resident)";
}

std::unique_ptr<pavo2::driver_client> driver_home::client() const { return pavo2::driver_client::connect(dir).client; }

std::string driver_home::log() const { return read_file(dir + "/pavo2.log.1") + read_file(dir + "/pavo2.log"); }

void driver_home::leave() const {
  const pid_t pid = driver_pid();
  if (pid <= 0) return;
  if (pavo2({"stop"}).exit_code == 0 && !resident()) return;
  ::kill(pid, SIGKILL);
}

}  // namespace tav::testing
