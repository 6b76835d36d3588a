// The user's terminal: the keyboard in raw mode, the text VRAM shown live, and the terminal given
// back as it was found on every way out of the process.
#pragma once

#include "platform/frame_encoder.hpp"
#include "platform/key_decoder.hpp"
#include "platform/keyboard.hpp"
#include "platform/terminal_renderer.hpp"
#include "platform/text_output.hpp"
#include "platform/vram_screen.hpp"
#include "platform/waiter.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>

namespace tav::platform {

class terminal final : public keyboard {
 public:
  // The controlling terminal, or null when there is none. With replay_at_exit (standard output
  // is this terminal), the text on the screen is written out as plain lines when the program
  // ends, so that what the program printed stays in the user's terminal. Everything is written
  // in `charset`, the charset of standard output.
  static std::unique_ptr<terminal> open(vram_screen& screen, event_gate& gate, bool replay_at_exit,
                                        const charset_choice& charset = {});
  ~terminal() override;
  terminal(const terminal&) = delete;
  terminal& operator=(const terminal&) = delete;

  bool esc_held() override;
  bool shift_held() override;
  bool key_waiting() override;
  void reset() override;

  // Shows the screen live from now on (the first wait or question to the keyboard calls it).
  void go_live();
  // Draws what has changed, now, when the screen is live (text that a waiting statement prints
  // goes out at once).
  void render_now();
  // While a program runs on the screen: from now on the bytes typed go to `to_program` (called
  // from the key reader's thread) instead of the keyboard, the keyboard protocol is left so that
  // keys come as the plain bytes a program expects, and Ctrl-C and the other signal keys are bytes
  // for the program too. The screen goes live and stays live. end_pass_through() takes the
  // keyboard back; when it returns, `to_program` is no longer called.
  void begin_pass_through(std::function<void(std::string_view)> to_program);
  void end_pass_through();

  // Gives the terminal back; idempotent.
  void finish();

  // Run from signal handlers: the async-signal-safe part of giving the terminal back.
  void restore_from_signal() const;
  void resume_from_signal();

 private:
  terminal(int fd, const termios& saved, vram_screen& screen, event_gate& gate, bool replay,
           const charset_choice& charset);
  void input_loop();
  void render_loop();
  void draw_locked(bool full);
  void set_raw() const;
  void write_all(std::string_view bytes) const;
  void wake_render() const;
  void replay_text();

  int fd_;
  termios saved_;
  vram_screen& screen_;
  event_gate& gate_;
  bool replay_;

  std::once_flag live_once_;
  std::atomic<bool> live_{false};
  std::atomic<bool> stopping_{false};
  bool finished_ = false;
  int wake_fd_ = -1;  // eventfd: the render thread's doorbell (also rung from signal handlers)
  int stop_fd_ = -1;  // eventfd: tells the input thread to end
  std::atomic<bool> dirty_{false};
  std::atomic<bool> full_redraw_{true};

  std::mutex render_mutex_;
  terminal_renderer renderer_;  // knows what the terminal shows now
  frame_encoder encoder_;
  std::chrono::steady_clock::time_point last_frame_{};

  std::mutex keys_mutex_;
  key_decoder decoder_{key_protocol::plain};
  std::condition_variable protocol_decided_cv_;
  bool protocol_decided_ = false;
  key_protocol protocol_ = key_protocol::plain;
  std::chrono::steady_clock::time_point queried_at_{};
  std::function<void(std::string_view)> pass_to_;  // set while a program has the keyboard
  std::atomic<bool> passing_{false};

  // The bytes that give the terminal back, kept ready for the signal handlers.
  std::atomic<const char*> leave_bytes_{"\x1b[0m\x1b[?25h\x1b[?1049l"};

  std::thread input_thread_;
  std::thread render_thread_;
};

// Standard output when it is the terminal: messages go into the VRAM at the shared cursor, a
// line end as CR LF, as DOS's text mode wrote them.
class screen_text_output final : public text_output {
 public:
  screen_text_output(vram_screen& screen, terminal* term) : screen_(screen), terminal_(term) {}
  void write(std::string_view sjis) override;
  void flush() override;

 private:
  vram_screen& screen_;
  terminal* terminal_;
};

}  // namespace tav::platform
