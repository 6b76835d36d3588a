// The program frame's texts, in Shift-JIS as the program shows them.
#pragma once

#include <array>

namespace tav::frame::text {

// "[ ESC ] が押されました。ＴＡＶを強制終了します。"
inline constexpr char escape_pressed[] =
    "[ ESC ] \x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD\x81" "B\x82s\x82`\x82u\x82\xF0"
    "\x8B\xAD\x90\xA7\x8FI\x97\xB9\x82\xB5\x82\xDC\x82\xB7\x81" "B";
// "[SHIFT] が押されていませんので、演奏中の音楽も強制終了します。"
inline constexpr char shift_not_held[] =
    "[SHIFT] \x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1\x82\xCC\x82\xC5\x81" "A"
    "\x89\x89\x91t\x92\x86\x82\xCC\x89\xB9\x8Ay\x82\xE0\x8B\xAD\x90\xA7\x8FI\x97\xB9\x82\xB5\x82\xDC\x82\xB7\x81" "B";
// "[ESC] が押されました。処理を中断します。"
inline constexpr char wait_aborted[] =
    "[ESC] \x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD\x81" "B\x8F\x88\x97\x9D\x82\xF0\x92\x86\x92" "f"
    "\x82\xB5\x82\xDC\x82\xB7\x81" "B";

// The usage text, one entry per line; print_usage puts a line end after each.
inline constexpr std::array<const char*, 10> usage = {
    // "\n【　ＴＡＶ　】 SCENARIO PLAYER version 2.11b for PC-9801"
    "\n\x81y\x81@\x82s\x82`\x82u\x81@\x81z SCENARIO PLAYER version 2.11b for PC-9801",
    "        Linux edition, by the TAV98 for Linux developers (2026)\n",
    "Usage : TAV98 [options] [filename]\n",
    "  file[.TAV]    PLAY TAV SCENARIO",
    "  -E            RETURN Z SYNC SIGNAL in ERRORLEVEL",
    "  -D            COMPILE ONLY (Don't play)",
    "  -H or -?      HELP (this message)",
    "  -V            PVD VIEW MODE",
    "  -V file[.PVD] PVD VIEW MODE (Load PVD file)",
    // "  -Z n1,n2,･･･  WAIT Z SYNC SIGNAL"
    "  -Z n1,n2,\xA5\xA5\xA5  WAIT Z SYNC SIGNAL",
};

// Lines of this port's own, for input the original could not be given.
inline constexpr char file_name_too_long[] = "File name too long: %zu bytes, at most %zu are allowed";
inline constexpr char z_list_too_long[] = "Z list too long: %zu characters after -Z, at most 79 are allowed";
inline constexpr char z_list_empty[] = "Z list empty: -Z needs at least one value, as in -Z3,5";

}  // namespace tav::frame::text
