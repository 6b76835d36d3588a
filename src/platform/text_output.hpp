// Standard output as the program sees it: a text stream that takes Shift-JIS bytes. The real one
// converts them to the charset of the user's locale (or TAV98_CHARSET) on the way out.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace tav::platform {

class text_output {
 public:
  virtual ~text_output() = default;
  virtual void write(std::string_view sjis) = 0;
  // Makes everything written so far visible. Called before the program sleeps, waits or ends.
  virtual void flush() {}
};

// Formats with a fixed format (never one taken from input) and writes the result.
void print(text_output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_text(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

enum class output_charset { utf8, shift_jis, other };

struct charset_choice {
  output_charset kind = output_charset::utf8;
  std::string codeset;  // for `other`: the charset's name, as iconv knows it
  // The name to show: "UTF-8", "SHIFT_JIS" or the codeset.
  std::string name() const;
};

// TAV98_CHARSET (any name iconv can convert to) wins; otherwise the locale's codeset: UTF-8 for
// UTF-8, C and POSIX locales; Shift-JIS unchanged for Shift_JIS and CP932; any other through
// iconv. A TAV98_CHARSET that iconv does not know is not used: `warning` (when given) gets the
// line that says so, and the locale's charset is chosen.
charset_choice choose_charset(const char* override_value, const char* locale_codeset, std::string* warning = nullptr);
// The same, from the environment and the current locale. A warning goes to standard error as one
// line, after "PROGRAM: " when a program name is given.
charset_choice choose_charset_from_environment(const char* program = nullptr);

// UTF-8 text in the chosen charset (Shift-JIS as CP932); a character the charset lacks becomes
// "?". For programs whose texts are UTF-8, such as song titles.
std::string utf8_to_charset(std::string_view utf8, const charset_choice& charset);

// Writes to a file descriptor, converting Shift-JIS to the chosen charset. Buffers until flush().
class fd_text_output final : public text_output {
 public:
  fd_text_output(int fd, charset_choice charset);
  ~fd_text_output() override;
  fd_text_output(const fd_text_output&) = delete;
  fd_text_output& operator=(const fd_text_output&) = delete;

  void write(std::string_view sjis) override;
  void flush() override;

 private:
  struct impl;
  impl* impl_;
};

}  // namespace tav::platform
