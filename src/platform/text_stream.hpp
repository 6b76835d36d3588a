// A file read the way DOS text mode read it: every CR byte is dropped wherever it stands, and a
// Ctrl-Z byte ends the file just as its physical end does. A read error also ends it, so reading
// never repeats forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tav::platform {

class text_stream {
 public:
  static constexpr int eof = -1;

  // Reads from memory; the bytes must outlive the stream.
  explicit text_stream(std::span<const std::uint8_t> bytes);
  // Takes ownership of an open file descriptor.
  explicit text_stream(int fd);
  ~text_stream();
  text_stream(const text_stream&) = delete;
  text_stream& operator=(const text_stream&) = delete;

  // The next byte (0-255) or eof.
  int get() {
    for (;;) {
      if (pos_ == end_ && !refill()) return eof;
      const std::uint8_t b = *pos_++;
      if (b == 0x0D) continue;
      if (b == 0x1A) {
        ended_ = true;
        pos_ = end_;
        return eof;
      }
      return b;
    }
  }

 private:
  bool refill();

  int fd_ = -1;
  bool ended_ = false;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Opens a regular file for text-mode reading; null when it cannot be opened or is not a regular
// file (a directory, a device).
std::unique_ptr<text_stream> open_text_file(const std::string& path);

}  // namespace tav::platform
