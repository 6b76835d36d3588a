// The compiler's messages, in Shift-JIS as the program shows them.
#pragma once

namespace tav::compiler::text {

// "\nNow loading TAV SCENARIO and compiling …\n"
inline constexpr char now_loading[] = "\nNow loading TAV SCENARIO and compiling \x81" "c\n";
// "\rTAV Status   … COM:%4d STR:%4d"
inline constexpr char status_line[] = "\rTAV Status   \x81" "c COM:%4d STR:%4d";
// "PAVO2-Player … %s\n"
inline constexpr char player_line[] = "PAVO2-Player \x81" "c %s\n";
// "PCM-Loader   … %s\n"
inline constexpr char pcm_loader_line[] = "PCM-Loader   \x81" "c %s\n";
inline constexpr char file_not_found[] = "File not found!";
// "メモリが足りません"
inline constexpr char out_of_memory[] = "\x83\x81\x83\x82\x83\x8A\x82\xAA\x91\xAB\x82\xE8\x82\xDC\x82\xB9\x82\xF1";
// "文字列の数が多すぎます"
inline constexpr char too_many_strings[] =
    "\x95\xB6\x8E\x9A\x97\xF1\x82\xCC\x90\x94\x82\xAA\x91\xBD\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "命令の数が多すぎます"
inline constexpr char too_many_code_words[] =
    "\x96\xBD\x97\xDF\x82\xCC\x90\x94\x82\xAA\x91\xBD\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "ラベルの数が多すぎます"
inline constexpr char too_many_labels[] =
    "\x83\x89\x83x\x83\x8B\x82\xCC\x90\x94\x82\xAA\x91\xBD\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "Error in %d [%s]無効命令\n"
inline constexpr char invalid_statement[] = "Error in %d [%s]\x96\xB3\x8C\xF8\x96\xBD\x97\xDF\n";
// "Error in %d [%s]引数なし\n"
inline constexpr char missing_argument[] = "Error in %d [%s]\x88\xF8\x90\x94\x82\xC8\x82\xB5\n";
// "Error in %d [U+%04X]Shift-JISに変換できない文字\n": a character of a UTF-8 scenario that
// CP932 cannot hold
inline constexpr char unconvertible_character[] =
    "Error in %d [U+%04X]Shift-JIS\x82\xC9\x95\xCF\x8A\xB7\x82\xC5\x82\xAB\x82\xC8\x82\xA2\x95\xB6\x8E\x9A\n";
// "Error in %d [0x%02X]UTF-8として読めないバイト\n": a byte of a UTF-8 scenario that is no UTF-8
inline constexpr char not_utf8_byte[] =
    "Error in %d [0x%02X]UTF-8\x82\xC6\x82\xB5\x82\xC4\x93\xC7\x82\xDF\x82\xC8\x82\xA2\x83o\x83" "C\x83g\n";
// "無効命令の「t_print」への変換を中止します。"
inline constexpr char easy_off_notice[] =
    "\x96\xB3\x8C\xF8\x96\xBD\x97\xDF\x82\xCC\x81ut_print\x81v\x82\xD6\x82\xCC\x95\xCF\x8A\xB7\x82\xF0"
    "\x92\x86\x8E~\x82\xB5\x82\xDC\x82\xB7\x81" "B";

}  // namespace tav::compiler::text
