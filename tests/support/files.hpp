// Temporary directories and files for tests.
#pragma once

#include <string>
#include <string_view>

namespace tav::testing {

// A fresh directory (mode 0700) under $TMPDIR, removed with everything in it at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // Writes bytes to a file below the directory (creating subdirectories) and returns its path.
  std::string write(std::string_view relative, std::string_view bytes) const;
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

}  // namespace tav::testing
