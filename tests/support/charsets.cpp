#include "support/charsets.hpp"

#include "support/files.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iconv.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace tav::testing {

namespace {

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin:/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return name;
}

}  // namespace

std::optional<std::string> decoded(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  const std::size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string cp932(std::string_view utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string in(utf8), out(utf8.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size(), ol = out.size();
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  EXPECT_NE(r, static_cast<std::size_t>(-1)) << "CP932 lacks a character of " << utf8;
  out.resize(out.size() - ol);
  return out;
}

const test_locale& japanese_locale(const std::string& charmap) {
  static temp_dir dir;  // removed when the test process ends
  static std::map<std::string, test_locale> made;
  if (const auto it = made.find(charmap); it != made.end()) return it->second;
  test_locale l;
  l.name = "ja_JP." + (charmap == "EUC-JP" ? std::string("eucJP") : charmap == "SHIFT_JIS" ? "SJIS" : charmap);
  process_options o;
  o.timeout = std::chrono::seconds(60);
  // Shift-JIS is not ASCII-compatible at 5Ch and 7Eh, which localedef warns of (exit code 1) and
  // takes all the same.
  const auto r = run_process({find_program("localedef"), "-c", "--no-warnings=ascii", "-i", "ja_JP", "-f", charmap, dir / l.name}, o);
  if (std::filesystem::exists(dir / (l.name + "/LC_CTYPE")))
    l.locpath = dir.path();
  else
    l.problem = "localedef -i ja_JP -f " + charmap + " failed (exit " + std::to_string(r.exit_code) + "): " + r.err +
                " (scripts/install-deps.sh installs the locale sources)";
  return made.emplace(charmap, std::move(l)).first->second;
}

}  // namespace tav::testing
