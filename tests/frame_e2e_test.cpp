// The tav98 program from the outside: started as a process beside a resident driver segment, with
// its exact standard output (Shift-JIS unless a case says otherwise) and its exit code.
#include "support/case_name.hpp"
#include "support/charsets.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/resident_segment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tav::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- The program's texts, as Shift-JIS bytes --------------------------------------------------

constexpr char dots[] = "\x81" "c";  // "…"
// Both outcomes of opening a scenario start with this text: a compile report goes on with progress
// lines, a file that cannot be opened with `file_not_found`. An overlong file name is expected to
// stop the program before it.
const std::string now_loading = std::string("\nNow loading TAV SCENARIO and compiling ") + dots + "\n\n";
const std::string file_not_found = "File not found!\n";
const std::string not_found = "PAVO2 not found!\n";
// "引数なし"
constexpr char missing_argument[] = "\x88\xF8\x90\x94\x82\xC8\x82\xB5";
// "無効命令"
constexpr char invalid_statement[] = "\x96\xB3\x8C\xF8\x96\xBD\x97\xDF";
// "無効命令の「t_print」への変換を中止します。"
constexpr char easy_off_notice[] =
    "\x96\xB3\x8C\xF8\x96\xBD\x97\xDF\x82\xCC\x81ut_print\x81v\x82\xD6\x82\xCC\x95\xCF\x8A\xB7\x82\xF0"
    "\x92\x86\x8E~\x82\xB5\x82\xDC\x82\xB7\x81" "B";
// "文字列の数が多すぎます"
constexpr char too_many_strings[] =
    "\x95\xB6\x8E\x9A\x97\xF1\x82\xCC\x90\x94\x82\xAA\x91\xBD\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "命令の数が多すぎます"
constexpr char too_many_code_words[] = "\x96\xBD\x97\xDF\x82\xCC\x90\x94\x82\xAA\x91\xBD\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "ラベルの数が多すぎます"
constexpr char too_many_labels[] = "\x83\x89\x83x\x83\x8B\x82\xCC\x90\x94\x82\xAA\x91\xBD\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "こんにちは"
constexpr char konnichiwa[] = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";

// The nine usage lines other than the credit line, each with its line end.
// "\n【　ＴＡＶ　】 SCENARIO PLAYER version 2.11b for PC-9801"
const std::string usage_title = "\n\x81y\x81@\x82s\x82`\x82u\x81@\x81z SCENARIO PLAYER version 2.11b for PC-9801\n";
// The usage test matches the title at the front of the output and this body at its end, because
// the length of the credit line between them is not fixed here. The A5h bytes are half-width
// middle dots in Shift-JIS, one byte each.
const std::string usage_body =
    "Usage : TAV98 [options] [filename]\n\n"
    "  file[.TAV]    PLAY TAV SCENARIO\n"
    "  -E            RETURN Z SYNC SIGNAL in ERRORLEVEL\n"
    "  -D            COMPILE ONLY (Don't play)\n"
    "  -H or -?      HELP (this message)\n"
    "  -V            PVD VIEW MODE\n"
    "  -V file[.PVD] PVD VIEW MODE (Load PVD file)\n"
    "  -Z n1,n2,\xA5\xA5\xA5  WAIT Z SYNC SIGNAL\n";

// Starts with a carriage return and has no line end, so successive progress lines overwrite each
// other on a screen and whatever is printed next follows directly on the STR count. Counts are
// padded to four columns: progress(2, 1) ends in "COM:   2 STR:   1". With two ints of full width
// and a three-byte ellipsis the text still fits into the 64 bytes.
std::string progress(int com, int str, const char* ellipsis = dots) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\rTAV Status   %s COM:%4d STR:%4d", ellipsis, com, str);
  return buf;
}

// Repeats the progress line once more with the final totals, then names the player and the loader.
// The ellipsis comes last among the parameters because only the UTF-8 cases replace it, while the
// settings cases replace the two names.
std::string closing(int com, int str, const std::string& player = "pvp", const std::string& loader = "pload",
                    const char* ellipsis = dots) {
  return progress(com, str, ellipsis) + "\nPAVO2-Player " + ellipsis + " " + player + "\nPCM-Loader   " + ellipsis +
         " " + loader + "\n";
}

// Nothing separates the closing bracket from the message. The statement is inserted as it stands,
// so a case must give it in the form the program quotes, with outer blanks already reduced.
std::string error_line(int line, const std::string& statement, const char* what) {
  return "Error in " + std::to_string(line) + " [" + statement + "]" + what + "\n";
}

// --- Scenarios and the report they must give --------------------------------------------------

// What one statement adds to the compiled code, and what is printed after its progress line.
struct statement_cost {
  // The message defaults to empty, so a table entry can be written as {2, 1}. A statement that is
  // reported as an error is entered with 0 words and 0 strings plus its message, since it adds
  // nothing to the compiled code.
  statement_cost(int w, int s, std::string m = {}) : words(w), strings(s), message(std::move(m)) {}
  int words;
  int strings;
  std::string message;
};

// One line of a scenario file and the statements it holds (none for comments and blank lines).
struct script_line {
  // Holds the line without its line end; file_of() adds that. The text and the statement list are
  // not checked against each other, so a changed line needs its costs changed by hand.
  std::string text;
  std::vector<statement_cost> statements;
};

using script = std::vector<script_line>;

script repeated(std::size_t n, const script_line& line) { return script(n, line); }

// Takes the left side by value and appends to that copy, so shared scripts such as `every_keyword`
// stay unchanged when cases are built from them.
script operator+(script a, const script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every line gets a line feed, the last one included. Tests for CR LF, Ctrl-Z or other line ends
// write their text directly instead.
std::string file_of(const script& s) {
  std::string text;
  for (const auto& l : s) text += l.text + "\n";
  return text;
}

struct progress_lines {
  std::string text;  // a progress line per statement, each followed by its message
  int com = 0, str = 0;
};

// Replays the compile on paper: every statement gets a progress line with the totals reached
// before it, then its own cost is added. For "cls 1", "print" with a string and "end" the lines
// show 0/0, 2/0 and 4/1, and 5/1 is left in the result for the closing lines.
progress_lines progress_of(const script& s) {
  progress_lines p;
  for (const auto& l : s)
    for (const auto& st : l.statements) {
      // Must come before the two additions below. Adding first would make every line show the
      // totals after its statement, and the first line would no longer read 0/0.
      p.text += progress(p.com, p.str) + st.message;
      p.com += st.words;
      p.str += st.strings;
    }
  return p;
}

// The whole report of a compile that reaches its closing lines.
std::string report_of(const script& s, const std::string& player = "pvp", const std::string& loader = "pload") {
  // Lines without statements add no progress line, so an empty script would give the loading text
  // followed at once by closing lines with 0/0.
  const progress_lines p = progress_of(s);
  return now_loading + p.text + closing(p.com, p.str, player, loader);
}

// The report of a compile that a limit ends after the script's last statement.
std::string report_ended_by(const script& s, const char* limit_message) {
  // The statement that runs into the limit still has its progress line, but there are no closing
  // lines. For 2001 "print x" statements the last progress line reads COM 4000 and STR 2000, and
  // the limit message follows on the same line.
  return now_loading + progress_of(s).text + limit_message + "\n";
}

// Each `end` costs one word and no string, so a file of n of them closes with COM equal to n. The
// file name cases use that number to tell which file was opened.
script ends(std::size_t n) { return repeated(n, {"end", {{1, 0}}}); }

// True when the text is exactly one non-empty line with its line end.
bool is_one_line(const std::string& s) {
  // The size test comes first because back() may not be called on an empty string; it also rules
  // out a lone line end. The first line feed must be the last character, so "a\nb\n" fails.
  return s.size() > 1 && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

// --- One program start's world ----------------------------------------------------------------

// A resident driver, a working directory for scenarios, and a directory of its own holding a link
// to the program, so that no settings file of the build tree is ever read.
struct sandbox {
  // The declaration order matters: members are initialised from top to bottom, and `program`,
  // `env` and `cwd` below read `bin`, `driver` and `work`. Moving one of those three objects below
  // its readers would use it before it is constructed.
  resident_segment driver;
  temp_dir work;
  temp_dir bin;
  std::string program = bin / "tav98";
  // Values are optional so that a case can replace a default by nullopt, as the charset cases do
  // with TAV98_CHARSET. The fixed Shift-JIS setting here is what lets the other tests compare raw
  // bytes under a UTF-8 locale.
  std::map<std::string, std::optional<std::string>> env{
      {"PAVO2_DIR", driver.dir()}, {"TAV98_CHARSET", "SHIFT_JIS"}, {"LC_ALL", "C.UTF-8"}};
  std::string cwd = work.path();

  // The link gives the program a path inside `bin`, which is where the settings cases put their
  // TAV98.DEF. This form of create_symlink throws on failure, so a test never goes on without its
  // program.
  sandbox() { fs::create_symlink(tav98_binary(), program); }

  // Copies `env` and `cwd` at the time of the call. A test may therefore change both after
  // building the sandbox, but only changes made before run() or start() reach that process.
  process_options options() const {
    process_options o;
    o.env = env;
    o.cwd = cwd;
    o.timeout = 10s;
    return o;
  }
  // The full path of the link becomes argv[0], directory included. Tests that need another argv[0]
  // build the vector themselves and call run_process() with options().
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> a{program};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  process_result run(const std::vector<std::string>& args) const { return run_process(argv(args), options()); }
  // Returns while the program may still be running, so that the caller can change the driver's Z
  // value under it. The caller owns the child and has to collect the result with wait().
  std::unique_ptr<child_process> start(const std::vector<std::string>& args) const {
    return std::make_unique<child_process>(argv(args), options());
  }
};

// The effective user decides, as it does for file access. Root is not held back by permission
// bits, and giving a file to another user normally needs root, so some cases run only with it and
// one only without it.
bool is_root() { return ::geteuid() == 0; }
constexpr uid_t nobody = 65534;

// A failing case is shown by its name rather than by its bytes.
template <class T>
  requires requires(const T& t) { t.name; }
// GoogleTest finds this by argument-dependent lookup when it prints a test parameter. The
// constraint limits it to types that have a `name` member, so other types keep the library's own
// printing.
void PrintTo(const T& c, std::ostream* os) {
  *os << c.name;
}

// --- The compile report -----------------------------------------------------------------------

// Every keyword once, with the words and strings each statement's shape appends.
const script every_keyword = {
    {"pload \"pcm1\"", {{2, 1}}},
    {"pvp SONG", {{2, 1}}},
    {"print \"a:b\"", {{2, 1}}},
    {"write hello ; note", {{2, 1}}},
    {"pause \"key\" \"more\"", {{2, 1}}},
    {"system \"ls -l\"", {{2, 1}}},
    {"goto scene2", {{2, 1}}},
    {"gosub scene2", {{2, 1}}},
    {"status_mode 11,1", {{3, 0}}},
    {"cls 1", {{2, 0}}},
    {"dline 3", {{2, 0}}},
    {"wait abc", {{2, 0}}},
    {"color 7", {{2, 0}}},
    {"timer 70000", {{2, 0}}},
    {"locate 10, 5", {{3, 0}}},
    {"width 1,2,3", {{4, 0}}},
    {"return", {{1, 0}}},
    {"end", {{1, 0}}},
    {"if x = 1", {{0, 0}}},
    {"label scene2", {{0, 0}}},
    {"t_check 2", {{2, 0}}},
    {"z_check 1", {{2, 0}}},
    {"t_print \"text\"", {{2, 1}}},
    {"z_print text", {{2, 1}}},
    {"t_mode 1", {{2, 0}}},
    {"z_mode 0", {{2, 0}}},
    {"m_stop", {{1, 0}}},
    {"m_start", {{1, 0}}},
    {"m_fin", {{1, 0}}},
    {"m_fout now please", {{1, 0}}},
    {"$pload x", {{2, 1}}},
    {"$pvp x", {{2, 1}}},
    {"z_gosub 5,sub", {{3, 1}}},
    {"z_goto 3,\"scene2\"", {{3, 1}}},
    {"t_set 0", {{2, 0}}},
    {"z_set 4", {{2, 0}}},
    {"status_locate 0,20", {{3, 0}}},
    {"$play x", {{2, 1}}},
    {"$mag x", {{2, 1}}},
    {"label", {{0, 0}}},
    {"PRINT \"upper\"", {{2, 1}}},
    {"  Status_Mode\t1 , 2  ", {{3, 0}}},
    {konnichiwa, {{2, 1}}},
    {"Hello world", {{2, 1}}},
    {"; a comment : print \"x\"", {}},
    {"", {}},
    {" \t ", {}},
    {"print \"a\" : cls 1", {{2, 1}, {2, 0}}},
    {"cls 1::cls 2", {{2, 0}, {2, 0}}},
    {"#easy_off", {{0, 0, std::string(easy_off_notice) + "\n"}}},
    {"end", {{1, 0}}},
};

// The exit code is 1 although no statement fails, because -D alone leads to it. In the table the
// plain text lines have to stand before `#easy_off`: after it they would be reported as invalid
// statements, as the `easy_off` error case shows. Keywords such as `if` and `label` cost nothing
// but still get a progress line.
TEST(FrameReport, CompileOnlyReportsEveryStatementAndEndsWithOne) {
  sandbox sb;
  sb.work.write("demo.tav", file_of(every_keyword));
  const auto r = sb.run({"-D", "demo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report_of(every_keyword));
  EXPECT_EQ(r.err, "");
}

// The string literal is split after the Ctrl-Z escape because the "e" of "end" is a hex digit and
// would otherwise be read as part of the escape.
TEST(FrameReport, CrLfAndCtrlZAreTextMode) {
  sandbox sb;
  // Carriage returns vanish; Ctrl-Z ends the file, so the last statement is never read.
  sb.work.write("demo.tav", "cls 1\r\nprint \"a\"\r\n\x1a" "end\r\n");
  const auto r = sb.run({"-D", "demo"});
  EXPECT_EQ(r.exit_code, 1);
  // The totals close at 4 words and 1 string. If the `end` behind Ctrl-Z were read, there would be
  // a third progress line and a total of 5; a carriage return left in the text could also change
  // what is read as an argument.
  EXPECT_EQ(r.out, report_of({{"cls 1", {{2, 0}}}, {"print \"a\"", {{2, 1}}}}));
}

TEST(FrameReport, CleanCompilePausesThenRuns) {
  sandbox sb;
  const script s = {{"cls 1", {{2, 0}}}, {"print \"a\"", {{2, 1}}}, {"end", {{1, 0}}}};
  sb.work.write("demo.tav", file_of(s));
  // The clock is read before the process starts, so the measured time includes its start-up. A
  // steady clock is needed because a change of the system time would distort the difference.
  const auto started = std::chrono::steady_clock::now();
  const auto r = sb.run({"demo"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string report = report_of(s);
  // The run's own text goes to the screen, not to standard output; `end` ends with 0.
  EXPECT_EQ(r.out, report);
  EXPECT_EQ(r.exit_code, 0);
  // Only a lower bound is checked, 50 ms under the full second, so a slow machine cannot make this
  // fail while a missing pause does.
  EXPECT_GE(elapsed, 950ms);  // the one-second pause after a clean compile
}

// --- Compile errors ---------------------------------------------------------------------------

struct error_case {
  // Meant for the generated test name, so it has to be unique within its suite and keep to
  // letters, digits and underscores, which is what GoogleTest accepts.
  const char* name;
  script lines;
};

class FrameCompileErrors : public ::testing::TestWithParam<error_case> {};

// Without -D: the error alone stops the program, after the closing lines.
TEST_P(FrameCompileErrors, ReportedThenEndWithOne) {
  sandbox sb;
  sb.work.write("demo.tav", file_of(GetParam().lines));
  // Run without -D on purpose: with -D the exit code is 1 even for a clean scenario, so it would
  // show nothing about the error.
  const auto r = sb.run({"demo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report_of(GetParam().lines));
}

INSTANTIATE_TEST_SUITE_P(
    Frame, FrameCompileErrors,
    ::testing::Values(
        error_case{"string_missing", {{"print", {{0, 0, error_line(1, "print", missing_argument)}}}, {"end", {{1, 0}}}}},
        error_case{"empty_quotes", {{"cls 1", {{2, 0}}}, {"print \"\"", {{0, 0, error_line(2, "print \"\"", missing_argument)}}}}},
        error_case{"number_missing", {{"wait", {{0, 0, error_line(1, "wait", missing_argument)}}}}},
        error_case{"numbers_without_comma", {{"locate 10 5", {{0, 0, error_line(1, "locate 10 5", missing_argument)}}}}},
        error_case{"third_number_missing", {{"width 1,2", {{0, 0, error_line(1, "width 1,2", missing_argument)}}}}},
        error_case{"label_name_missing", {{"z_goto 3,", {{0, 0, error_line(1, "z_goto 3,", missing_argument)}}}}},
        // The statement before a colon keeps its trailing blank and the line count read so far.
        error_case{"before_colon",
                   {{"cls 1", {{2, 0}}},
                    {"print :cls 2", {{0, 0, error_line(1, "print ", missing_argument)}, {2, 0}}}}},
        error_case{"quoted_blanks_kept",
                   {{"  z_goto   \"a  b\"", {{0, 0, error_line(1, "z_goto \"a  b\"", missing_argument)}}}}},
        error_case{"easy_off",
                   {{"Hello world", {{2, 1}}},
                    {"#easy_off", {{0, 0, std::string(easy_off_notice) + "\n"}}},
                    {"Hello world", {{0, 0, error_line(3, "Hello world", invalid_statement)}}},
                    {konnichiwa, {{0, 0, error_line(4, konnichiwa, invalid_statement)}}},
                    {"end", {{1, 0}}}}},
        // The statement is text, never a format; a long one is quoted whole.
        error_case{"percent_signs_are_text",
                   {{"#easy_off", {{0, 0, std::string(easy_off_notice) + "\n"}}},
                    {"50% %s%n", {{0, 0, error_line(2, "50% %s%n", invalid_statement)}}}}},
        error_case{"long_statement_quoted_whole",
                   {{"#easy_off", {{0, 0, std::string(easy_off_notice) + "\n"}}},
                    {std::string(900, 'w'), {{0, 0, error_line(2, std::string(900, 'w'), invalid_statement)}}}}},
        error_case{"errors_do_not_stop_the_compile",
                   {{"print", {{0, 0, error_line(1, "print", missing_argument)}}},
                    {"cls 1", {{2, 0}}},
                    {"color", {{0, 0, error_line(3, "color", missing_argument)}}},
                    {"print \"a\"", {{2, 1}}}}}),
    case_name());

// --- The limits of the compiled form ----------------------------------------------------------

struct limit_case {
  const char* name;
  script lines;
  // When set, the report has to stop at this message, so the script's last statement must be the
  // one that meets the limit.
  const char* ended_by;  // nullptr: accepted, the closing lines follow
};

class FrameLimits : public ::testing::TestWithParam<limit_case> {};

// Uses -D so that an accepted script is only compiled, never played. The exit code is therefore 1
// on both sides of a limit, and only the output tells the two apart.
TEST_P(FrameLimits, AtAndPastTheLimit) {
  const limit_case& c = GetParam();
  sandbox sb;
  sb.work.write("limits.tav", file_of(c.lines));
  const auto r = sb.run({"-D", "limits"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string expected = c.ended_by ? report_ended_by(c.lines, c.ended_by) : report_of(c.lines);
  // Compared as a whole, but a mismatch is shown by its tail, not by thousands of lines.
  if (r.out != expected) {
    // The size is compared before subtracting because it is unsigned: a text of 150 bytes is shown
    // from 0, one of 5000 bytes from 4800. Without the test, a short text would give a huge offset
    // and substr() would throw.
    const auto tail = [](const std::string& s) { return s.substr(s.size() > 200 ? s.size() - 200 : 0); };
    ADD_FAILURE() << "output differs (" << r.out.size() << " bytes, expected " << expected.size()
                  << ")\n  tail: " << ::testing::PrintToString(tail(r.out))
                  << "\n  expected tail: " << ::testing::PrintToString(tail(expected));
  }
}

// Two words and one string each, so 2000 copies reach the string limit at 4000 words, still below
// the limit of 5000 words. That keeps the two limits apart.
const script_line print_x = {"print x", {{2, 1}}};
// Four words and no string, so 1250 copies make exactly 5000 words without touching the string
// count.
const script_line width_4 = {"width 1,2,3", {{4, 0}}};
// Costs neither words nor strings, so only the label limit can end such a script. The copies all
// share one name, which means the cases also expect a repeated label to be counted each time.
const script_line label_l = {"label L", {{0, 0}}};

// The exact limit is accepted and one more is not: 1250 * 4 = 5000 words pass, a further `end`
// fails. `strings_tested_before_code_words` fills both at once, 2000 * 2 + 250 * 4 = 5000 words
// and 2000 strings, so the last `print x` would pass both limits and the string message has to
// win. A text line may become string 2001, but the `end` after it is then refused at 4002 words
// and 2001 strings.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameLimits,
    ::testing::Values(
        limit_case{"strings_2000", repeated(2000, print_x), nullptr},
        limit_case{"strings_2001", repeated(2001, print_x), too_many_strings},
        // A text line adds its string after the tests, so it is counted with the next statement.
        limit_case{"text_line_is_string_2001", repeated(2000, print_x) + script{{"Hello", {{2, 1}}}}, nullptr},
        limit_case{"text_line_counted_with_next",
                   repeated(2000, print_x) + script{{"Hello", {{2, 1}}}, {"end", {{1, 0}}}}, too_many_strings},
        limit_case{"code_words_5000", repeated(1250, width_4), nullptr},
        limit_case{"code_words_5001", repeated(1250, width_4) + ends(1), too_many_code_words},
        limit_case{"strings_tested_before_code_words",
                   repeated(2000, print_x) + repeated(250, width_4) + script{print_x}, too_many_strings},
        limit_case{"labels_100", repeated(100, label_l), nullptr},
        limit_case{"labels_101", repeated(101, label_l), too_many_labels}),
    case_name());

// --- Scenario files ---------------------------------------------------------------------------

struct not_found_case {
  const char* name;
  // Runs after "demo.tav" has been written, and gets only the working directory because these
  // cases change nothing else.
  std::function<void(const temp_dir&)> setup;
  std::vector<std::string> args;
};

class FrameFileNotFound : public ::testing::TestWithParam<not_found_case> {};

TEST_P(FrameFileNotFound, SaysSoAfterTheLoadingLine) {
  sandbox sb;
  // A valid scenario is always present, so `dot_means_no_extension` can show that "demo.txt" is
  // neither extended nor replaced by "demo.tav".
  sb.work.write("demo.tav", "end\n");
  GetParam().setup(sb.work);
  const auto r = sb.run(GetParam().args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, now_loading + file_not_found);
}

// The name of 4095 bytes still gets the loading line and counts as a missing file; one byte more
// is handled differently, see FrameFileNameLength. The device case links to /dev/zero, which never
// reaches an end, so a program that read it would not come back with this report.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameFileNotFound,
    ::testing::Values(
        not_found_case{"missing", [](const temp_dir&) {}, {"-D", "nothing"}},
        not_found_case{"dot_means_no_extension", [](const temp_dir&) {}, {"-D", "demo.txt"}},
        not_found_case{"directory", [](const temp_dir& w) { fs::create_directory(w / "scn.tav"); }, {"-D", "scn"}},
        not_found_case{"name_of_4095_bytes", [](const temp_dir&) {}, {"-D", std::string(4095, 'a')}},
        not_found_case{"missing_without_compile_only", [](const temp_dir&) {}, {"nothing"}},
        // Neither waits for what a FIFO or a device may send.
        not_found_case{"fifo", [](const temp_dir& w) { ::mkfifo((w / "scn.tav").c_str(), 0600); }, {"-D", "scn"}},
        not_found_case{"device", [](const temp_dir& w) { fs::create_symlink("/dev/zero", w / "scn.tav"); }, {"scn"}}),
    case_name());

TEST(FrameFileNotFoundAsUser, UnreadableFile) {
  // The mode of 0 set below does not stop root from opening the file, so the expected message
  // would not appear.
  if (is_root()) GTEST_SKIP() << "root reads every file";
  sandbox sb;
  ::chmod(sb.work.write("locked.tav", "end\n").c_str(), 0);
  const auto r = sb.run({"-D", "locked"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, now_loading + file_not_found);
}

// Each file holds its own number of `end` statements, so the report tells which one was opened.
struct name_case {
  const char* name;
  std::vector<std::string> args;  // "{work}" stands for the working directory
  int opened;                     // the number of the file expected
  // Relative to the working directory, and empty for the working directory itself. The case with
  // "..\\scn" starts in "examples" so that the parent directory holds the file.
  std::string cwd = "";           // below the working directory
};

class FrameFileNames : public ::testing::TestWithParam<name_case> {};

TEST_P(FrameFileNames, OpenTheFileNamed) {
  sandbox sb;
  // The numbers differ, so opening the wrong file changes the COM total and the count of progress
  // lines. No two paths are equal when case is ignored, which keeps the result of the
  // case-insensitive lookups definite. "scn" has no extension and can only be reached by a name
  // that gets none.
  const std::vector<std::pair<std::string, int>> files = {
      {"demo.tav", 1},   {"examples/demo.tav", 2}, {"examples/Sub/Deep.TAV", 3},
      {"scene.txt", 4},  {"second.tav", 5},        {"scn", 6},
      {"\x95\\.tav", 7},  // 955Ch: a double-byte character whose second byte is 5Ch
  };
  for (const auto& [path, n] : files) sb.work.write(path, file_of(ends(static_cast<std::size_t>(n))));
  std::vector<std::string> args = GetParam().args;
  // Arguments are changed in the copy made above, since the parameter itself is const. The working
  // directory is not known until the sandbox exists, so the table can only hold the marker, whose
  // six characters are replaced here.
  for (auto& a : args)
    if (const auto at = a.find("{work}"); at != std::string::npos) a.replace(at, 6, sb.work.path());
  sb.cwd = sb.work / GetParam().cwd;
  const auto r = sb.run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report_of(ends(static_cast<std::size_t>(GetParam().opened))));
}

// In `dot_in_parent_component` the dots of ".." already suppress the extension, so file 6 is
// opened rather than a "scn.tav". In `double_byte_5c_is_no_separator` the extension is added
// behind the two bytes 95h 5Ch, giving file 7. A leading slash marks an option in "/D", yet an
// absolute path has to be taken as a name.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameFileNames,
    ::testing::Values(
        name_case{"extension_added", {"-D", "demo"}, 1},
        name_case{"upper_case_name", {"-D", "DEMO"}, 1},
        name_case{"backslash_and_case", {"-D", "Examples\\demo"}, 2},
        name_case{"both_separators", {"-D", "EXAMPLES\\sub/deep"}, 3},
        name_case{"dot_gets_no_extension", {"-D", "scene.txt"}, 4},
        name_case{"dot_in_parent_component", {"-D", "..\\scn"}, 6, "examples"},
        name_case{"double_byte_5c_is_no_separator", {"-D", "\x95\\"}, 7},
        name_case{"absolute_path_is_a_name", {"-D", "{work}/examples/demo.tav"}, 2},
        name_case{"last_name_wins", {"-D", "demo", "second"}, 5},
        name_case{"option_after_name", {"second", "-d"}, 5},
        name_case{"letters_after_option_ignored", {"-Dxyz", "demo"}, 1},
        name_case{"slash_option", {"/D", "demo"}, 1},
        name_case{"unknown_options_ignored", {"-", "/", "-Q", "-S", "-D", "demo"}, 1}),
    case_name());

// One byte more than the `name_of_4095_bytes` case. The wording of the line is left open, but it
// must come instead of the loading text, not after it.
TEST(FrameFileNameLength, OverlongNameGetsOneLine) {
  sandbox sb;
  const auto r = sb.run({"-D", std::string(4096, 'a')});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(is_one_line(r.out)) << r.out;
  EXPECT_EQ(r.out.find("Now loading"), std::string::npos);
}

// --- Usage ------------------------------------------------------------------------------------

class FrameUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FrameUsage, TenLinesAndZero) {
  sandbox sb;
  const auto r = sb.run(GetParam());
  EXPECT_EQ(r.exit_code, 0);
  // Fatal, like the size check that follows: the later lines subtract both lengths from the
  // output's size, and with a shorter output the unsigned result would wrap round.
  ASSERT_EQ(r.out.substr(0, usage_title.size()), usage_title);
  ASSERT_GE(r.out.size(), usage_title.size() + usage_body.size());
  EXPECT_EQ(r.out.substr(r.out.size() - usage_body.size()), usage_body);
  // Between them, the credit line: one line of text followed by an empty line.
  const std::string credit =
      r.out.substr(usage_title.size(), r.out.size() - usage_title.size() - usage_body.size());
  // At least three characters are needed for one character of text and two line ends. The first
  // line feed must then be the last but one: in "abc\n\n", of size 5, it is at 3. Any line feed
  // earlier would mean a second line of text.
  ASSERT_GT(credit.size(), 2u);
  EXPECT_EQ(credit.find('\n'), credit.size() - 2) << credit;
  EXPECT_EQ(credit.back(), '\n') << credit;
}

// An empty command line asks for the usage too. The last case shows that -H is still honoured
// behind -D and an unknown option, and that the file named after it is not compiled.
INSTANTIATE_TEST_SUITE_P(Frame, FrameUsage,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-H"}, std::vector<std::string>{"/?"},
                                           std::vector<std::string>{"-?"}, std::vector<std::string>{"/H"},
                                           std::vector<std::string>{"-help"},
                                           std::vector<std::string>{"-D", "-Q", "-H", "demo"}));

// --- The driver -------------------------------------------------------------------------------

struct absent_case {
  const char* name;
  // Gets the whole sandbox, since a case may redirect PAVO2_DIR or change the resident segment
  // itself.
  std::function<void(sandbox&)> setup;
};

class FrameDriverAbsent : public ::testing::TestWithParam<absent_case> {};

// The driver is looked for before any option: every command line gets only the one line.
TEST_P(FrameDriverAbsent, NotFoundBeforeAnything) {
  sandbox sb;
  sb.work.write("demo.tav", "end\n");
  GetParam().setup(sb);
  // With a driver present these would all differ: usage with 0 for the first two, the Z value as
  // exit code for -E, a wait for -Z0 and a compile report for -D. All of them run against the same
  // prepared sandbox.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-H"}, {}, {"-E"}, {"-Z0"}, {"-D", "demo"}}) {
    const auto r = sb.run(args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, not_found) << ::testing::PrintToString(args);
  }
}

// The first two cases point to a place without a segment; the last two keep the directory and
// spoil the segment in it, by making it stale or by storing 0 over its signature.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameDriverAbsent,
    ::testing::Values(
        absent_case{"no_directory", [](sandbox& sb) { sb.env["PAVO2_DIR"] = sb.work / "none"; }},
        absent_case{"no_segment",
                    [](sandbox& sb) {
                      // The mode is set to 0700 right after creation because the default mode
                      // depends on the umask, and a directory open to others is refused for that
                      // reason, which is the subject of FrameDriverRefused and not of this case.
                      fs::create_directory(sb.work / "empty");
                      ::chmod((sb.work / "empty").c_str(), 0700);
                      sb.env["PAVO2_DIR"] = sb.work / "empty";
                    }},
        absent_case{"stale_segment", [](sandbox& sb) { sb.driver.go_stale(); }},
        absent_case{"signature_cleared", [](sandbox& sb) { sb.driver.view().store(pavo2::signature_offset, 0); }}),
    case_name());

struct refused_case {
  const char* name;
  // Set for the cases that change an owner; they are skipped for other users, who cannot do that.
  bool needs_root;
  std::function<void(sandbox&)> setup;
};

class FrameDriverRefused : public ::testing::TestWithParam<refused_case> {};

TEST_P(FrameDriverRefused, NotFoundWithOneLineOnStandardError) {
  if (GetParam().needs_root && !is_root()) GTEST_SKIP() << "needs root to give a file away";
  sandbox sb;
  GetParam().setup(sb);
  // Read after the setup, which may have replaced the path. The value can be dereferenced because
  // the sandbox sets it and the setups only put other paths in its place.
  const std::string dir = *sb.env["PAVO2_DIR"];
  const auto r = sb.run({"-H"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, not_found);
  // Standard output is the same as for an absent driver; the line on standard error is what marks
  // a driver that was found but refused.
  EXPECT_TRUE(is_one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find(dir), std::string::npos) << r.err;  // names what it refused
}

// Each case spoils one property of an otherwise usable driver. The symbolic link leads to the real
// directory, so the link alone is the ground for refusal, and 0750 shows that access for the group
// is already too much.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameDriverRefused,
    ::testing::Values(
        refused_case{"symbolic_link", false,
                     [](sandbox& sb) {
                       fs::create_directory_symlink(sb.driver.dir(), sb.work / "link");
                       sb.env["PAVO2_DIR"] = sb.work / "link";
                     }},
        refused_case{"directory_0755", false, [](sandbox& sb) { ::chmod(sb.driver.dir().c_str(), 0755); }},
        refused_case{"directory_0750", false, [](sandbox& sb) { ::chmod(sb.driver.dir().c_str(), 0750); }},
        refused_case{"not_a_directory", false,
                     [](sandbox& sb) { sb.env["PAVO2_DIR"] = sb.work.write("plain", "x"); }},
        refused_case{"segment_0644", false,
                     [](sandbox& sb) { ::chmod((sb.driver.dir() + "/segment").c_str(), 0644); }},
        refused_case{"directory_of_another_user", true,
                     [](sandbox& sb) { ASSERT_EQ(::chown(sb.driver.dir().c_str(), nobody, nobody), 0); }},
        refused_case{"segment_of_another_user", true,
                     [](sandbox& sb) {
                       // A fatal assertion in a lambda leaves only the lambda. If the change of
                       // owner fails, the failure is recorded but the test body still goes on to
                       // run the program.
                       ASSERT_EQ(::chown((sb.driver.dir() + "/segment").c_str(), nobody, nobody), 0);
                     }}),
    case_name());

// --- -E and -Z --------------------------------------------------------------------------------

TEST(FrameExitZ, ExitCodeIsTheZValue) {
  sandbox sb;
  sb.work.write("demo.tav", "end\n");
  // Covers both ends of the byte and a value between them. The segment is changed between runs of
  // the same sandbox, so every start has to read the current value.
  for (const int z : {0, 7, 255}) {
    sb.driver.set_z(static_cast<std::uint8_t>(z));
    // -E has to win wherever it stands: before -H, or behind an unknown option and a complete -D
    // command line. Output must stay empty, so neither the usage nor a compile report may come
    // first.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-E"}, {"-e"}, {"-E", "-H"}, {"-Q", "-D", "demo", "-Exyz", "-H"}}) {
      const auto r = sb.run(args);
      EXPECT_EQ(r.exit_code, z) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    }
  }
}

struct wait_case {
  const char* name;
  std::string list;    // after -Z
  // Besides missing from the list, it can rule out a wrong reading: 255 for the list "300" shows
  // that the number is not capped at 255.
  std::uint8_t other;  // a Z value that must not end the wait
  std::uint8_t value;  // the Z value that ends it, and the exit code
};

class FrameWaitZ : public ::testing::TestWithParam<wait_case> {};

TEST_P(FrameWaitZ, EndsWhenTheZValueIsListed) {
  const wait_case& c = GetParam();
  sandbox sb;
  // Set before the program starts, so that the first value it sees is one it must not accept.
  sb.driver.set_z(c.other);
  const auto child = sb.start({"-Z" + c.list, "-H"});
  // Gives the program time to start and look at the unlisted value. Without the pause the check
  // below would run before an early end could show.
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(child->has_ended()) << "ended while the Z value was " << int{c.other};
  sb.driver.set_z(c.value);
  // The child sees the new value through the shared segment. The -H behind the list must have no
  // effect, which is why the output is expected to be empty.
  const auto r = child->wait(5s);
  EXPECT_EQ(r.exit_code, c.value);
  EXPECT_EQ(r.out, "");
}

// Numbers are cut to their low byte: 300 = 256 + 44 gives 44, and -1 gives 255. An item without
// digits counts as 0, empty items between commas are passed over, and a leading blank or plus sign
// is allowed.
INSTANTIATE_TEST_SUITE_P(Frame, FrameWaitZ,
                         ::testing::Values(wait_case{"second_of_two", "3,5", 4, 5},
                                           wait_case{"first_of_two", "3,5", 0, 3},
                                           wait_case{"low_byte_of_300", "300", 255, 44},
                                           wait_case{"minus_one", "-1", 0, 255},
                                           wait_case{"no_digits", "x", 1, 0},
                                           wait_case{"empty_items", ",,1,,2,", 3, 2},
                                           wait_case{"blank_and_sign", " +9", 8, 9}),
                         case_name());

TEST(FrameWaitZAtOnce, ValueAlreadyReached) {
  sandbox sb;
  sb.driver.set_z(2);
  auto r = sb.run({"-Z1,2"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // A list text of 79 characters is still read whole.
  sb.driver.set_z(7);
  // 78 commas and one digit make the 79 characters. With one comma more the list has 80 and is
  // refused, as the last FrameWaitZBadList case expects.
  r = sb.run({"-Z" + std::string(78, ',') + "7"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "");
}

class FrameWaitZBadList : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FrameWaitZBadList, OneLineAndOne) {
  sandbox sb;
  sb.driver.set_z(7);  // a list that were read anyway would end at once with 7 or 0
  const auto r = sb.run(GetParam());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(is_one_line(r.out)) << r.out;
}

// A list has to contain at least one item that is not empty, and it has to be attached to the
// option: in "-z" followed by "3,7" the second argument is not taken as the list, although 7 is
// the current Z value.
INSTANTIATE_TEST_SUITE_P(Frame, FrameWaitZBadList,
                         ::testing::Values(std::vector<std::string>{"-Z"}, std::vector<std::string>{"-Z,,,"},
                                           std::vector<std::string>{"-z", "3,7"},
                                           std::vector<std::string>{"-Z" + std::string(79, ',') + "7"}));

// --- The settings file beside the program -----------------------------------------------------

struct settings_case {
  const char* name;
  // The key is a path and may name a subdirectory, which the double-byte case uses to lay out a
  // second, wrong settings file.
  std::map<std::string, std::string> files;  // below the program's directory
  std::string program_name;                  // the link to the program, below the same directory
  std::string player, loader;
};

class FrameSettings : public ::testing::TestWithParam<settings_case> {};

TEST_P(FrameSettings, NamesInTheReport) {
  const settings_case& c = GetParam();
  sandbox sb;
  sb.work.write("demo.tav", "end\n");
  for (const auto& [path, text] : c.files) sb.bin.write(path, text);
  // Built by hand because argv[0] varies here; the environment and the working directory still
  // come from the sandbox.
  std::vector<std::string> argv = {sb.bin / c.program_name, "-D", "demo"};
  // The sandbox has already made the link "tav98", and creating it again would throw.
  if (c.program_name != "tav98") fs::create_symlink(tav98_binary(), argv[0]);
  const auto r = run_process(argv, sb.options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report_of(ends(1), c.player, c.loader));
}

// Keys are found inside the lowered first word, so "UpLoad" sets the loader and "pvppload A B C"
// sets both, the player to A and the loader to B. A semicolon or colon ends the text, which leaves
// "a" of "a:\\bin\\x.exe". A later line replaces an earlier one, but a last line without a line
// feed is not used, so "pvp one" stands there.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameSettings,
    ::testing::Values(
        settings_case{"no_file", {}, "tav98", "pvp", "pload"},
        settings_case{"names_from_file", {{"TAV98.DEF", "pvp myplayer\npload MyLoader.exe\n"}}, "tav98", "myplayer",
                      "MyLoader.exe"},
        settings_case{"file_name_in_any_case", {{"tav98.def", "pvp lower\n"}}, "tav98", "lower", "pload"},
        settings_case{"keys_lowered_values_kept", {{"TAV98.DEF", "PVP My.Player\r\nUpLoad LOADER\r\n"}}, "tav98",
                      "My.Player", "LOADER"},
        settings_case{"two_words_in_one_key", {{"TAV98.DEF", "pvppload A B C\n"}}, "tav98", "A", "B"},
        settings_case{"comments_colons_and_later_lines",
                      {{"TAV98.DEF", "; pvp no\npvp one\npvp two ; note\npload a:\\bin\\x.exe\n"}}, "tav98", "two",
                      "a"},
        settings_case{"last_line_without_line_feed", {{"TAV98.DEF", "pvp one\npvp two"}}, "tav98", "one", "pload"},
        settings_case{"program_under_another_name", {{"TAV98.DEF", "pvp mine\n"}}, "player", "mine", "pload"},
        // 955Ch is one double-byte character; its second byte is no directory separator.
        settings_case{"double_byte_5c_in_program_name",
                      {{"TAV98.DEF", "pvp right\n"}, {"\x95/TAV98.DEF", "pvp wrong\n"}}, "\x95\\tav98", "right",
                      "pload"}),
    case_name());

// A settings "file" that is no regular file is no settings file; a FIFO is not waited on.
TEST(FrameSettingsNotAFile, DefaultsStay) {
  for (const char* kind : {"fifo", "directory", "device"}) {
    // A new sandbox per kind, because each kind needs the name TAV98.DEF to be free in the
    // program's directory.
    sandbox sb;
    sb.work.write("demo.tav", "end\n");
    const std::string def = sb.bin / "TAV98.DEF";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(def.c_str(), 0600), 0);
    } else if (std::string(kind) == "directory") {
      fs::create_directory(def);
    } else {
      fs::create_symlink("/dev/zero", def);
    }
    const auto r = sb.run({"-D", "demo"});
    EXPECT_EQ(r.exit_code, 1) << kind;
    EXPECT_EQ(r.out, report_of(ends(1))) << kind;
  }
}

// Without a directory in argv[0], the file is looked for beside the executable, not in the
// working directory.
TEST(FrameSettingsBesideExecutable, NotTheWorkingDirectory) {
  // The links lead to the real executable in this directory, so a settings file there could change
  // the names in the report. The size check together with the nine-character comparison matches
  // the whole name in any case, and the test is then skipped.
  const fs::path build_dir = fs::path(tav98_binary()).parent_path();
  for (const auto& e : fs::directory_iterator(build_dir))
    if (e.path().filename().string().size() == 9 && ::strncasecmp(e.path().filename().c_str(), "tav98.def", 9) == 0)
      GTEST_SKIP() << "the build directory holds a settings file";
  sandbox sb;
  sb.work.write("demo.tav", "end\n");
  sb.work.write("TAV98.DEF", "pvp from_cwd\n");
  fs::create_symlink(tav98_binary(), sb.work / "tav98");
  // The bare "tav98" carries no directory. The settings file in the working directory would put
  // "from_cwd" in the report, so the default names show that it was not read.
  const auto r = run_process({"tav98", "-D", "demo"}, sb.options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, report_of(ends(1)));
}

// --- Scenarios in UTF-8, and the shell's charset -----------------------------------------------

// The same scenario and settings file written in UTF-8 (with CR LF) give the report of the
// Shift-JIS ones.
TEST(FrameUtf8Scenario, ReportOfTheShiftJisScenario) {
  const std::string utf8 = "; はじまり\r\nprint \"こんにちは\"\r\n#easy_off\r\nこんにちは\r\nprint\r\nend\r\n";
  const std::string settings = "pvp プレーヤー\n";
  std::string reports[2];
  // Index 0 is the Shift-JIS run and index 1 the UTF-8 run. Scenario and settings file change
  // together, and standard output is Shift-JIS both times.
  for (int charset = 0; charset < 2; ++charset) {
    sandbox sb;
    sb.work.write("demo.tav", charset == 0 ? cp932(utf8) : utf8);
    sb.bin.write("TAV98.DEF", charset == 0 ? cp932(settings) : settings);
    const auto r = sb.run({"demo"});
    EXPECT_EQ(r.exit_code, 1);
    reports[charset] = r.out;
  }
  EXPECT_EQ(reports[1], reports[0]);
  // Equal reports alone could both be wrong, so the Shift-JIS one is also searched for the quoted
  // statement and for the player name from the settings file.
  EXPECT_NE(reports[0].find(error_line(4, konnichiwa, invalid_statement)), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(cp932("PAVO2-Player … プレーヤー\n")), std::string::npos) << reports[0];
}

// The shell gets the command line in the locale's charset, whatever the output's: a file that the
// scenario's command creates has its name in EUC-JP.
TEST(FrameShellCharset, CommandLineInTheLocalesCharset) {
  const test_locale& loc = japanese_locale("EUC-JP");
  // A locale that cannot be provided makes the test fail with the reason instead of skipping it.
  ASSERT_FALSE(loc.locpath.empty()) << loc.problem;
  sandbox sb;
  // Only the locale is changed; TAV98_CHARSET stays at SHIFT_JIS. Scenario and output thus use one
  // charset and the shell command another.
  sb.env["LC_ALL"] = loc.name;
  sb.env["LOCPATH"] = loc.locpath;
  sb.work.write("demo.tav", cp932("system \"touch 日本語.txt\"\nend\n"));
  const auto r = sb.run({"demo"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // These are the EUC-JP bytes of the name. Had the command been passed on in Shift-JIS or UTF-8,
  // the file would exist under other bytes and not be found here.
  EXPECT_TRUE(fs::exists(sb.work / "\xC6\xFC\xCB\xDC\xB8\xEC.txt"));
}

// --- The charset of standard output ------------------------------------------------------------

class FrameUtf8 : public ::testing::TestWithParam<std::map<std::string, std::optional<std::string>>> {};

TEST_P(FrameUtf8, ReportAndUsageConverted) {
  sandbox sb;
  for (const auto& [k, v] : GetParam()) sb.env[k] = v;
  sb.work.write("demo.tav", std::string(konnichiwa) + "\n#easy_off\n" + konnichiwa + "\nprint\n");
  const char* const ell = "\xE2\x80\xA6";
  const std::string expected =
      std::string("\nNow loading TAV SCENARIO and compiling ") + ell + "\n\n" + progress(0, 0, ell) +
      progress(2, 1, ell) +
      // "無効命令の「t_print」への変換を中止します。"
      "\xE7\x84\xA1\xE5\x8A\xB9\xE5\x91\xBD\xE4\xBB\xA4\xE3\x81\xAE\xE3\x80\x8Ct_print\xE3\x80\x8D\xE3\x81\xB8\xE3"
      "\x81\xAE\xE5\xA4\x89\xE6\x8F\x9B\xE3\x82\x92\xE4\xB8\xAD\xE6\xAD\xA2\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x99\xE3"
      "\x80\x82\n" +
      progress(2, 1, ell) +
      // "Error in 3 [こんにちは]無効命令"
      "Error in 3 [\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF]"
      "\xE7\x84\xA1\xE5\x8A\xB9\xE5\x91\xBD\xE4\xBB\xA4\n" +
      progress(2, 1, ell) +
      // "Error in 4 [print]引数なし"
      "Error in 4 [print]\xE5\xBC\x95\xE6\x95\xB0\xE3\x81\xAA\xE3\x81\x97\n" + closing(2, 1, "pvp", "pload", ell);
  const auto r = sb.run({"demo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, expected);

  // The usage goes through the same conversion as the report. Only its title and the -Z line are
  // checked, as they hold the characters outside ASCII that are known here.
  const auto u = sb.run({"-H"});
  EXPECT_EQ(u.exit_code, 0);
  // "【　ＴＡＶ　】" and the half-width middle dots
  EXPECT_EQ(u.out.rfind("\n\xE3\x80\x90\xE3\x80\x80\xEF\xBC\xB4\xEF\xBC\xA1\xEF\xBC\xB6\xE3\x80\x80\xE3\x80\x91 SCENARIO", 0),
            0u)
      << u.out;
  EXPECT_NE(u.out.find("  -Z n1,n2,\xEF\xBD\xA5\xEF\xBD\xA5\xEF\xBD\xA5  WAIT Z SYNC SIGNAL\n"), std::string::npos) << u.out;
}

// Without TAV98_CHARSET the locale decides, and the plain C and POSIX locales are expected to give
// UTF-8 as well. The first case leaves LC_ALL as the sandbox sets it.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameUtf8,
    ::testing::Values(std::map<std::string, std::optional<std::string>>{{"TAV98_CHARSET", "UTF-8"}},
                      std::map<std::string, std::optional<std::string>>{{"TAV98_CHARSET", std::nullopt},
                                                                        {"LC_ALL", "C.UTF-8"}},
                      std::map<std::string, std::optional<std::string>>{{"TAV98_CHARSET", std::nullopt},
                                                                        {"LC_ALL", "C"}},
                      std::map<std::string, std::optional<std::string>>{{"TAV98_CHARSET", std::nullopt},
                                                                        {"LC_ALL", "POSIX"}}));

}  // namespace
}  // namespace tav::testing
