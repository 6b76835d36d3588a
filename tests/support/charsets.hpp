// Charsets for tests: Shift-JIS texts written readably, and Japanese locales.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::testing {

// UTF-8 text in CP932, through iconv (the test fails on a character CP932 lacks).
std::string cp932(std::string_view utf8);

// Bytes in `charset` read back into UTF-8 from its initial state, through iconv; nothing when they
// are not valid in it.
std::optional<std::string> decoded(std::string_view bytes, const std::string& charset);

// Japanese locales, for programs that speak the locale's charset. They are made with localedef
// from the system's locale sources into a directory of the test's own (no root needed), once
// per test process; a program finds them through LOCPATH.

struct test_locale {
  std::string name;      // for LC_ALL, e.g. "ja_JP.eucJP"
  std::string locpath;   // for LOCPATH; empty when the locale could not be made
  std::string problem;   // why not
};

// ja_JP with the given charmap ("UTF-8", "EUC-JP", "SHIFT_JIS").
const test_locale& japanese_locale(const std::string& charmap);

}  // namespace tav::testing
