#include "platform/dos_files.hpp"

#include "platform/sjis.hpp"

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tav::platform {

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string s = dir;
  if (s.back() != '/') s += '/';
  s += name;
  return s;
}

std::optional<std::string> match_in_directory(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (equal_ignoring_case(entry, name) && (!best || entry < *best)) best = std::string(entry);
  }
  ::closedir(d);
  return best;
}

// Marks, for each byte of the name, whether it separates components.
std::vector<bool> separators_of(std::string_view name) {
  std::vector<bool> sep(name.size(), false);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(name[i]);
    if (b == '/' || b == '\\') {
      sep[i] = true;
    } else if (is_screen_lead_byte(b) && i + 1 < name.size() && name[i + 1] != '/') {
      ++i;  // the second byte of a double-byte character is never a separator
    }
  }
  return sep;
}

}  // namespace

std::size_t dos_directory_length(std::string_view name) {
  const std::vector<bool> sep = separators_of(name);
  for (std::size_t i = name.size(); i > 0; --i)
    if (sep[i - 1]) return i;
  return 0;
}

std::optional<std::string> find_dos_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::vector<bool> sep = separators_of(name);
  std::string path = sep[0] ? "/" : "";
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && sep[i]) ++i;
    const std::size_t start = i;
    while (i < name.size() && !sep[i]) ++i;
    const std::string_view component = name.substr(start, i - start);
    if (component.empty()) break;
    std::string candidate = join(path, component);
    if (component == "." || component == "..") {
      // Only a directory has them: "FILE.TAV\." names nothing.
      if (!is_directory(path.empty() ? "." : path)) return std::nullopt;
      path = std::move(candidate);
      continue;
    }
    if (exists(candidate)) {
      path = std::move(candidate);
      continue;
    }
    const auto match = match_in_directory(path, component);
    if (!match) return std::nullopt;
    path = join(path, *match);
  }
  if (path.empty()) return std::nullopt;
  return path;
}

bool names_existing_file(std::string_view dos_name) {
  const auto path = find_dos_path(dos_name);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string executable_directory() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return exe.substr(0, slash + 1);
}

}  // namespace tav::platform
