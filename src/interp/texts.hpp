// The interpreter's messages, in Shift-JIS as the program shows them.
#pragma once

namespace tav::interp::text {

// "[%s]ラベルなし"
inline constexpr char label_missing[] = "[%s]\x83\x89\x83x\x83\x8B\x82\xC8\x82\xB5";
// "ネスティングが深すぎます"
inline constexpr char nesting_too_deep[] =
    "\x83l\x83X\x83" "e\x83" "B\x83\x93\x83O\x82\xAA\x90[\x82\xB7\x82\xAC\x82\xDC\x82\xB7";
// "GOSUB で呼ばれる前に RETURN に遭遇しました"
inline constexpr char return_without_gosub[] =
    "GOSUB \x82\xC5\x8C\xC4\x82\xCE\x82\xEA\x82\xE9\x91O\x82\xC9 RETURN \x82\xC9\x91\x98\x8B\xF6\x82\xB5\x82\xDC\x82\xB5\x82\xBD";

}  // namespace tav::interp::text
