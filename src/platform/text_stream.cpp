#include "platform/text_stream.hpp"

#include "platform/sjis.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::platform {

namespace {

constexpr std::size_t buffer_size = 64 * 1024;
constexpr std::uint8_t byte_order_mark[] = {0xEF, 0xBB, 0xBF};

bool starts_with_bom(std::span<const std::uint8_t> text) {
  return text.size() >= 3 && std::equal(std::begin(byte_order_mark), std::end(byte_order_mark), text.begin());
}

// The text up to (without) its first Ctrl-Z: what text mode reads.
std::span<const std::uint8_t> up_to_end_mark(std::span<const std::uint8_t> bytes) {
  const auto mark = std::find(bytes.begin(), bytes.end(), text_stream::end_of_file_mark);
  return bytes.first(static_cast<std::size_t>(mark - bytes.begin()));
}

// A byte that is a half-width katakana in Shift-JIS.
constexpr bool is_half_width_katakana(std::uint8_t b) { return b >= 0xA1 && b <= 0xDF; }

}  // namespace

// UTF-8 into CP932, in pieces: a character cut off at the end of one piece is completed by the
// next. Lines are counted as the text goes by, for the errors. A Ctrl-Z is handed on, and nothing
// after it is converted: the file ends there.
class utf8_to_cp932 {
 public:
  explicit utf8_to_cp932(std::vector<text_stream::conversion_error>& errors) : errors_(errors) {}

  void feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    std::size_t i = 0;
    // First the character that the last piece left unfinished.
    while (carried_ > 0 && i < in.size() && !stopped_) {
      carry_[carried_++] = in[i++];
      const utf8_char c = next_utf8(carry_, carry_ + carried_);
      if (c.length == 0) continue;
      const int used = c.length > 0 ? c.length : -c.length;
      put(c, carry_[0], out);
      i -= static_cast<std::size_t>(carried_ - used);  // bytes after it are read again from `in`
      carried_ = 0;
    }
    const std::uint8_t* p = in.data() + i;
    const std::uint8_t* const end = in.data() + in.size();
    out.reserve(out.size() + static_cast<std::size_t>(end - p));
    while (p < end && !stopped_) {
      if (*p < 0x80 && *p != '\n' && *p != text_stream::end_of_file_mark) {
        out.push_back(*p++);  // ASCII as it stands
        continue;
      }
      const utf8_char c = next_utf8(p, end);
      if (c.length == 0) {
        carried_ = static_cast<int>(end - p);  // at most 3 bytes
        std::copy(p, end, carry_);
        return;
      }
      put(c, *p, out);
      p += c.length > 0 ? c.length : -c.length;
    }
  }

  // A character still unfinished at the end of the file is no UTF-8.
  void finish(std::vector<std::uint8_t>& out) {
    if (carried_ > 0 && !stopped_) put(utf8_char{-carried_, 0}, carry_[0], out);
    carried_ = 0;
  }

 private:
  void put(const utf8_char& c, std::uint8_t first, std::vector<std::uint8_t>& out) {
    if (c.length < 0) {
      replace({line_, 0, first}, out);
      return;
    }
    if (c.code < 0x80) {
      out.push_back(static_cast<std::uint8_t>(c.code));
      if (c.code == '\n') {
        ++line_;
        line_has_error_ = false;
      } else if (c.code == text_stream::end_of_file_mark) {
        stopped_ = true;
      }
      return;
    }
    const int code = encode_cp932(c.code);
    if (code < 0) {
      replace({line_, c.code, -1}, out);
    } else if (code < 0x100) {
      out.push_back(static_cast<std::uint8_t>(code));
    } else {
      out.push_back(static_cast<std::uint8_t>(code >> 8));
      out.push_back(static_cast<std::uint8_t>(code & 0xFF));
    }
  }

  void replace(const text_stream::conversion_error& e, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(geta_mark[0]));
    out.push_back(static_cast<std::uint8_t>(geta_mark[1]));
    if (!line_has_error_) errors_.push_back(e);
    line_has_error_ = true;
  }

  std::vector<text_stream::conversion_error>& errors_;
  std::uint8_t carry_[4] = {};
  int carried_ = 0;
  std::uint32_t line_ = 1;
  bool line_has_error_ = false;
  bool stopped_ = false;
};

bool looks_like_utf8(std::span<const std::uint8_t> text) {
  if (starts_with_bom(text)) return true;
  bool multi_byte = false, longer_than_two = false;
  bool all_in_cp932 = true, some_not_katakana = false;
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const utf8_char c = next_utf8(p, end);
    if (c.length <= 0) return false;  // no UTF-8, or cut off at the end
    multi_byte = true;
    if (c.length > 2) {
      longer_than_two = true;
    } else {
      if (encode_cp932(c.code) < 0) all_in_cp932 = false;
      if (!is_half_width_katakana(p[1])) some_not_katakana = true;  // the first byte always is one
    }
    p += c.length;
  }
  return multi_byte && (longer_than_two || (all_in_cp932 && some_not_katakana));
}

text_stream::text_stream(std::span<const std::uint8_t> bytes) : ended_(true) { take_first_part(bytes, true); }

text_stream::text_stream(int fd) : fd_(fd) {
  // The first part, up to one byte past the limit, so that a file of exactly the limit is whole.
  bool whole = false;
  std::size_t have = 0;
  for (;;) {
    if (head_.size() < have + buffer_size) head_.resize(std::min(have + buffer_size, whole_file_limit + 1));
    if (have == head_.size()) break;
    const ssize_t n = ::read(fd_, head_.data() + have, head_.size() - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      whole = true;  // end of file, or a read error: both end the file
      break;
    }
  }
  head_.resize(have);
  ended_ = whole;
  take_first_part(head_, whole);
}

text_stream::~text_stream() {
  if (fd_ >= 0) ::close(fd_);
}

void text_stream::take_first_part(std::span<const std::uint8_t> text, bool whole) {
  const bool utf8 = whole ? looks_like_utf8(up_to_end_mark(text)) : starts_with_bom(text);
  if (!utf8) {
    pos_ = text.data();
    end_ = pos_ + text.size();
    return;
  }
  charset_ = charset::utf8;
  converter_ = std::make_unique<utf8_to_cp932>(errors_);
  const std::span<const std::uint8_t> body = starts_with_bom(text) ? text.subspan(3) : text;
  converter_->feed(body, converted_);
  if (whole) converter_->finish(converted_);
  pos_ = converted_.data();
  end_ = pos_ + converted_.size();
}

bool text_stream::refill() {
  if (ended_ || fd_ < 0) return false;
  if (!buffer_) buffer_.reset(new std::uint8_t[buffer_size]);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), buffer_size);
    if (n > 0) {
      if (!converter_) {
        pos_ = buffer_.get();
        end_ = pos_ + n;
        return true;
      }
      converted_.clear();
      converter_->feed({buffer_.get(), static_cast<std::size_t>(n)}, converted_);
      if (converted_.empty()) continue;  // only the start of a character
      pos_ = converted_.data();
      end_ = pos_ + converted_.size();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;  // end of file, or a read error: both end the file
    if (!converter_) return false;
    converted_.clear();
    converter_->finish(converted_);
    pos_ = converted_.data();
    end_ = pos_ + converted_.size();
    return pos_ != end_;
  }
}

std::unique_ptr<text_stream> open_text_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; only regular files are taken.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<text_stream>(fd);
}

}  // namespace tav::platform
