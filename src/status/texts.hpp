// The status panel's and the view mode's texts, in Shift-JIS.
#pragma once

#include <array>

namespace tav::status::text {

// "―", "＼", "｜", "／": each two columns wide.
inline constexpr std::array<const char*, 4> spinner_glyphs = {"\x81\x5C", "\x81\x5F", "\x81\x62", "\x81\x5E"};
// Meter rows: lit "_■ _", half-lit "_□__", dark "_____".
inline constexpr char meter_lit[] = "_\x81\xA1 _";
inline constexpr char meter_half[] = "_\x81\xA0__";
inline constexpr char meter_dark[] = "_____";
inline constexpr char keyon_label[] = "KEYON:";
inline constexpr char level_label[] = "LEVEL:";
inline constexpr char version[] = "<TAV98 version 2.11>";
// "%2d時%2d分"
inline constexpr char clock_format[] = "%2d\x8E\x9E%2d\x95\xAA";

// "【   ＴＡＶ９８　ＰＶＤ　ＶＩＥＷ　ＭＯＤＥ   】"
inline constexpr char view_title[] =
    "\x81y   \x82s\x82`\x82u\x82X\x82W\x81@\x82o\x82u\x82" "c\x81@\x82u\x82h\x82" "d\x82v\x81@\x82l\x82n\x82"
    "c\x82" "d   \x81z";
inline constexpr char view_credit[] = "TAV98 for Linux: the meters of the resident driver";
inline constexpr char view_mode_name[] = "VIEW MODE";

}  // namespace tav::status::text
