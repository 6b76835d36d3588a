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
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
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

  // Takes the keyboard from now on (the first wait or question to the keyboard calls it): raw
  // mode, the questions that tell which keyboard protocol the terminal speaks, that protocol, the
  // key reader. The user's screen stays as it is until something is drawn.
  void go_live();
  // Before a wait: once anything has been written to the text screen, the screen is shown (the
  // terminal's alternate screen) and what has changed is drawn: at once when the last frame went
  // out at least frame_gap ago, else by the render thread frame_gap after it, with all that
  // changed meanwhile.
  void render_now();
  // The same, except that it never is the first to show the screen (standard output's flush).
  void refresh();
  // While a program runs on the screen: from now on the bytes typed go to `to_program` (called
  // from the key reader's thread) instead of the keyboard, the keyboard protocol is left so that
  // keys come as the plain bytes a program expects, and Ctrl-C and the other signal keys are bytes
  // for the program too. The screen is shown and stays shown. end_pass_through() takes the
  // keyboard back; when it returns, `to_program` is no longer called.
  void begin_pass_through(std::function<void(std::string_view)> to_program);
  void end_pass_through();

  // Gives the terminal back; idempotent.
  void finish();

  // From signal handlers only. The async-signal-safe part of giving the terminal back, for the
  // signals that end the program; and the signals that the threads act on (SIGTSTP, SIGCONT,
  // SIGWINCH), handed to them.
  void restore_from_signal() const;
  void note_signal(int sig);

  // Frames closer together than this are made one: a burst of changes reaches the terminal as
  // at most one frame per gap, none of them delayed by more than the gap.
  static constexpr std::chrono::milliseconds frame_gap{4};
  // A change that no wait draws (a program's output, a resize) is drawn by the render thread this
  // long after it came: time for the pass that made it to end and draw it whole at its wait.
  static constexpr std::chrono::milliseconds render_grace{1};

 private:
  using time_point = std::chrono::steady_clock::time_point;

  terminal(int fd, const termios& saved, vram_screen& screen, event_gate& gate, bool replay,
           const charset_choice& charset);
  void input_loop();
  void render_loop();
  void draw_locked(bool full);
  void set_raw() const;
  void write_all(std::string_view bytes) const;
  void replay_text();

  // With render_mutex_ held.
  void render(bool may_show);
  void show_screen_locked();
  bool frame_due_locked() const;
  void frame_locked();
  // With render_mutex_ (where the screen changes) and keys_mutex_ held: what the terminal holds
  // of ours, the keyboard protocol pushed on the screen that is shown and the alternate screen.
  void enter_screen_locked();
  void leave_screen_locked();
  void take_protocol_locked();
  void drop_protocol_locked();
  void give_back_locked();
  void take_back_locked();
  void decide_protocol_locked(time_point now);
  ssize_t read_locked(char* buf, std::size_t size, bool& gone);
  // Into the decoder; the signal keys among the bytes raise their signals.
  void feed_locked(std::string_view bytes, time_point now);

  // On the key reader's thread.
  void suspend();
  void resume();
  [[noreturn]] void hang_up();

  int fd_;
  termios saved_;
  vram_screen& screen_;
  event_gate& gate_;
  bool replay_;
  std::uint64_t version_at_open_;  // the text screen's version when nothing had been drawn yet

  std::once_flag live_once_;
  std::atomic<bool> live_{false};
  std::atomic<bool> stopping_{false};
  bool finished_ = false;
  int render_bell_ = -1;  // eventfd: the render thread's doorbell (also rung from signal handlers)
  int input_bell_ = -1;   // eventfd: the key reader's doorbell (signals, the end of a pass-through)
  int stop_fd_ = -1;      // eventfd: set once, when the threads are to end
  std::atomic<bool> dirty_{false};
  std::atomic<std::int64_t> dirty_since_{0};  // when the first change not yet drawn came (steady clock)
  std::atomic<bool> full_redraw_{true};
  std::atomic<bool> suspend_requested_{false};
  std::atomic<bool> continued_{false};
  mutable std::mutex write_mutex_;  // one sequence at a time on the terminal
  mutable std::atomic<std::uint64_t> writes_{0};

  std::mutex render_mutex_;
  bool screen_taken_ = false;    // the screen has been shown (and is shown whenever it can be)
  terminal_renderer renderer_;  // knows what the terminal shows now
  frame_encoder encoder_;
  time_point last_frame_{};
  time_point last_sent_{};  // when the last frame that wrote anything went out

  // What the terminal holds of ours right now; the signal handlers read them.
  std::atomic<bool> on_alternate_screen_{false};
  std::atomic<key_protocol> pushed_{key_protocol::plain};

  std::mutex keys_mutex_;
  key_decoder decoder_{key_protocol::plain};
  std::condition_variable protocol_decided_cv_;
  bool protocol_decided_ = false;
  key_protocol protocol_ = key_protocol::plain;
  time_point queried_at_{};
  std::function<void(std::string_view)> pass_to_;  // set while a program has the keyboard
  std::atomic<bool> passing_{false};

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
