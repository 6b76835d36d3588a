// Text through an open iconv descriptor, a buffer at a time, with the caller deciding what stands
// for the input that the conversion cannot take.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace tav::platform {

// Converts `in` through `cd`, appending to `out`. Where the conversion stops at input it cannot
// take, `fault(rest, error)` is called with the input from there on (never empty) and errno
// (EILSEQ: bytes it cannot take; EINVAL: a character cut off at the end). It appends what stands
// for them and returns how many bytes of `rest` that was; 0 ends the conversion there.
template <class Fault>
void iconv_text(iconv_t cd, std::string_view in, std::string& out, Fault&& fault) {
  char* p = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char buf[1024];
    char* o = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = ::iconv(cd, &p, &left, &o, &room);
    out.append(buf, sizeof buf - room);
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    const std::size_t skip = std::min(fault(std::string_view(p, left), errno), left);
    if (skip == 0) return;
    p += skip;
    left -= skip;
  }
}

}  // namespace tav::platform
