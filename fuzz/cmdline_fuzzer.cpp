// Fuzz target: arbitrary command lines through the options, and arbitrary names through the DOS
// name lookup in a small tree of files. The input's first byte is the driver's Z value; the rest,
// cut at zero bytes, is the argument vector after the program name.
//
// Options end the program only as they may: exit code 0 after the usage text alone, 1 with a
// message, or the driver's Z value (-E, or a -Z list that holds it; ESC is held, so a -Z wait that
// finds nothing ends with 1). Otherwise only option bits are set and the scenario name is one of
// the arguments, within its limit.
//
// Each argument is then looked up as a DOS name in the tree (from a directory two levels down,
// so that ".." has somewhere to go; a name that begins with a separator starts at the tree's
// top). A name found is a path that exists, through directories only; it is found just the same
// with the case of every ASCII letter turned round; names_existing_file says whether it is a
// file; the directory part of a name ends at a separator and the rest holds no "/".
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "frame/frame.hpp"
#include "frame/texts.hpp"
#include "fuzz/fuzz_input.hpp"
#include "platform/dos_files.hpp"
#include "platform/exit.hpp"
#include "tests/support/fakes.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tav::fuzz::cmdline_checks {

// The tree of files, made once and removed at the end.
class file_tree {
 public:
  file_tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tav-cmdline-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    top_ = pattern;
    base_ = top_ + "/a/b";
    for (const char* dir : {"a/b/dir/deeper", "a/b/Empty", "a/b/\xe6\xbc\xa2\xe5\xad\x97"}) make_dirs(dir);
    for (const char* file : {"top.tav", "a/up.TAV", "a/b/plain.TAV", "a/b/DEMO.tav", "a/b/Same.tav", "a/b/SAME.TAV",
                             "a/b/TAV98.DEF", "a/b/song.PVD", "a/b/name with space.tav", "a/b/.hidden",
                             "a/b/\x95\x5c.TAV", "a/b/dir/Sub.TAV", "a/b/dir/deeper/x.pvd",
                             "a/b/\xe6\xbc\xa2\xe5\xad\x97/f.tav"})
      std::ofstream(top_ + "/" + file) << "end\n";
  }
  ~file_tree() {
    std::error_code ec;
    if (!top_.empty()) std::filesystem::remove_all(top_, ec);
  }
  file_tree(const file_tree&) = delete;
  file_tree& operator=(const file_tree&) = delete;

  const std::string& top() const { return top_; }
  const std::string& base() const { return base_; }

 private:
  void make_dirs(const char* dir) {
    std::error_code ec;
    std::filesystem::create_directories(top_ + "/" + dir, ec);
  }
  std::string top_, base_;
};

inline const file_tree& tree() {
  static const file_tree t;
  return t;
}

inline bool is_separator(char c) { return c == '/' || c == '\\'; }

inline std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The name as it is looked up: from the tree's base, or from its top for a name that begins
// with a separator (so that nothing outside the tree is searched but through "..").
inline std::string in_tree(std::string_view name) {
  if (!name.empty() && is_separator(name[0])) return tree().top() + std::string(name);
  return tree().base() + "/" + std::string(name);
}

inline std::string swap_case(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

inline std::string lookup_fault(std::string_view name) {
  const std::size_t dir = platform::dos_directory_length(name);
  if (dir > name.size() || (dir > 0 && !is_separator(name[dir - 1])))
    return "the directory part is " + std::to_string(dir) + " bytes long";
  if (name.substr(dir).find('/') != std::string_view::npos) return "a '/' after the directory part";

  const std::string wanted = in_tree(name);
  const auto found = platform::find_dos_path(wanted);
  if (found) {
    const auto st = stat_of(*found);
    if (!st) return "found " + *found + ", which does not exist";
    // Every component before the last is a directory: nothing is found "inside" a file.
    for (std::size_t i = found->find('/', 1); i != std::string::npos; i = found->find('/', i + 1)) {
      const auto up = stat_of(found->substr(0, i));
      if (!up || !S_ISDIR(up->st_mode)) return "found " + *found + " through " + found->substr(0, i) + ", not a directory";
    }
    if (platform::names_existing_file(wanted) == S_ISDIR(st->st_mode))
      return "names_existing_file is wrong about " + *found;
  } else if (platform::names_existing_file(wanted)) {
    return "names_existing_file takes a name that is not found";
  }
  // The tree's own part of the name is found however its letters are cased.
  const std::string prefix = wanted.substr(0, wanted.size() - name.size());
  if (platform::find_dos_path(prefix + swap_case(std::string(name))).has_value() != found.has_value())
    return "found with one case of the letters and not with the other";
  return {};
}

struct parse_result {
  std::optional<int> exit_code;
  std::string output;
  std::uint8_t run_flags = 0;
  std::string scenario_name;
};

inline parse_result parse(const std::vector<std::string>& args, std::uint8_t z) {
  testing::recording_output out;
  testing::fake_clock clock;
  testing::fake_keyboard keyboard;
  keyboard.esc = true;  // a -Z wait that finds nothing ends at its first poll
  testing::fake_driver_port port;
  port.set_z(z);
  console::console con{keyboard, clock};
  frame::program p{out, con};
  p.driver.port = &port;
  driver::probe_driver(p.driver);
  std::vector<const char*> argv = {"tav98"};
  for (const auto& a : args) argv.push_back(a.c_str());
  parse_result r;
  try {
    frame::parse_options(p, argv);
  } catch (const platform::program_exit& e) {
    r.exit_code = e.code;
  }
  r.output = out.text;
  r.run_flags = p.run_flags;
  r.scenario_name = p.scenario_name;
  return r;
}

inline std::string options_fault(const std::vector<std::string>& args, std::uint8_t z) {
  const parse_result r = parse(args, z);
  if (r.exit_code) {
    const int code = *r.exit_code;
    std::string usage;
    for (const char* line : frame::text::usage) usage += std::string(line) + "\n";
    if (code == 0 && r.output != usage && !(z == 0 && r.output.empty()))
      return "exit code 0 without the usage text alone";
    if (code == 1 && z != 1 && (r.output.empty() || r.output.back() != '\n' || r.output.find('\n') + 1 != r.output.size()))
      return "exit code 1 without a message of one line";
    if (code != 0 && code != 1 && code != z) return "exit code " + std::to_string(code) + " is not the Z value";
    if (code == z && code > 1 && !r.output.empty()) return "a Z value exit that printed something";
  } else {
    if (r.run_flags & ~(frame::compile_only | frame::view_mode | frame::status_suppressed))
      return "run flags " + std::to_string(r.run_flags);
    if (r.scenario_name.size() > frame::max_file_name) return "a scenario name past its limit";
    if (!r.scenario_name.empty() && std::find(args.begin(), args.end(), r.scenario_name) == args.end())
      return "a scenario name that is none of the arguments";
    if (!r.output.empty()) return "options that go on wrote something";
  }
  return {};
}

inline std::string check(std::span<const std::uint8_t> bytes) {
  if (tree().top().empty()) return {};  // no temporary directory to be had
  input_reader in(bytes);
  const std::uint8_t z = in.byte();
  std::vector<std::string> args;
  const std::string_view rest = in.rest();
  for (std::size_t start = 0; start <= rest.size() && args.size() < 32;) {
    const std::size_t end = std::min(rest.find('\0', start), rest.size());
    args.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (rest.empty()) args.clear();
  if (auto fault = options_fault(args, z); !fault.empty()) return "options: " + fault;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto fault = lookup_fault(args[i]); !fault.empty()) return "name " + std::to_string(i) + ": " + fault;
  return {};
}

}  // namespace tav::fuzz::cmdline_checks

#ifndef TAV_FUZZ_CHECKS_ONLY
TAV_FUZZ_ENTRY("cmdline_fuzzer", tav::fuzz::cmdline_checks::check)
#endif
