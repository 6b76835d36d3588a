#include "platform/glyphs.hpp"

#include <array>
#include <clocale>
#include <cstddef>
#include <cwchar>
#include <locale.h>
#include <utility>
#include <vector>

namespace tav::platform {

namespace {

// --- Widths -------------------------------------------------------------------------------------

// Code points that every terminal draws two cells wide: CJK, kana, Hangul syllables and the
// fullwidth forms, as assigned in old Unicode versions already (an old wcwidth table counts a
// code point assigned later as one cell) and without the combining marks among them.
constexpr std::pair<char32_t, char32_t> surely_wide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB},
    {0x3000, 0x3029}, {0x3030, 0x303E}, {0x3041, 0x3096}, {0x309B, 0x30FF}, {0x3105, 0x312C},
    {0x3131, 0x318E}, {0x3190, 0x31B7}, {0x31F0, 0x321E}, {0x3220, 0x3243}, {0x3250, 0x32FE},
    {0x3300, 0x4DB5}, {0x4E00, 0x9FA5}, {0xA000, 0xA48C}, {0xA490, 0xA4C6}, {0xAC00, 0xD7A3},
    {0xF900, 0xFA2D}, {0xFE30, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60},
    {0xFFE0, 0xFFE6},
};

constexpr bool ranges_ascend() {
  for (std::size_t i = 1; i < std::size(surely_wide); ++i)
    if (surely_wide[i].first <= surely_wide[i - 1].second || surely_wide[i].first > surely_wide[i].second) return false;
  return true;
}
static_assert(ranges_ascend(), "the wide ranges are searched in ascending order");

bool is_surely_wide(char32_t c) {
  if (c < surely_wide[0].first) return false;
  for (const auto& [lo, hi] : surely_wide)
    if (c <= hi) return c >= lo;
  return false;
}

// ASCII, half-width katakana and the control pictures.
bool is_surely_narrow(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xFF61 && c <= 0xFF9F) || (c >= 0x2400 && c <= 0x2426);
}

// --- Box drawing --------------------------------------------------------------------------------

constexpr arm o = arm::none, L = arm::light, H = arm::heavy;

// The arms of U+2500-U+254B, in code point order: up, down, left, right (as the characters'
// names give them), and whether the line is dashed.
constexpr box_arms box_table[] = {
    {o, o, L, L},  // ─ U+2500
    {o, o, H, H},  // ━ U+2501
    {L, L, o, o},  // │ U+2502
    {H, H, o, o},  // ┃ U+2503
    {o, o, L, L, true},  // ┄ U+2504
    {o, o, H, H, true},  // ┅ U+2505
    {L, L, o, o, true},  // ┆ U+2506
    {H, H, o, o, true},  // ┇ U+2507
    {o, o, L, L, true},  // ┈ U+2508
    {o, o, H, H, true},  // ┉ U+2509
    {L, L, o, o, true},  // ┊ U+250A
    {H, H, o, o, true},  // ┋ U+250B
    {o, L, o, L},  // ┌ U+250C
    {o, L, o, H},  // ┍ U+250D
    {o, H, o, L},  // ┎ U+250E
    {o, H, o, H},  // ┏ U+250F
    {o, L, L, o},  // ┐ U+2510
    {o, L, H, o},  // ┑ U+2511
    {o, H, L, o},  // ┒ U+2512
    {o, H, H, o},  // ┓ U+2513
    {L, o, o, L},  // └ U+2514
    {L, o, o, H},  // ┕ U+2515
    {H, o, o, L},  // ┖ U+2516
    {H, o, o, H},  // ┗ U+2517
    {L, o, L, o},  // ┘ U+2518
    {L, o, H, o},  // ┙ U+2519
    {H, o, L, o},  // ┚ U+251A
    {H, o, H, o},  // ┛ U+251B
    {L, L, o, L},  // ├ U+251C
    {L, L, o, H},  // ┝ U+251D
    {H, L, o, L},  // ┞ U+251E
    {L, H, o, L},  // ┟ U+251F
    {H, H, o, L},  // ┠ U+2520
    {H, L, o, H},  // ┡ U+2521
    {L, H, o, H},  // ┢ U+2522
    {H, H, o, H},  // ┣ U+2523
    {L, L, L, o},  // ┤ U+2524
    {L, L, H, o},  // ┥ U+2525
    {H, L, L, o},  // ┦ U+2526
    {L, H, L, o},  // ┧ U+2527
    {H, H, L, o},  // ┨ U+2528
    {H, L, H, o},  // ┩ U+2529
    {L, H, H, o},  // ┪ U+252A
    {H, H, H, o},  // ┫ U+252B
    {o, L, L, L},  // ┬ U+252C
    {o, L, H, L},  // ┭ U+252D
    {o, L, L, H},  // ┮ U+252E
    {o, L, H, H},  // ┯ U+252F
    {o, H, L, L},  // ┰ U+2530
    {o, H, H, L},  // ┱ U+2531
    {o, H, L, H},  // ┲ U+2532
    {o, H, H, H},  // ┳ U+2533
    {L, o, L, L},  // ┴ U+2534
    {L, o, H, L},  // ┵ U+2535
    {L, o, L, H},  // ┶ U+2536
    {L, o, H, H},  // ┷ U+2537
    {H, o, L, L},  // ┸ U+2538
    {H, o, H, L},  // ┹ U+2539
    {H, o, L, H},  // ┺ U+253A
    {H, o, H, H},  // ┻ U+253B
    {L, L, L, L},  // ┼ U+253C
    {L, L, H, L},  // ┽ U+253D
    {L, L, L, H},  // ┾ U+253E
    {L, L, H, H},  // ┿ U+253F
    {H, L, L, L},  // ╀ U+2540
    {L, H, L, L},  // ╁ U+2541
    {H, H, L, L},  // ╂ U+2542
    {H, L, H, L},  // ╃ U+2543
    {H, L, L, H},  // ╄ U+2544
    {L, H, H, L},  // ╅ U+2545
    {L, H, L, H},  // ╆ U+2546
    {H, L, H, H},  // ╇ U+2547
    {L, H, H, H},  // ╈ U+2548
    {H, H, H, L},  // ╉ U+2549
    {H, H, L, H},  // ╊ U+254A
    {H, H, H, H},  // ╋ U+254B
};

constexpr box_arms box_at(char32_t c) { return box_table[c - box_first]; }

static_assert(std::size(box_table) == box_last - box_first + 1, "one entry for each box-drawing character");
// The corners and edges of view mode's frame, and lines of each kind.
static_assert(box_at(0x2500) == box_arms{o, o, L, L});        // ─
static_assert(box_at(0x2501) == box_arms{o, o, H, H});        // ━
static_assert(box_at(0x2502) == box_arms{L, L, o, o});        // │
static_assert(box_at(0x2503) == box_arms{H, H, o, o});        // ┃
static_assert(box_at(0x2504) == box_arms{o, o, L, L, true});  // ┄
static_assert(box_at(0x250C) == box_arms{o, L, o, L});        // ┌
static_assert(box_at(0x2512) == box_arms{o, H, L, o});        // ┒
static_assert(box_at(0x2515) == box_arms{L, o, o, H});        // ┕
static_assert(box_at(0x251B) == box_arms{H, o, H, o});        // ┛
static_assert(box_at(0x251E) == box_arms{H, L, o, L});        // ┞
static_assert(box_at(0x252E) == box_arms{o, L, L, H});        // ┮
static_assert(box_at(0x2544) == box_arms{H, L, L, H});        // ╄
static_assert(box_at(0x254B) == box_arms{H, H, H, H});        // ╋

constexpr bool has_any_arm(const box_arms& a) { return a.up != o || a.down != o || a.left != o || a.right != o; }

constexpr bool every_entry_has_an_arm() {
  for (const box_arms& a : box_table)
    if (!has_any_arm(a)) return false;
  return true;
}
static_assert(every_entry_has_an_arm());

constexpr char32_t full_width_bar = 0x2015;  // ― (815Ch), the panel's spinner among them

constexpr char32_t line_for(char32_t c) {
  if (c == full_width_bar) return 0x2500;
  if (c < box_first || c > box_last) return 0;
  const box_arms a = box_at(c);
  if (a.right == o) return 0;
  // A dash goes on as the same dash; any other line as the plain line of the arm's weight.
  if (a.dashed) return c;
  return a.right == H ? 0x2501 : 0x2500;
}

static_assert(line_for(0x2500) == 0x2500 && line_for(0x2501) == 0x2501);
static_assert(line_for(0x250C) == 0x2500 && line_for(0x2515) == 0x2501);  // ┌ ┕
static_assert(line_for(0x2512) == 0 && line_for(0x251B) == 0);            // ┒ ┛
static_assert(line_for(0x2502) == 0 && line_for(0x2524) == 0);            // │ ┤
static_assert(line_for(0x2509) == 0x2509);                                // ┉
static_assert(line_for(full_width_bar) == 0x2500);
static_assert(line_for(0x2014) == 0 && line_for(U'■') == 0);

// How far apart two sets of arms are: 0 when they are equal, 1 for each arm of another weight;
// arms present in one and missing in the other are too far to stand in.
int weight_distance(const box_arms& a, const box_arms& b) {
  const arm x[] = {a.up, a.down, a.left, a.right}, y[] = {b.up, b.down, b.left, b.right};
  int d = 0;
  for (int i = 0; i < 4; ++i) {
    if ((x[i] == o) != (y[i] == o)) return 100;
    if (x[i] != y[i]) ++d;
  }
  return d + (a.dashed != b.dashed ? 1 : 0);
}

// For every box-drawing character, the others with the same arms, nearest first.
const std::array<std::vector<char32_t>, box_last - box_first + 1>& box_look_alikes() {
  static const auto table = [] {
    std::array<std::vector<char32_t>, box_last - box_first + 1> t;
    for (char32_t c = box_first; c <= box_last; ++c) {
      auto& list = t[c - box_first];
      for (int distance = 1; distance <= 5; ++distance)
        for (char32_t other = box_first; other <= box_last; ++other)
          if (other != c && weight_distance(box_at(c), box_at(other)) == distance) list.push_back(other);
    }
    return t;
  }();
  return table;
}

// Look-alikes that CP932, EUC-JP and their kin hold under different code points, each of the
// same width class as the character it stands for.
constexpr char32_t bar_alikes[] = {0x2014, 0x2500};        // ― → — ─
constexpr char32_t em_dash_alikes[] = {0x2015, 0x2500};    // — → ― ─
constexpr char32_t wave_alikes[] = {0x301C};               // ～ → 〜
constexpr char32_t wave_dash_alikes[] = {0xFF5E};          // 〜 → ～
constexpr char32_t parallel_alikes[] = {0x2016};           // ∥ → ‖
constexpr char32_t double_bar_alikes[] = {0x2225};         // ‖ → ∥

}  // namespace

width_kind width_of(char32_t c) {
  if (is_surely_narrow(c)) return width_kind::narrow;
  if (is_surely_wide(c)) return width_kind::wide;
  return width_kind::uncertain;
}

int unicode_width(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  const locale_t old = uselocale(utf8);
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  uselocale(old);
  return w;
}

char32_t printable(char32_t c) {
  if (c < 0x20) return 0x2400 + c;
  if (c == 0x7F) return U'\u2421';
  if ((c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0xFFFD;
  if (c >= 0x300 && width_of(c) == width_kind::uncertain && unicode_width(c) == 0) return 0xFFFD;
  return c;
}

char32_t one_cell_stand_in(char32_t c) {
  if (width_of(c) == width_kind::narrow) return c;
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x3000) return U' ';
  if (c == full_width_bar || c == 0x2014) return U'-';
  if (const auto a = arms_of(c)) {
    const bool vertical = a->up != o || a->down != o, horizontal = a->left != o || a->right != o;
    return vertical && horizontal ? U'+' : vertical ? U'|' : U'-';
  }
  return U'?';
}

std::optional<box_arms> arms_of(char32_t c) {
  if (c < box_first || c > box_last) return std::nullopt;
  return box_at(c);
}

char32_t second_cell_line(char32_t c) { return line_for(c); }

std::span<const char32_t> look_alikes(char32_t c) {
  if (c >= box_first && c <= box_last) return box_look_alikes()[c - box_first];
  switch (c) {
    case 0x2015: return bar_alikes;
    case 0x2014: return em_dash_alikes;
    case 0xFF5E: return wave_alikes;
    case 0x301C: return wave_dash_alikes;
    case 0x2225: return parallel_alikes;
    case 0x2016: return double_bar_alikes;
    default: return {};
  }
}

}  // namespace tav::platform
