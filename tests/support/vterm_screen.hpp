// An independent terminal emulator (libvterm) of 80x25 for end-to-end tests: what a program wrote
// to its terminal fed in, the rows and the cursor read back.
#pragma once

#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace tav::testing {

class vterm_screen {
 public:
  vterm_screen(int rows = 25, int columns = 80);
  ~vterm_screen();
  vterm_screen(const vterm_screen&) = delete;
  vterm_screen& operator=(const vterm_screen&) = delete;

  void feed(std::string_view bytes);
  // A row (1-based) as UTF-8, without its trailing blanks.
  std::string row(int row) const;
  // The cursor's 1-based row and column.
  int cursor_row() const;
  int cursor_column() const;

 private:
  int columns_;
  VTerm* vt_;
  VTermScreen* screen_;
};

}  // namespace tav::testing
