// compile_bench: how fast the statement compiler turns scenarios into code and how much memory it
// holds meanwhile.
//
//   1. a scenario at the limits (5000 code words, 2000 strings, 100 labels), generated in memory
//   2. 10 MB of comment lines and over-long lines, which the reader drops piece by piece
//   3. the heap held during one compile of each, and the process's peak RSS
//   4. both scenarios written in UTF-8: what telling the charset and converting cost
//   5. the real program, `tav98 -D FILE` against a resident pavo2, on both scenarios (and the
//      long one in UTF-8)
//
// Both scenarios are also compiled at 1/4 and 1/2 of their size, so that time growing faster than
// the input shows.
//
//   compile_bench [--quick] [--no-program] [--print-scenario limits|long]
#include "bench_support.hpp"
#include "compiler/compiler.hpp"
#include "compiler/texts.hpp"
#include "platform/exit.hpp"
#include "platform/sjis.hpp"
#include "platform/text_output.hpp"
#include "support/fakes.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <new>
#include <optional>
#include <random>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

// --- Heap accounting -------------------------------------------------------------------------
// Every global operator new and delete goes through here, so the bytes held at any moment (as
// malloc's usable size of each block) and their high-water mark are known.

namespace {

struct heap_counter {
  std::size_t now = 0;
  std::size_t peak = 0;
  std::size_t allocations = 0;
};
heap_counter heap;

void* counted(void* p) {
  if (p != nullptr) {
    heap.now += malloc_usable_size(p);
    heap.peak = std::max(heap.peak, heap.now);
    ++heap.allocations;
  }
  return p;
}

void* allocate(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }

void* allocate_aligned(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  const auto alignment = std::max(static_cast<std::size_t>(a), sizeof(void*));
  if (::posix_memalign(&p, alignment, n == 0 ? 1 : n) != 0) return nullptr;
  return counted(p);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  heap.now -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace tav;
using bench_clock = std::chrono::steady_clock;

double microseconds_since(bench_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count();
}

struct figures {
  double median_us = 0;
  double best_us = 0;
  std::size_t runs = 0;
};

figures summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  figures f;
  f.runs = us.size();
  if (us.empty()) return f;
  f.best_us = us.front();
  const std::size_t mid = us.size() / 2;
  f.median_us = us.size() % 2 != 0 ? us[mid] : (us[mid - 1] + us[mid]) / 2;
  return f;
}

double kib(std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; }
double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Standard output that throws everything away but counts the bytes.
class discarding_output final : public platform::text_output {
 public:
  void write(std::string_view sjis) override { bytes += sjis.size(); }
  std::size_t bytes = 0;
};

platform::text_stream stream_over(std::string_view text) {
  return platform::text_stream(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Shift-JIS texts for the generated scenarios. Several have a second byte that is a backslash
// (0x5C) or a lead byte of E0h and above, which the byte rules must carry through unexamined.
constexpr std::array japanese = {
    "\x91\xE6\x88\xEA\x8F\xCD\x81@\x82\xCD\x82\xB6\x82\xDC\x82\xE8\x82\xCC\x92\xA9",  // 第一章　はじまりの朝
    "\x89\xB9\x8Ay\x82\xC9\x8D\x87\x82\xED\x82\xB9\x82\xC4\x95\xB6\x8E\x9A\x82\xAA\x95\\\x8E\xA6\x82\xB3"
    "\x82\xEA\x82\xDC\x82\xB7",  // 音楽に合わせて文字が表示されます
    // ソフトウェア表示テスト
    "\x83\\\x83t\x83g\x83" "E\x83" "F\x83" "A\x95\\\x8E\xA6\x83" "e\x83X\x83g",
    "\x81u\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81v\x82\xC6\x94\xDE\x8F\x97\x82\xCD\x8C\xBE\x82\xC1\x82"
    "\xBD\x81" "B",  // 「こんにちは」と彼女は言った。
    // 漢字かな交じり文・ｶﾀｶﾅ
    "\x8A\xBF\x8E\x9A\x82\xA9\x82\xC8\x8C\xF0\x82\xB6\x82\xE8\x95\xB6\x81" "E\xB6\xC0\xB6\xC5",
    "\xE0@\x82\xA4\x94g\x82\xCC\x8F\xE3\x82\xC5",  // 漾う波の上で
};
// 注釈：この行は読み飛ばされる
constexpr const char* note =
    "\x92\x8D\x8E\xDF\x81" "F\x82\xB1\x82\xCC\x8Ds\x82\xCD\x93\xC7\x82\xDD\x94\xF2\x82\xCE"
    "\x82\xB3\x82\xEA\x82\xE9";
constexpr const char* clock_time = "\x8E\x9E\x8D\x8F";        // 時刻
constexpr const char* scene = "\x8F\xEA\x96\xCA";             // 場面
// 長い行は千文字ごとに捨てられる
constexpr const char* long_line_text =
    "\x92\xB7\x82\xA2\x8Ds\x82\xCD\x90\xE7\x95\xB6\x8E\x9A\x82\xB2\x82\xC6\x82\xC9\x8E\xCC\x82\xC4\x82\xE7\x82"
    "\xEA\x82\xE9";

const char* jp(std::size_t n) { return japanese[n % japanese.size()]; }

// --- The scenario at the limits --------------------------------------------------------------

// What a line of the generated scenario is; each kind adds a fixed number of code words, strings
// and labels.
enum class kind : std::uint8_t {
  text,           // a string statement: 2 words, 1 string
  word,           // a line with no keyword, compiled as t_print of its first word: 2 words, 1 string
  number_label,   // z_goto / z_gosub: 3 words, 1 string
  number,         // 2 words
  two_numbers,    // 3 words
  three_numbers,  // 4 words
  bare,           // a statement without arguments: 1 word
  label,          // no words, 1 label
  ignored,        // `if`: nothing
  comment,        // nothing
  blank,          // nothing
};

struct tally {
  std::size_t code_words = 0, strings = 0, labels = 0, statements = 0;
  bool operator==(const tally&) const = default;
};

tally cost_of(kind k) {
  switch (k) {
    case kind::text:
    case kind::word: return {2, 1, 0, 1};
    case kind::number_label: return {3, 1, 0, 1};
    case kind::number: return {2, 0, 0, 1};
    case kind::two_numbers: return {3, 0, 0, 1};
    case kind::three_numbers: return {4, 0, 0, 1};
    case kind::bare: return {1, 0, 0, 1};
    case kind::label: return {0, 0, 1, 1};
    case kind::ignored: return {0, 0, 0, 1};
    case kind::comment:
    case kind::blank: return {};
  }
  return {};
}

// 1800 strings from string statements and bare words, 200 from z_goto/z_gosub: 2000 strings;
// 3600 + 600 + 200 + 300 + 200 + 100 = 5000 code words.
constexpr std::pair<kind, std::size_t> limits_mix[] = {
    {kind::text, 1500},       {kind::word, 300},  {kind::number_label, 200}, {kind::number, 100},
    {kind::two_numbers, 100}, {kind::three_numbers, 50}, {kind::bare, 100},  {kind::label, 100},
    {kind::ignored, 50},      {kind::comment, 200}, {kind::blank, 100},
};
constexpr tally limits_intended{5000, 2000, 100, 0};

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The n-th statement of a kind. The forms vary: quoted and unquoted text, keywords in upper and
// lower case, runs of blanks and tabs, colons inside quotes, signs and out-of-range numbers.
std::string statement_of(kind k, std::size_t n) {
  using platform::format_text;
  const int i = static_cast<int>(n);
  switch (k) {
    case kind::text: {
      static constexpr std::array keywords = {"pload", "pvp",     "print",  "write", "pause",
                                              "system", "goto",   "gosub",  "t_print", "z_print",
                                              "$pload", "$pvp",   "$play",  "$mag"};
      std::string keyword = keywords[n % keywords.size()];
      if (n % 3 == 1) keyword = upper(keyword);
      if (keyword == "goto" || keyword == "gosub" || keyword == "GOTO" || keyword == "GOSUB")
        return format_text("%s scene%d", keyword.c_str(), i % 100);
      switch (n % 4) {
        case 0: return format_text("%s \"%s\"", keyword.c_str(), jp(n));
        case 1: return format_text("%s %s and more words %d", keyword.c_str(), jp(n), i);
        case 2: return format_text("\t  %s   \"%s   with\tblanks\"  ", keyword.c_str(), jp(n));
        default:
          return format_text("%s \"%s %02d:%02d %s\"", keyword.c_str(), clock_time, i % 24, i % 60, jp(n));
      }
    }
    case kind::word:
      switch (n % 3) {
        case 0: return jp(n);  // no ASCII space: the whole line is the text
        case 1: return format_text("Hello world %d", i);
        default: return format_text("%s%d %s", scene, i, jp(n + 1));
      }
    case kind::number_label:
      switch (n % 3) {
        case 0: return format_text("z_goto %d,\"scene%d\"", i % 256, i % 100);
        case 1: return format_text("z_gosub %d,scene%d", i % 256, i % 100);
        default: return format_text("Z_GOTO %d, scene%d", i % 256, i % 100);
      }
    case kind::number: {
      static constexpr std::array keywords = {"cls",    "dline",  "wait",  "color", "timer", "t_check",
                                              "z_check", "t_mode", "z_mode", "t_set", "z_set"};
      const char* keyword = keywords[n % keywords.size()];
      switch (n % 4) {
        case 0: return format_text("%s %d", keyword, i % 16);
        case 1: return format_text("%s 70000", keyword);
        case 2: return format_text("%s -1", keyword);
        default: return format_text("%s  +%d", keyword, i % 100);
      }
    }
    case kind::two_numbers: {
      static constexpr std::array keywords = {"status_mode", "locate", "status_locate"};
      const char* keyword = keywords[n % keywords.size()];
      return format_text(n % 2 == 0 ? "%s %d,%d" : "%s %d, %d", keyword, i % 80, i % 25);
    }
    case kind::three_numbers: return format_text("width %d,%d, %d", i % 80, i % 25, 80);
    case kind::bare: {
      static constexpr std::array keywords = {"return", "end", "m_stop", "m_start", "m_fin", "M_FOUT now"};
      return keywords[n % keywords.size()];
    }
    case kind::label: return format_text(n % 2 == 0 ? "label scene%d" : "label \"scene%d\"", i);
    case kind::ignored: return format_text("if x = %d", i);
    case kind::comment: return format_text("; %s: cls 1 : \"%s\" %d", note, jp(n), i);
    case kind::blank: return n % 2 == 0 ? "" : " \t  ";
  }
  return {};
}

struct generated {
  std::string text;
  tally expected;
};

generated limits_scenario() {
  std::vector<kind> order;
  for (const auto& [k, count] : limits_mix) order.insert(order.end(), count, k);
  std::mt19937 rng(98);
  for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[rng() % (i + 1)]);

  generated g;
  std::array<std::size_t, 11> used{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const kind k = order[i];
    g.text += statement_of(k, used[static_cast<std::size_t>(k)]++);
    const tally c = cost_of(k);
    g.expected.code_words += c.code_words;
    g.expected.strings += c.strings;
    g.expected.labels += c.labels;
    g.expected.statements += c.statements;
    // Now and then two statements share a line, split by a colon. A comment or a label name
    // would swallow the colon or keep the blank before it, so those always end their line.
    const bool joinable = k != kind::comment && k != kind::blank && k != kind::label;
    if (i + 1 < order.size() && i % 6 == 0 && joinable && order[i + 1] != kind::comment)
      g.text += " : ";
    else
      g.text += i % 7 == 0 ? "\r\n" : "\n";
  }
  // The switch last, when no line without a keyword follows that it would make an error.
  g.text += "#easy_off\n";
  ++g.expected.statements;
  return g;
}

// --- The scenario of comments and over-long lines --------------------------------------------

// `length` bytes of filler text: Japanese and ASCII, with no colon, semicolon or quote, so that
// the pieces of an over-long line that the reader drops are all that become of it.
std::string filler(std::size_t length) {
  std::string unit = std::string(long_line_text) + " abc 0123 " + jp(5) + " xyz\t" + jp(1) + " ";
  std::string s;
  while (s.size() < length) s += unit;
  s.resize(length);
  return s;
}

std::string long_lines_scenario(std::size_t target_bytes) {
  constexpr std::size_t piece = 1001;  // the reader drops an over-long statement 1001 bytes at a time
  std::string text;
  text.reserve(target_bytes + 16 * 1024);
  std::array<std::string, 8> long_bodies;
  for (std::size_t k = 1; k < long_bodies.size(); ++k) long_bodies[k] = filler(k * piece);
  const std::string comment_body = filler(1000);
  for (std::size_t i = 0; text.size() < target_bytes; ++i) {
    switch (i % 10) {
      case 6:
      case 7:
      case 8: {
        // Whole pieces, then a tail that is nothing, blanks, or a comment.
        text += long_bodies[1 + (i * 7 / 10) % 7];
        static constexpr std::array tails = {"", "   \t ", "  ; tail of a long line"};
        text += tails[i % tails.size()];
        break;
      }
      case 9:
        // 999 characters is the longest statement; 1000 is dropped by the normaliser.
        text += "; ";
        text += comment_body.substr(0, i % 20 == 9 ? 997 : 998);
        break;
      default: {
        const std::size_t length = 40 + (i * 97) % 850;  // the whole line stays below 1000
        text += platform::format_text("; %s: cls 1 \"%s\" ", note, jp(i));
        text += comment_body.substr(0, length);
        break;
      }
    }
    text += i % 5 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// The first part of a text, about `fraction` of it, ending at a line end.
std::string_view prefix(std::string_view text, double fraction) {
  const auto at = static_cast<std::size_t>(static_cast<double>(text.size()) * fraction);
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

// The text with every byte that begins no Shift-JIS character (the filler cuts characters in
// two) made "?", so that it has a UTF-8 twin that says the same.
std::string whole_characters(std::string_view sjis) {
  std::string out;
  out.reserve(sjis.size());
  for (std::size_t i = 0; i < sjis.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(sjis[i]);
    if (platform::is_screen_lead_byte(b) && i + 1 < sjis.size() &&
        platform::decode_pair(b, static_cast<std::uint8_t>(sjis[i + 1])) != platform::replacement_char) {
      out += sjis.substr(i++, 2);
    } else {
      out += b < 0x80 || platform::decode_single(b) != platform::replacement_char ? static_cast<char>(b) : '?';
    }
  }
  return out;
}

// --- Compiling -------------------------------------------------------------------------------

struct outcome {
  bool stop = false;
  std::optional<int> ended;  // the exit code, when the compile ended the program
  tally got;
  std::size_t output_bytes = 0;
};

// The compiler's surroundings: an output that discards, and a console over a fake clock and
// keyboard. Only compile_statements is run, so the one-second pause is not part of any figure.
class rig {
 public:
  outcome compile(std::string_view scenario, compiler::compiled_scenario& result) {
    outcome o;
    out_.bytes = 0;
    platform::text_stream file = stream_over(scenario);
    try {
      o.stop = compiler::compile_statements(ctx_, file, 0, result);
    } catch (const platform::program_exit& e) {
      o.ended = e.code;
    }
    o.got = {result.code_count(), result.string_count(), result.label_count(), 0};
    o.output_bytes = out_.bytes;
    return o;
  }

  discarding_output& out() { return out_; }

 private:
  discarding_output out_;
  testing::fake_clock clock_;
  testing::fake_keyboard keys_;
  console::console con_{keys_, clock_};
  compiler::compile_context ctx_{out_, con_, "pvp", "pload"};
};

// One timed compile; its result is made and freed outside the timed part.
double compile_us(rig& r, std::string_view scenario, outcome& last) {
  compiler::compiled_scenario result;
  const auto t0 = bench_clock::now();
  last = r.compile(scenario, result);
  return microseconds_since(t0);
}

// The statements that the compiler is handed: what the line reader yields, less empty
// statements and comments.
std::size_t read_statements(std::string_view scenario) {
  platform::text_stream file = stream_over(scenario);
  compiler::line_reader reader(file);
  std::size_t n = 0;
  while (compiler::read_statement(reader) != compiler::end_of_file)
    if (compiler::normalise_statement(reader) != 0 && reader.raw_statement[0] != ';') ++n;
  return n;
}

volatile std::size_t statements_sink = 0;

// The line reader and the normaliser alone over the whole text.
double reader_us(std::string_view scenario) {
  const auto t0 = bench_clock::now();
  statements_sink = read_statements(scenario);
  return microseconds_since(t0);
}

// The progress line alone, formatted and written as the compiler does once per statement.
double progress_us(discarding_output& out, std::size_t statements) {
  const auto t0 = bench_clock::now();
  for (std::size_t s = 0; s < statements; ++s)
    platform::print(out, compiler::text::status_line, static_cast<int>(s), static_cast<int>(s / 2));
  return microseconds_since(t0);
}

// Runs each measurement once per round, round after round (the first tenth of the rounds only
// warms up), and summarises each one's samples. Interleaving makes a machine whose speed changes
// meanwhile (other load, clock scaling) slow them all alike, so that their ratios hold.
std::vector<figures> interleaved(std::size_t rounds, const std::vector<std::function<double()>>& measures) {
  const std::size_t warmup = std::max<std::size_t>(1, rounds / 10);
  std::vector<std::vector<double>> us(measures.size());
  for (std::size_t i = 0; i < warmup + rounds; ++i) {
    for (std::size_t m = 0; m < measures.size(); ++m) {
      const double t = measures[m]();
      if (i >= warmup) us[m].push_back(t);
    }
  }
  std::vector<figures> f;
  for (auto& samples : us) f.push_back(summarise(std::move(samples)));
  return f;
}

struct heap_use {
  std::size_t peak = 0, held = 0, allocations = 0;
};

// The heap a compile holds at its worst, its result included, and what the result keeps.
heap_use measure_heap(rig& r, std::string_view scenario) {
  heap_use h;
  const std::size_t base = heap.now;
  const std::size_t allocations = heap.allocations;
  heap.peak = base;
  {
    compiler::compiled_scenario result;
    r.compile(scenario, result);
    h.held = heap.now - base;
    h.peak = heap.peak - base;
    h.allocations = heap.allocations - allocations;
  }
  return h;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

using bench::all_good;
using bench::check;

void print_counts(const outcome& last, const tally& expected, std::size_t statements) {
  std::printf("   statements compiled  %6zu\n", statements);
  std::printf("   code words           %6zu   (intended %zu)\n", last.got.code_words, expected.code_words);
  std::printf("   strings              %6zu   (intended %zu)\n", last.got.strings, expected.strings);
  std::printf("   labels               %6zu   (intended %zu)\n", last.got.labels, expected.labels);
  std::printf("   progress output      %6zu bytes per compile\n", last.output_bytes);
  check(!last.ended, "the compile ended the program");
  check(!last.stop, "the compile reported an error");
  check(last.got.code_words == expected.code_words && last.got.strings == expected.strings &&
            last.got.labels == expected.labels,
        "the counts are not the intended ones");
}

void print_time(const char* what, const figures& f) {
  std::printf("   %-20s median %10.1f us   best %10.1f us   (%zu runs)\n", what, f.median_us, f.best_us,
              f.runs);
}

// Time per compile at 1/4, 1/2 and the whole input. Linear work keeps the time per byte flat.
void print_scaling(rig& r, std::string_view scenario, std::size_t rounds) {
  const std::array<std::string_view, 3> parts = {prefix(scenario, 0.25), prefix(scenario, 0.5), scenario};
  static constexpr std::array names = {"1/4", "1/2", "whole"};
  outcome ignored;
  std::vector<std::function<double()>> measures;
  for (const std::string_view part : parts)
    measures.emplace_back([&r, part, &ignored] { return compile_us(r, part, ignored); });
  const std::vector<figures> f = interleaved(rounds, measures);
  std::printf("   by input size (median per compile, %zu runs each):\n", f[0].runs);
  const double quarter_ns_per_byte = f[0].median_us * 1000.0 / static_cast<double>(parts[0].size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const double ns_per_byte = f[i].median_us * 1000.0 / static_cast<double>(parts[i].size());
    std::printf("     %-5s %10zu bytes %10.1f us   %6.2f ns/byte   %7.1f MB/s   (x%.2f of the 1/4 rate)\n",
                names[i], parts[i].size(), f[i].median_us, ns_per_byte,
                mb(parts[i].size()) / (f[i].median_us / 1e6), ns_per_byte / quarter_ns_per_byte);
  }
}

// --- The real program ------------------------------------------------------------------------

struct program_run {
  double ms = 0;
  int exit_code = -1;
};

// Runs a program (found on PATH when the name has no slash) in a session of its own (no
// controlling terminal, so nothing can reach the user's screen or keyboard), standard input from
// /dev/null, standard output and error into `output`.
std::optional<program_run> run_detached(const std::vector<std::string>& argv, const std::string& cwd,
                                        const std::vector<std::string>& extra_env,
                                        const std::string& output = "/dev/null") {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      return kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
    });
    if (!replaced) env_strings.emplace_back(kv);
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  const auto t0 = bench_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::printf("   cannot start %s: %s\n", args[0], std::strerror(rc));
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  program_run run;
  run.ms = microseconds_since(t0) / 1000.0;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The driver that the timed runs find resident: `pavo2 start` in the temporary directory before
// them, `pavo2 stop` after, so that its start and end are in no run's time.
class resident_driver {
 public:
  // The driver's directory is `pavo2` in cwd; what pavo2 start says goes to `start.txt` there.
  explicit resident_driver(std::string cwd) : cwd_(std::move(cwd)), env_{"PAVO2_DIR=" + cwd_ + "/pavo2"} {
    const auto run = run_detached({TAV_PAVO2_BINARY, "start"}, cwd_, env_, cwd_ + "/start.txt");
    started_ = run && run->exit_code == 0;
    if (!started_)
      std::printf("   pavo2 start failed:\n%s%s", testing::read_file(cwd_ + "/start.txt").c_str(),
                  testing::read_file(cwd_ + "/pavo2/pavo2.log").c_str());
  }
  ~resident_driver() {
    if (started_) (void)run_detached({TAV_PAVO2_BINARY, "stop"}, cwd_, env_);
  }
  resident_driver(const resident_driver&) = delete;
  resident_driver& operator=(const resident_driver&) = delete;
  bool started() const { return started_; }

 private:
  std::string cwd_;
  std::vector<std::string> env_;
  bool started_ = false;
};

void time_program(const std::string& limits_text, const std::string& long_text, const std::string& long_utf8,
                  std::size_t runs) {
  const std::string tav98 = testing::tav98_binary();
  std::printf("\n5. The real program: tav98 -D FILE against a resident pavo2, all output to /dev/null\n");
  const testing::temp_dir dir;
  dir.write("EMPTY.TAV", "");
  dir.write("LIMITS.TAV", limits_text);
  dir.write("LONG.TAV", long_text);
  dir.write("LONG8.TAV", long_utf8);
  const std::string pavo2_dir = "PAVO2_DIR=" + (dir / "pavo2");
  const resident_driver driver(dir.path());
  check(driver.started(), "the driver could not be started");
  if (!driver.started()) return;
  struct program_case {
    const char* label;
    std::vector<std::string> command;
    const char* charset;
    int exit_code;  // compile-only ends with 1 after the report
    std::size_t bytes;
    std::optional<tally> compiled;  // the counts that the closing report must show
  };
  const program_case cases[] = {
      {"true (the cost of starting a process)", {"true"}, "UTF-8", 0, 0, {}},
      {"empty scenario", {tav98, "-D", "EMPTY.TAV"}, "UTF-8", 1, 0, tally{}},
      {"empty scenario, TAV98_CHARSET=SHIFT_JIS (output not converted)", {tav98, "-D", "EMPTY.TAV"},
       "SHIFT_JIS", 1, 0, tally{}},
      {"limits scenario", {tav98, "-D", "LIMITS.TAV"}, "UTF-8", 1, limits_text.size(), limits_intended},
      {"10 MB scenario", {tav98, "-D", "LONG.TAV"}, "UTF-8", 1, long_text.size(), tally{}},
      {"10 MB scenario written in UTF-8", {tav98, "-D", "LONG8.TAV"}, "UTF-8", 1, long_utf8.size(), tally{}},
  };
  for (const program_case& c : cases) {
    const std::vector<std::string>& argv = c.command;
    const std::vector<std::string> env = {pavo2_dir, std::string("TAV98_CHARSET=") + c.charset};
    if (c.compiled) {
      // Once with the output kept (unconverted), to see that the file compiled as intended.
      const std::string kept = dir / "output.txt";
      const auto run = run_detached(argv, dir.path(), {pavo2_dir, "TAV98_CHARSET=SHIFT_JIS"}, kept);
      const std::string report = testing::read_file(kept);
      const std::string closing =
          platform::format_text(compiler::text::status_line, static_cast<int>(c.compiled->code_words),
                                static_cast<int>(c.compiled->strings)) + "\n";
      check(run && report.find(closing) != std::string::npos && report.find("Error in") == std::string::npos,
            "tav98 -D did not report the intended counts");
    }
    std::vector<double> us;
    program_run last;
    for (std::size_t i = 0; i < runs + 1; ++i) {  // the first run warms the caches
      const auto run = run_detached(argv, dir.path(), env);
      if (!run) return;
      last = *run;
      if (i > 0) us.push_back(run->ms * 1000.0);
    }
    const figures f = summarise(std::move(us));
    std::printf("   %s\n     median %8.2f ms   best %8.2f ms   exit code %d   (%zu runs)", c.label,
                f.median_us / 1000.0, f.best_us / 1000.0, last.exit_code, f.runs);
    if (c.bytes > 0 && f.median_us > 0) std::printf("   %.1f MB/s", mb(c.bytes) / (f.median_us / 1e6));
    std::printf("\n");
    check(last.exit_code == c.exit_code, "unexpected exit code");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bool with_program = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--no-program") {
      with_program = false;
    } else if (a == "--print-scenario" && i + 1 < argc) {
      // The generated text, byte for byte, to look at or to feed to tav98 and tavdis.
      const std::string_view which = argv[++i];
      const std::string text = which == "limits" ? limits_scenario().text
                               : which == "long" ? long_lines_scenario(10'000'000)
                                                 : std::string();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return text.empty() ? 2 : 0;
    } else {
      std::printf("usage: compile_bench [--quick] [--no-program] [--print-scenario limits|long]\n"
                  "  --quick           fewer runs\n"
                  "  --no-program      skip the timed runs of tav98\n"
                  "  --print-scenario  write a generated scenario to standard output and stop\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  const std::size_t limits_runs = quick ? 200 : 2000;
  const std::size_t long_runs = quick ? 3 : 15;
  const std::size_t program_runs = quick ? 3 : 10;

  rig r;
  std::printf("TAV98 compile benchmark%s\n", quick ? " (quick)" : "");

  // 1. At the limits.
  const generated limits = limits_scenario();
  check(limits.expected.code_words == limits_intended.code_words &&
            limits.expected.strings == limits_intended.strings &&
            limits.expected.labels == limits_intended.labels,
        "the generated scenario does not add up to the limits");
  const std::size_t limits_statements = read_statements(limits.text);
  std::printf("\n1. Scenario at the limits: %zu bytes in memory, compile_statements per run\n",
              limits.text.size());
  outcome limits_outcome;
  const std::vector<figures> lf =
      interleaved(limits_runs, {[&] { return compile_us(r, limits.text, limits_outcome); },
                                [&] { return reader_us(limits.text); },
                                [&] { return progress_us(r.out(), limits_statements); }});
  print_counts(limits_outcome, limits.expected, limits_statements);
  check(limits_statements == limits.expected.statements, "the reader did not yield the intended statements");
  print_time("compile", lf[0]);
  print_time("line reader alone", lf[1]);
  print_time("progress lines alone", lf[2]);
  std::printf("   of a compile: line reader %.0f%%, progress lines %.0f%%, the rest %.0f%%\n",
              100 * lf[1].median_us / lf[0].median_us, 100 * lf[2].median_us / lf[0].median_us,
              100 * (lf[0].median_us - lf[1].median_us - lf[2].median_us) / lf[0].median_us);
  print_scaling(r, limits.text, limits_runs / 2);
  const heap_use lheap = measure_heap(r, limits.text);
  const double rss_before_long = peak_rss_mib();

  // 2. Comments and over-long lines.
  const std::string long_text = long_lines_scenario(10'000'000);
  const std::size_t long_statements = read_statements(long_text);
  std::printf("\n2. Scenario of comment lines and over-long lines: %zu bytes (%.1f MB) in memory\n",
              long_text.size(), mb(long_text.size()));
  outcome long_outcome;
  const std::vector<figures> gf = interleaved(
      long_runs, {[&] { return compile_us(r, long_text, long_outcome); }, [&] { return reader_us(long_text); }});
  print_counts(long_outcome, {}, long_statements);
  check(long_statements == 0, "the reader yielded statements from comments and over-long lines");
  print_time("compile", gf[0]);
  std::printf("   %-20s median %10.1f MB/s   best %10.1f MB/s\n", "throughput",
              mb(long_text.size()) / (gf[0].median_us / 1e6), mb(long_text.size()) / (gf[0].best_us / 1e6));
  print_time("line reader alone", gf[1]);
  print_scaling(r, long_text, long_runs);
  const heap_use gheap = measure_heap(r, long_text);

  // 3. Memory.
  std::printf("\n3. Memory (heap as malloc's usable size of the blocks, tables of the result included)\n");
  std::printf("   limits scenario      heap peak %8.1f KiB in %6zu allocations; the result holds %8.1f KiB\n",
              kib(lheap.peak), lheap.allocations, kib(lheap.held));
  std::printf("   10 MB scenario       heap peak %8.1f KiB in %6zu allocations; the result holds %8.1f KiB\n",
              kib(gheap.peak), gheap.allocations, kib(gheap.held));
  std::printf("   peak RSS             %.1f MiB before the 10 MB text was made, %.1f MiB at the end\n",
              rss_before_long, peak_rss_mib());

  // 4. UTF-8.
  const std::string long_whole = whole_characters(long_text);
  const std::string limits_utf8 = platform::sjis_to_utf8(limits.text);
  const std::string long_utf8 = platform::sjis_to_utf8(long_whole);
  std::printf("\n4. The same scenarios written in UTF-8 (%zu and %zu bytes): told apart, converted to CP932\n",
              limits_utf8.size(), long_utf8.size());
  for (const auto& [name, sjis, utf8, rounds] :
       {std::tuple{"limits scenario", std::string_view(limits.text), std::string_view(limits_utf8), limits_runs / 2},
        std::tuple{"10 MB scenario (its cut characters made \"?\")", std::string_view(long_whole),
                   std::string_view(long_utf8), long_runs}}) {
    outcome as_sjis, as_utf8;
    const std::vector<figures> uf = interleaved(
        rounds, {[&, s = sjis] { return compile_us(r, s, as_sjis); }, [&, u = utf8] { return compile_us(r, u, as_utf8); }});
    check(as_utf8.got == as_sjis.got && as_utf8.stop == as_sjis.stop && as_utf8.ended == as_sjis.ended &&
              as_utf8.output_bytes == as_sjis.output_bytes,
          "the UTF-8 scenario did not compile as the Shift-JIS one");
    std::printf("   %s\n", name);
    print_time("Shift-JIS", uf[0]);
    print_time("UTF-8", uf[1]);
    std::printf("   %-20s x%.2f the Shift-JIS time, %.1f MB/s of UTF-8; heap peak %.1f KiB (Shift-JIS %.1f KiB)\n",
                "UTF-8 costs", uf[1].median_us / uf[0].median_us, mb(utf8.size()) / (uf[1].median_us / 1e6),
                kib(measure_heap(r, utf8).peak), kib(measure_heap(r, sjis).peak));
  }

  // 5. The real program.
  if (with_program) time_program(limits.text, long_text, long_utf8, program_runs);

  std::printf("\n%s\n", all_good ? "All counts as intended." : "SOME CHECKS FAILED (marked ** above).");
  return all_good ? 0 : 1;
}
