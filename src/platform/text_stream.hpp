// A file read the way DOS text mode read it: every CR byte is dropped wherever it stands, and a
// Ctrl-Z byte ends the file just as its physical end does. A read error also ends it, so reading
// never repeats forever.
//
// Scenarios and settings are Shift-JIS, but a file written in UTF-8 is recognised and handed on
// converted to CP932, so that everything after the stream sees the Shift-JIS text it would have
// seen had the file been written so: the same bytes, lines and limits. A file counts as UTF-8
// when it begins with a byte-order mark, or when its text (up to a Ctrl-Z) is well-formed UTF-8
// holding a character of more than one byte. Two half-width katakana in Shift-JIS can make a
// well-formed two-byte UTF-8 character (ﾃｽ are the bytes of ý), so a file whose only such
// characters are of two bytes counts as UTF-8 only when CP932 has every one of them and at least
// one of them is no such pair of katakana. UTF-8 is looked for in files of up to 16 MiB; a larger
// one is UTF-8 only with a byte-order mark.
//
// A file is read ahead only until its charset is known: a Shift-JIS file at its first Japanese
// character (which is no UTF-8), a file with a byte-order mark at once; both are then read on in
// pieces. Only a file that is well-formed UTF-8 so far is read ahead further, up to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tav::platform {

class utf8_to_cp932;

class text_stream {
 public:
  enum class charset { shift_jis, utf8 };

  // A character of a UTF-8 file that CP932 cannot hold, or bytes that are no UTF-8. It is handed
  // on as 〓; only the first of each line is recorded.
  struct conversion_error {
    std::uint32_t line;     // counted from 1
    char32_t character;     // the character, when the bytes were UTF-8
    int byte;               // else the first byte that was not UTF-8 (-1 when a character)
    bool operator==(const conversion_error&) const = default;
  };

  // UTF-8 without a byte-order mark is looked for in files up to this size.
  static constexpr std::size_t whole_file_limit = 16 * 1024 * 1024;

  // Reads from memory; the bytes must outlive the stream.
  explicit text_stream(std::span<const std::uint8_t> bytes);
  // Takes ownership of an open file descriptor, and reads ahead as far as telling the charset
  // needs (whole_file_limit at most).
  explicit text_stream(int fd);
  ~text_stream();
  text_stream(const text_stream&) = delete;
  text_stream& operator=(const text_stream&) = delete;

  // The bytes read ahead and not yet consumed, read afresh when there are none; empty once the
  // file has ended. They are raw: the reader drops CR and stops at Ctrl-Z itself (see below), so
  // that it can scan a whole buffer in one tight loop.
  std::span<const std::uint8_t> chunk() {
    if (pos_ == end_ && !refill()) return {};
    return {pos_, end_};
  }
  // Marks the bytes of the current chunk before p as consumed.
  void consume_to(const std::uint8_t* p) { pos_ = p; }
  // A Ctrl-Z was met: the file ends here.
  void end_here() {
    ended_ = true;
    pos_ = end_;
  }

  charset source_charset() const { return charset_; }
  // What did not convert so far, in the order of the file.
  const std::vector<conversion_error>& conversion_errors() const { return errors_; }

  static constexpr std::uint8_t carriage_return = 0x0D;
  static constexpr std::uint8_t end_of_file_mark = 0x1A;

 private:
  bool refill();
  // Serves the text read ahead: as it is, or converted (without its byte-order mark).
  void take_first_part(std::span<const std::uint8_t> text, bool utf8, bool bom, bool at_end);

  int fd_ = -1;
  bool ended_ = false;
  charset charset_ = charset::shift_jis;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buffer_;  // the reads after the first part of a large file
  std::vector<std::uint8_t> head_;          // what was read ahead, as read
  std::vector<std::uint8_t> converted_;     // CP932 text of a UTF-8 file, served from here
  std::unique_ptr<utf8_to_cp932> converter_;
  std::vector<conversion_error> errors_;
};

// True when text (read whole, up to its first Ctrl-Z) is taken for UTF-8, as described above.
bool looks_like_utf8(std::span<const std::uint8_t> text);

// Opens a regular file for text-mode reading; null when it cannot be opened or is not a regular
// file (a directory, a device, a FIFO: opening never waits for a writer).
std::unique_ptr<text_stream> open_text_file(const std::string& path);

}  // namespace tav::platform
