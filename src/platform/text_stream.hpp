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
  // Reads from memory; the bytes must outlive the stream.
  explicit text_stream(std::span<const std::uint8_t> bytes);
  // Takes ownership of an open file descriptor.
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

  static constexpr std::uint8_t carriage_return = 0x0D;
  static constexpr std::uint8_t end_of_file_mark = 0x1A;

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
