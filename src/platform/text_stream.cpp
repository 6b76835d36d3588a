#include "platform/text_stream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::platform {

namespace {
constexpr std::size_t buffer_size = 64 * 1024;
}

text_stream::text_stream(std::span<const std::uint8_t> bytes)
    : ended_(true), pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

text_stream::text_stream(int fd) : fd_(fd), buffer_(new std::uint8_t[buffer_size]) {
  pos_ = end_ = buffer_.get();
}

text_stream::~text_stream() {
  if (fd_ >= 0) ::close(fd_);
}

bool text_stream::refill() {
  if (ended_ || fd_ < 0) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), buffer_size);
    if (n > 0) {
      pos_ = buffer_.get();
      end_ = pos_ + n;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;  // end of file, or a read error: both end the file
    return false;
  }
}

std::unique_ptr<text_stream> open_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<text_stream>(fd);
}

}  // namespace tav::platform
