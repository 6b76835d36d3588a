// Bytes for the terminal in its own charset: the renderer's frames (UTF-8 text and escape
// sequences) and the text replayed at the end, converted to the charset that standard output
// uses too.
#pragma once

#include "platform/text_output.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace tav::platform {

class frame_encoder {
 public:
  explicit frame_encoder(const charset_choice& charset);
  ~frame_encoder();
  frame_encoder(const frame_encoder&) = delete;
  frame_encoder& operator=(const frame_encoder&) = delete;

  // The bytes in the charset. Escape sequences pass as they are. A character the charset lacks
  // becomes a look-alike of the same width class, or a stand-in of as many cells (for a glyph two
  // cells wide a fullwidth form's twin and a blank, "？" or "??"; for one that may be one cell
  // "?" or the glyph's ASCII shape). A
  // charset with shift states (ISO-2022-JP) is back in its initial state before every escape
  // sequence and at the end, so that a frame never leaves the terminal in another state.
  std::string encode(std::string_view utf8);

  // False when the text passes unchanged (UTF-8).
  bool converts() const { return cd_ != nullptr; }

 private:
  void convert_text(std::string_view utf8, std::string& out);
  void to_initial_state(std::string& out);
  const std::string& stand_in(char32_t c);
  bool charset_holds(std::string_view utf8);

  void* cd_ = nullptr;     // iconv descriptor UTF-8 -> charset, null for UTF-8
  void* probe_ = nullptr;  // a second one, to try characters without touching cd_'s state
  std::unordered_map<char32_t, std::string> stand_ins_;  // UTF-8 of what each missing character becomes
};

}  // namespace tav::platform
