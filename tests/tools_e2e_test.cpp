// The small tools from the outside: tavdis finding its scenario as tav98 does, and the pavo2
// command's usage errors, each one line.
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tav::testing {
namespace {

bool is_one_line(const std::string& s) { return s.size() > 1 && s.back() == '\n' && s.find('\n') == s.size() - 1; }

TEST(Tavdis, FindsItsScenarioAsTav98Does) {
  temp_dir root;
  root.write("Scenes/Opening.tav", "cls 1\r\nwrite \"hello\"\r\nend\r\n");
  process_options o;
  o.cwd = root.path();
  const std::string tavdis = beside_tav98("tavdis");
  for (const char* name : {"scenes/opening", "SCENES\\OPENING", "Scenes/Opening.tav"}) {
    const auto r = run_process({tavdis, name}, o);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find("write"), std::string::npos) << name << ": " << r.out;
  }
  const auto missing = run_process({tavdis, "nothing"}, o);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "tavdis: cannot find the scenario nothing.TAV\n");
  ASSERT_EQ(::mkfifo((root / "fifo.tav").c_str(), 0600), 0);  // not waited on: no file
  const auto fifo = run_process({tavdis, "fifo"}, o);
  EXPECT_EQ(fifo.exit_code, 1);
  EXPECT_EQ(fifo.err, "tavdis: cannot find the scenario fifo.TAV\n");
  const auto help = run_process({tavdis, "--help"}, o);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: tavdis FILE\n", 0), 0u);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "b"}, {"-x"}}) {
    std::vector<std::string> argv{tavdis};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(is_one_line(r.err)) << r.err;
  }
}

struct usage_case {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // the line begins so
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class Pavo2Usage : public ::testing::TestWithParam<usage_case> {};

TEST_P(Pavo2Usage, SaysWhatIsWrongInOneLine) {
  const auto& c = GetParam();
  temp_dir root;
  process_options o;
  o.env = {{"PAVO2_DIR", root / "pavo2"}};
  std::vector<std::string> argv{pavo2_binary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = run_process(argv, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(is_one_line(r.err)) << r.err;
  EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Pavo2, Pavo2Usage,
    ::testing::Values(usage_case{"fade_without_a_value", {"start", "--fade"}, "pavo2 start: --fade needs a value"},
                      usage_case{"buffer_without_a_value", {"start", "--buffer"}, "pavo2 start: --buffer needs a value"},
                      usage_case{"z_without_a_value", {"z"}, "pavo2 z: a value is needed"},
                      usage_case{"z_with_two", {"z", "1", "2"}, "pavo2 z: too many arguments"}),
    [](const ::testing::TestParamInfo<usage_case>& p) { return std::string(p.param.name); });

TEST(Pavo2Refusal, NamesTheDirectoryAndWhatIsWrongWithIt) {
  temp_dir root;
  const std::string open_dir = root / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  process_options o;
  o.env = {{"PAVO2_DIR", open_dir}};
  const auto r = run_process({pavo2_binary(), "status"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "pavo2: refusing " + open_dir + ": it can be read or written by others (it must have mode 0700); set PAVO2_DIR (or XDG_RUNTIME_DIR) to a "
                   "directory of your own\n");
}

}  // namespace
}  // namespace tav::testing
