// The terminal that the fuzz targets play bytes into and read back cell by cell: libvterm, 80x25,
// UTF-8, keeping track of whether the cursor is shown.
#pragma once

#include "platform/vram_screen.hpp"

#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tav::fuzz {

class vterm_terminal {
 public:
  // With `alternate_screen`, it has one to switch to, as a program's terminal has.
  explicit vterm_terminal(bool alternate_screen = false) {
    vt_ = vterm_new(platform::screen_rows, platform::screen_columns);
    vterm_set_utf8(vt_, 1);
    vts_ = vterm_obtain_screen(vt_);
    if (alternate_screen) vterm_screen_enable_altscreen(vts_, 1);
    vterm_screen_reset(vts_, 1);
    callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<vterm_terminal*>(user)->cursor_visible_ = val->boolean != 0;
      return 1;
    };
    vterm_screen_set_callbacks(vts_, &callbacks_, this);
  }
  ~vterm_terminal() { vterm_free(vt_); }
  vterm_terminal(const vterm_terminal&) = delete;
  vterm_terminal& operator=(const vterm_terminal&) = delete;

  void play(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(vts_);
  }
  VTermScreenCell at(int x, int y) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(vts_, VTermPos{y, x}, &c);
    return c;
  }
  VTermPos cursor() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  VTerm* vt_;
  VTermScreen* vts_;
  VTermScreenCallbacks callbacks_{};
  bool cursor_visible_ = true;
};

// What libvterm puts in the second cell of a two-cell character.
constexpr std::uint32_t vterm_continuation = 0xFFFFFFFF;

}  // namespace tav::fuzz
