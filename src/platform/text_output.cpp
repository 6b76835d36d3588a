#include "platform/text_output.hpp"

#include "platform/iconv_text.hpp"
#include "platform/sjis.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <strings.h>
#include <unistd.h>

namespace tav::platform {

std::string vformat_text(const char* format, std::va_list args) {
  char small[256];
  std::va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string format_text(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string s = vformat_text(format, args);
  va_end(args);
  return s;
}

void print(text_output& out, const char* format, ...) {
  // Most messages fit on the stack; only long ones (a statement quoted whole) take the heap.
  char small[256];
  std::va_list args;
  va_start(args, format);
  std::va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small)
    out.write(std::string_view(small, static_cast<std::size_t>(n)));
  else if (n >= 0)
    out.write(vformat_text(format, args));
  va_end(args);
}

namespace {

bool same_name(const char* a, const char* b) { return a != nullptr && ::strcasecmp(a, b) == 0; }

bool is_sjis_name(const char* s) {
  return same_name(s, "SHIFT_JIS") || same_name(s, "SHIFT-JIS") || same_name(s, "SJIS") ||
         same_name(s, "CP932") || same_name(s, "WINDOWS-31J") || same_name(s, "MS_KANJI");
}

bool is_utf8_name(const char* s) { return same_name(s, "UTF-8") || same_name(s, "UTF8"); }

}  // namespace

std::string charset_choice::name() const {
  switch (kind) {
    case output_charset::utf8: return "UTF-8";
    case output_charset::shift_jis: return "SHIFT_JIS";
    case output_charset::other: return codeset;
  }
  return codeset;
}

namespace {

charset_choice charset_of_locale(const char* codeset) {
  if (codeset == nullptr || *codeset == '\0' || is_utf8_name(codeset) || same_name(codeset, "ANSI_X3.4-1968") ||
      same_name(codeset, "ASCII"))
    return {output_charset::utf8, {}};
  if (is_sjis_name(codeset)) return {output_charset::shift_jis, {}};
  return {output_charset::other, codeset};
}

// True when iconv can convert UTF-8 text into the charset.
bool iconv_knows(const char* name) {
  iconv_t cd = iconv_open(name, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

}  // namespace

charset_choice choose_charset(const char* override_value, const char* locale_codeset, std::string* warning) {
  const charset_choice of_locale = charset_of_locale(locale_codeset);
  if (override_value == nullptr || *override_value == '\0') return of_locale;
  if (is_sjis_name(override_value)) return {output_charset::shift_jis, {}};
  if (is_utf8_name(override_value)) return {output_charset::utf8, {}};
  if (iconv_knows(override_value)) return {output_charset::other, override_value};
  if (warning != nullptr)
    *warning = std::string("TAV98_CHARSET=") + override_value + ": no such charset; the locale's charset (" +
               of_locale.name() + ") is used";
  return of_locale;
}

charset_choice choose_charset_from_environment(const char* program) {
  std::setlocale(LC_CTYPE, "");
  std::string warning;
  const charset_choice choice = choose_charset(std::getenv("TAV98_CHARSET"), nl_langinfo(CODESET), &warning);
  if (!warning.empty()) {
    if (program != nullptr) std::fprintf(stderr, "%s: ", program);
    std::fprintf(stderr, "%s\n", warning.c_str());
  }
  return choice;
}

namespace {

// Converts UTF-8 through an open iconv descriptor, one "?" for each character it cannot take.
void convert_utf8(iconv_t cd, std::string_view utf8, std::string& out) {
  iconv_text(cd, utf8, out, [&out](std::string_view rest, int) {
    out += '?';
    std::size_t n = 1;  // past one UTF-8 character
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
    return n;
  });
}

}  // namespace

std::string utf8_to_charset(std::string_view utf8, const charset_choice& charset) {
  if (charset.kind == output_charset::utf8) return std::string(utf8);
  const std::string target = (charset.kind == output_charset::shift_jis ? std::string("CP932") : charset.codeset) +
                             "//TRANSLIT";
  iconv_t cd = iconv_open(target.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string out;
  convert_utf8(cd, utf8, out);
  iconv_close(cd);
  return out;
}

struct fd_text_output::impl {
  int fd;
  charset_choice charset;
  sjis_decoder decoder;
  std::string pending;  // converted bytes not yet written
  iconv_t to_other = reinterpret_cast<iconv_t>(-1);

  void write_all(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // a closed pipe or a full disk: the output is lost, the program goes on
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  void emit_utf8(const std::string& utf8) {
    if (charset.kind != output_charset::other || to_other == reinterpret_cast<iconv_t>(-1)) {
      pending += utf8;
      return;
    }
    // Convert into the locale's charset, one character at a time past anything it lacks.
    convert_utf8(to_other, utf8, pending);
  }
};

fd_text_output::fd_text_output(int fd, charset_choice charset) : impl_(new impl{fd, std::move(charset), {}, {}}) {
  if (impl_->charset.kind == output_charset::other) {
    const std::string target = impl_->charset.codeset + "//TRANSLIT";
    impl_->to_other = iconv_open(target.c_str(), "UTF-8");
  }
}

fd_text_output::~fd_text_output() {
  flush();
  if (impl_->to_other != reinterpret_cast<iconv_t>(-1)) iconv_close(impl_->to_other);
  delete impl_;
}

void fd_text_output::write(std::string_view sjis) {
  if (impl_->charset.kind == output_charset::shift_jis) {
    impl_->pending.append(sjis);
  } else {
    std::string utf8;
    impl_->decoder.decode(sjis, utf8);
    impl_->emit_utf8(utf8);
  }
  if (impl_->pending.size() >= 16 * 1024) flush();
}

void fd_text_output::flush() {
  impl_->write_all(impl_->pending.data(), impl_->pending.size());
  impl_->pending.clear();
}

}  // namespace tav::platform
