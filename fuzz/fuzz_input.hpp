// Shared by the fuzz targets whose input is a script of operations rather than one file: the
// bytes read front to back as small numbers and pieces, with zeros once they run out, so that
// every input is a valid script and a short one is a short script. (Read them into variables one
// statement at a time: the order in which a call's arguments are worked out is not fixed, and an
// input must mean the same script to every compiler.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tav::fuzz {

class input_reader {
 public:
  explicit input_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return pos_ >= bytes_.size(); }
  std::size_t left() const { return bytes_.size() - pos_; }

  std::uint8_t byte() { return empty() ? 0 : bytes_[pos_++]; }
  std::uint16_t word() {
    const std::uint8_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  // A number from 0 to n - 1.
  unsigned below(unsigned n) { return n <= 256 ? byte() % n : word() % n; }

  // Up to n bytes (fewer at the end of the input).
  std::string_view take(std::size_t n) {
    n = std::min(n, left());
    const std::string_view s(reinterpret_cast<const char*>(bytes_.data()) + pos_, n);
    pos_ += n;
    return s;
  }
  // A piece whose length comes first: one byte, or two when `wide`.
  std::string_view piece(bool wide = false) { return take(wide ? word() : byte()); }
  std::string_view rest() { return take(left()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tav::fuzz

// The libFuzzer entry point of a target whose check returns what is broken (empty when all holds):
// the broken rule is printed and the run traps, so that libFuzzer keeps the input.
#ifndef TAV_FUZZ_CHECKS_ONLY
#include <cstdio>
#include <string>
#define TAV_FUZZ_ENTRY(target_name, check_function)                                    \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const std::string fault = check_function(std::span(data, size));                   \
    if (!fault.empty()) {                                                              \
      std::fprintf(stderr, "%s: %s\n", target_name, fault.c_str());                    \
      __builtin_trap();                                                                \
    }                                                                                  \
    return 0;                                                                          \
  }
#endif
