// Turns snapshots of the text VRAM into the bytes that show them on a terminal: the screen at the
// terminal's top-left on a black background, only the cells that changed, in one string per frame.
// The function does no I/O; the caller writes the string with one write.
#pragma once

#include "platform/vram_screen.hpp"

#include <string>

namespace tav::platform {

struct render_options {
  bool synchronized_output = true;  // wrap each frame in DEC private mode 2026
};

// The bytes (UTF-8 text and escape sequences) that turn a terminal showing `before` into one
// showing `after`. before == nullptr means the terminal shows something unknown: the screen is
// cleared and every row, the cursor and its visibility are sent. An unchanged frame gives an
// empty string.
//
// A glyph whose width terminals disagree on (East Asian Ambiguous, such as ■ or box drawing) is
// followed by an explicit cursor placement, so the cells after it hold whether the terminal drew
// it one cell wide or two. While the function-key line is shown, row 25 is a bar of ten key labels.
std::string render_frame(const screen_image* before, const screen_image& after,
                         const render_options& options = {});

}  // namespace tav::platform
