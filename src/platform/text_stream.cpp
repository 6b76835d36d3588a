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
      const std::uint8_t* run = p;  // ASCII as it stands, a run at a time
      while (run < end && *run < 0x80 && *run != '\n' && *run != text_stream::end_of_file_mark) ++run;
      out.insert(out.end(), p, run);
      p = run;
      if (p == end) break;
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

// Tells UTF-8 from Shift-JIS as the text goes by, in pieces: decided at a byte-order mark (UTF-8)
// and at the first bytes that are no UTF-8 (Shift-JIS), else by what the whole text (up to a
// Ctrl-Z) held.
class utf8_detector {
 public:
  bool decided() const { return state_ != state::open; }
  bool is_utf8() const { return state_ == state::utf8; }
  bool has_bom() const { return bom_; }

  void feed(std::span<const std::uint8_t> piece) {
    std::size_t i = 0;
    while (carried_ > 0 && i < piece.size() && !decided()) {
      carry_[carried_++] = piece[i++];
      const utf8_char c = next_utf8(carry_, carry_ + carried_);
      if (c.length == 0) continue;
      take(c, carry_);
      i -= static_cast<std::size_t>(carried_ - (c.length > 0 ? c.length : -c.length));
      carried_ = 0;
    }
    const std::uint8_t* p = piece.data() + i;
    const std::uint8_t* const end = piece.data() + piece.size();
    while (p < end && !decided()) {
      if (*p < 0x80) {
        if (*p == text_stream::end_of_file_mark) return finish();
        ++p;
        at_start_ = false;
        continue;
      }
      const utf8_char c = next_utf8(p, end);
      if (c.length == 0) {
        carried_ = static_cast<int>(end - p);
        std::copy(p, end, carry_);
        return;
      }
      take(c, p);
      p += c.length > 0 ? c.length : -c.length;
    }
  }

  // The text has ended: what is still open is decided by what it held.
  void finish() {
    if (decided()) return;
    if (carried_ > 0) {
      state_ = state::shift_jis;  // a character cut off at the end
      return;
    }
    const bool utf8 = multi_byte_ && (longer_than_two_ || (all_in_cp932_ && some_not_katakana_));
    state_ = utf8 ? state::utf8 : state::shift_jis;
  }

 private:
  enum class state { open, utf8, shift_jis };

  void take(const utf8_char& c, const std::uint8_t* bytes) {
    const bool first = at_start_;
    at_start_ = false;
    if (c.length < 0) {
      state_ = state::shift_jis;
      return;
    }
    if (first && c.code == 0xFEFF) {
      bom_ = true;
      state_ = state::utf8;
      return;
    }
    multi_byte_ = true;
    if (c.length > 2) {
      longer_than_two_ = true;
    } else {
      if (encode_cp932(c.code) < 0) all_in_cp932_ = false;
      if (!is_half_width_katakana(bytes[1])) some_not_katakana_ = true;  // the first byte always is one
    }
  }

  state state_ = state::open;
  bool at_start_ = true, bom_ = false;
  bool multi_byte_ = false, longer_than_two_ = false;
  bool all_in_cp932_ = true, some_not_katakana_ = false;
  std::uint8_t carry_[4] = {};
  int carried_ = 0;
};

bool looks_like_utf8(std::span<const std::uint8_t> text) {
  utf8_detector d;
  d.feed(text);
  d.finish();
  return d.is_utf8();
}

text_stream::text_stream(std::span<const std::uint8_t> bytes) : ended_(true) {
  utf8_detector d;
  d.feed(bytes);
  d.finish();
  take_first_part(bytes, d.is_utf8(), d.has_bom(), true);
}

text_stream::text_stream(int fd) : fd_(fd) {
  // Read ahead until the charset is known: at once for a byte-order mark, at the first bytes
  // that are no UTF-8 (the first Japanese character of a Shift-JIS file), else at the end of the
  // file (or its Ctrl-Z), or when the limit is passed.
  utf8_detector d;
  bool at_end = false;
  std::size_t have = 0;
  while (!d.decided() && have <= whole_file_limit) {
    if (head_.size() < have + buffer_size) head_.resize(std::min(have + buffer_size, whole_file_limit + 1));
    const ssize_t n = ::read(fd_, head_.data() + have, head_.size() - have);
    if (n > 0) {
      d.feed({head_.data() + have, static_cast<std::size_t>(n)});
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      at_end = true;  // end of file, or a read error: both end the file
      break;
    }
  }
  head_.resize(have);
  if (at_end) d.finish();
  ended_ = at_end;
  take_first_part(head_, d.is_utf8(), d.has_bom(), at_end);
}

text_stream::~text_stream() {
  if (fd_ >= 0) ::close(fd_);
}

void text_stream::take_first_part(std::span<const std::uint8_t> text, bool utf8, bool bom, bool at_end) {
  if (!utf8) {
    pos_ = text.data();
    end_ = pos_ + text.size();
    return;
  }
  charset_ = charset::utf8;
  converter_ = std::make_unique<utf8_to_cp932>(errors_);
  converter_->feed(bom ? text.subspan(3) : text, converted_);
  if (at_end) converter_->finish(converted_);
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
