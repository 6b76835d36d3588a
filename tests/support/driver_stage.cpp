#include "support/driver_stage.hpp"

#include "support/driver_home.hpp"
#include "support/pavo2_binary.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>

namespace tav::testing {

driver_stage::driver_stage() {
  const auto r = pavo2({"start"});
  if (r.exit_code != 0) ADD_FAILURE() << "pavo2 start: " << r.err;
}

driver_stage::~driver_stage() {
  pty.reset();
  pavo2({"stop"});
  // A leak or undefined behaviour in the driver fails the test that ran it.
  if (const std::string report = sanitizer_report(read_file(dir + "/pavo2.log")); !report.empty())
    ADD_FAILURE() << "the driver's log holds a sanitizer's report: " << report;
}

process_options driver_stage::options() const {
  process_options o;
  o.env = {{"PAVO2_DIR", dir}};
  return o;
}

process_result driver_stage::pavo2(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {pavo2_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options());
}

std::string driver_stage::status(const std::string& name) const {
  const std::string out = pavo2({"status"}).out;
  const auto at = out.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return out.substr(from, out.find('\n', at) - from);
}

void driver_stage::start(const std::vector<std::string>& args, const std::string& path_prefix) {
  std::vector<std::string> argv = {tav98_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env{{"PAVO2_DIR", dir}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}};
  if (!path_prefix.empty()) {
    const char* path = std::getenv("PATH");
    env["PATH"] = path_prefix + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  pty = std::make_unique<pty_process>(argv, env, root.path());
}

}  // namespace tav::testing
