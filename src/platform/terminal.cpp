#include "platform/terminal.hpp"

#include "platform/glyphs.hpp"
#include "platform/sjis.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tav::platform {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto query_timeout = std::chrono::milliseconds(300);

// What takes a keyboard protocol and what leaves it again. The kitty protocol is a stack of its
// own on each screen, main and alternate: what is pushed on one is popped on the same one.
const char* protocol_taking_bytes(key_protocol p) {
  switch (p) {
    case key_protocol::kitty: return "\x1b[>11u";  // press and release events of every key
    case key_protocol::modify_other_keys: return "\x1b[>4;2m";
    case key_protocol::plain: break;
  }
  return "";
}
const char* protocol_leaving_bytes(key_protocol p) {
  switch (p) {
    case key_protocol::kitty: return "\x1b[<u";
    case key_protocol::modify_other_keys: return "\x1b[>4m";
    case key_protocol::plain: break;
  }
  return "";
}

constexpr const char* enter_alternate_screen = "\x1b[?1049h";
// The attributes reset and the cursor shown (the renderer hides it), then the user's screen back.
constexpr const char* leave_alternate_screen = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Everything that gives the terminal back, for each protocol pushed and whether the alternate
// screen is shown, ready for the signal handlers: the protocol popped first, on its own screen.
const char* leave_bytes_for(key_protocol pushed, bool alternate) {
  static constexpr const char* table[3][2] = {
      {"", "\x1b[0m\x1b[?25h\x1b[?1049l"},
      {"\x1b[>4m", "\x1b[>4m\x1b[0m\x1b[?25h\x1b[?1049l"},
      {"\x1b[<u", "\x1b[<u\x1b[0m\x1b[?25h\x1b[?1049l"},
  };
  static_assert(static_cast<int>(key_protocol::plain) == 0 && static_cast<int>(key_protocol::modify_other_keys) == 1 &&
                static_cast<int>(key_protocol::kitty) == 2);
  return table[static_cast<int>(pushed)][alternate ? 1 : 0];
}

void ring(int bell) {
  const std::uint64_t one = 1;
  (void)!::write(bell, &one, sizeof one);
}

void drain(int bell) {
  std::uint64_t count = 0;
  (void)!::read(bell, &count, sizeof count);
}

// Milliseconds from now until t, rounded up so that a poll never wakes before it; 0 when past.
int ms_until(clock_type::time_point t, clock_type::time_point now) {
  if (t <= now) return 0;
  return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count(), 1 << 30));
}

// The live terminal, for the signal handlers. There is only ever one.
std::atomic<terminal*> active_terminal{nullptr};

void on_fatal_signal(int sig) {
  if (terminal* t = active_terminal.load()) t->restore_from_signal();
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_session_signal(int sig) {
  const int saved_errno = errno;
  if (terminal* t = active_terminal.load()) t->note_signal(sig);
  errno = saved_errno;
}

// The signals that end the program (kept ignored when they were ignored at the start, as a
// shell leaves them for a program in the background or under nohup), the crashes, and the
// signals of the session.
constexpr std::array ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::array crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array session_signals = {SIGTSTP, SIGCONT, SIGWINCH};
constexpr std::size_t handled_count = ending_signals.size() + crash_signals.size() + session_signals.size();

struct previous_action {
  int sig = 0;
  struct sigaction action {};
};
std::array<previous_action, handled_count> previous_actions;

void install_handlers() {
  std::size_t n = 0;
  const auto take = [&](int sig, void (*handler)(int), bool keep_ignored) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (keep_ignored && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = handler;
    ::sigaction(sig, &sa, nullptr);
    previous_actions[n++] = {sig, old};
  };
  for (const int sig : ending_signals) take(sig, on_fatal_signal, true);
  for (const int sig : crash_signals) take(sig, on_fatal_signal, false);
  take(SIGTSTP, on_session_signal, true);
  take(SIGCONT, on_session_signal, false);
  take(SIGWINCH, on_session_signal, false);
}

void uninstall_handlers() {
  for (previous_action& p : previous_actions) {
    if (p.sig != 0) ::sigaction(p.sig, &p.action, nullptr);
    p = {};
  }
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// What a poll of the keyboard senses at a moment.
struct sensed_keys {
  bool esc, shift, waiting;
  bool operator==(const sensed_keys&) const = default;
};

sensed_keys sensed_at(const key_decoder& d, clock_type::time_point now) {
  return {d.esc_held(now), d.shift_held(now), d.key_waiting()};
}

}  // namespace

std::unique_ptr<terminal> terminal::open(vram_screen& screen, event_gate& gate, bool replay_at_exit,
                                         const charset_choice& charset) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<terminal>(new terminal(fd, saved, screen, gate, replay_at_exit, charset));
}

terminal::terminal(int fd, const termios& saved, vram_screen& screen, event_gate& gate, bool replay,
                   const charset_choice& charset)
    : fd_(fd),
      saved_(saved),
      screen_(screen),
      gate_(gate),
      replay_(replay),
      version_at_open_(screen.version()),
      encoder_(charset) {
  render_bell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  input_bell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The keys that raise signals in the user's modes, which raw mode keeps.
  if ((saved_.c_lflag & ISIG) != 0)
    decoder_.set_signal_chars({saved_.c_cc[VINTR], saved_.c_cc[VQUIT], saved_.c_cc[VSUSP]});
  screen_.on_change = [this] {
    if (!live_ || dirty_.exchange(true)) return;
    dirty_since_ = clock_type::now().time_since_epoch().count();
    ring(render_bell_);
  };
}

terminal::~terminal() {
  finish();
  screen_.on_change = nullptr;
  for (const int f : {render_bell_, input_bell_, stop_fd_})
    if (f >= 0) ::close(f);
  ::close(fd_);
}

void terminal::write_all(std::string_view bytes) const {
  std::lock_guard lock(write_mutex_);
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (n > 0) ++writes_;
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void terminal::set_raw() const {
  termios raw = saved_;
  // Keys one by one and unechoed; signals (Ctrl-C, Ctrl-Z) keep working; output as sent. While a
  // program has the keyboard, the signal keys are its own: its terminal makes the signals.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  if (passing_) raw.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(fd_, TCSANOW, &raw);
}

void terminal::go_live() {
  if (finished_) return;
  std::call_once(live_once_, [this] {
    {
      std::lock_guard lock(keys_mutex_);
      set_raw();
      queried_at_ = clock_type::now();
    }
    active_terminal = this;
    install_handlers();
    // The questions that tell which keyboard protocol the terminal speaks: kitty's flags query,
    // and the device attributes, which every terminal answers. Nothing on the screen changes.
    write_all("\x1b[?u\x1b[c");
    live_ = true;
    input_thread_ = std::thread([this] {
      name_thread("tav98-keys");
      input_loop();
    });
    render_thread_ = std::thread([this] {
      name_thread("tav98-screen");
      render_loop();
    });
  });
}

// --- The screen ------------------------------------------------------------------------------

void terminal::draw_locked(bool full) {
  const screen_image now = screen_.snapshot();
  // The size is read for every frame: a window resized between frames is drawn at its new size.
  terminal_size size;
  if (winsize ws{}; ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    size = {ws.ws_col, ws.ws_row};
  if (full) renderer_.forget();
  const std::string bytes = encoder_.encode(renderer_.frame(now, size));
  if (!bytes.empty()) write_all(bytes);
  last_frame_ = clock_type::now();
}

void terminal::render_now() { render(true); }

void terminal::refresh() { render(false); }

void terminal::render(bool may_show) {
  if (!live_) return;
  std::lock_guard lock(render_mutex_);
  if (!screen_taken_) {
    // Nothing drawn yet: the user's screen stays as it was (a Z wait prints nothing).
    if (!may_show || screen_.version() == version_at_open_) return;
    show_screen_locked();
  }
  // Not yet due: the render thread, rung by the change, sends it when it is.
  if (frame_due_locked() && clock_type::now() - last_sent_ >= frame_gap) frame_locked();
}

void terminal::show_screen_locked() {
  screen_taken_ = true;
  std::lock_guard keys(keys_mutex_);
  enter_screen_locked();
}

bool terminal::frame_due_locked() const {
  return screen_taken_ && on_alternate_screen_ && (dirty_ || full_redraw_);
}

void terminal::frame_locked() {
  dirty_ = false;
  const std::uint64_t before = writes_;
  draw_locked(full_redraw_.exchange(false));
  if (writes_ != before) last_sent_ = clock_type::now();
}

void terminal::render_loop() {
  while (!stopping_) {
    pollfd p[2] = {{render_bell_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_) break;
    drain(render_bell_);
    std::unique_lock lock(render_mutex_);
    while (frame_due_locked()) {
      // A frame went out a moment ago: this one goes when the gap is over, with all that changes
      // until then. A change after a quiet spell is left a moment to the wait that follows it,
      // which draws the whole pass at once. Only the end of the program cuts the sleep short.
      auto due = last_sent_ + frame_gap;
      if (dirty_) due = std::max(due, time_point(clock_type::duration(dirty_since_.load())) + render_grace);
      const auto now = clock_type::now();
      if (now >= due) {
        frame_locked();
        break;
      }
      lock.unlock();
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
      const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
      pollfd stop{stop_fd_, POLLIN, 0};
      ::ppoll(&stop, 1, &ts, nullptr);
      if (stopping_) return;
      lock.lock();
    }
  }
}

// --- What the terminal holds of ours ---------------------------------------------------------

void terminal::take_protocol_locked() {
  if (!protocol_decided_ || passing_ || protocol_ == key_protocol::plain || pushed_ != key_protocol::plain) return;
  pushed_ = protocol_;  // before the bytes: a signal in between pops once too often, never too few
  write_all(protocol_taking_bytes(protocol_));
}

void terminal::drop_protocol_locked() {
  const key_protocol p = pushed_;
  if (p == key_protocol::plain) return;
  write_all(protocol_leaving_bytes(p));
  pushed_ = key_protocol::plain;
}

void terminal::enter_screen_locked() {
  if (on_alternate_screen_) return;
  // The protocol moves with the screen: popped here on the user's screen, pushed again there.
  drop_protocol_locked();
  on_alternate_screen_ = true;
  write_all(enter_alternate_screen);
  take_protocol_locked();
  full_redraw_ = true;
  ring(render_bell_);
}

void terminal::leave_screen_locked() {
  if (!on_alternate_screen_) return;
  drop_protocol_locked();
  write_all(leave_alternate_screen);
  on_alternate_screen_ = false;
}

void terminal::give_back_locked() {
  drop_protocol_locked();
  leave_screen_locked();
  ::tcsetattr(fd_, TCSANOW, &saved_);
}

void terminal::take_back_locked() {
  set_raw();
  if (screen_taken_) {
    enter_screen_locked();
    full_redraw_ = true;  // whoever had the terminal meanwhile may have drawn on it
    ring(render_bell_);
  }
  take_protocol_locked();
}

void terminal::decide_protocol_locked(time_point now) {
  if (protocol_decided_ || passing_) return;  // while a program has the keyboard: when it is given back
  if (!decoder_.device_attributes_seen() && now - queried_at_ < query_timeout) return;
  protocol_decided_ = true;
  if (decoder_.kitty_flags()) {
    // Press and release events of every key, ESC and SHIFT included; popped on the way out.
    protocol_ = key_protocol::kitty;
  } else if (decoder_.device_attributes_seen()) {
    protocol_ = key_protocol::modify_other_keys;
  }
  decoder_.set_protocol(protocol_);
  take_protocol_locked();
  protocol_decided_cv_.notify_all();
}

void terminal::restore_from_signal() const {
  const char* bytes = leave_bytes_for(pushed_.load(), on_alternate_screen_.load());
  (void)!::write(fd_, bytes, std::strlen(bytes));
  ::tcsetattr(fd_, TCSANOW, &saved_);
}

void terminal::note_signal(int sig) {
  if (sig == SIGWINCH) {
    full_redraw_ = true;  // a new size: everything again, and nothing else changes
    ring(render_bell_);
    return;
  }
  (sig == SIGTSTP ? suspend_requested_ : continued_) = true;
  ring(input_bell_);
}

void terminal::suspend() {
  std::scoped_lock lock(render_mutex_, keys_mutex_);
  give_back_locked();
  // Stops as the signal's default action stops a program, with nothing of ours on the terminal;
  // SIGCONT (`fg`) lets it go on here. Where the stop is not carried out (no shell to come back
  // to), it goes on at once.
  struct sigaction dfl {}, mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &mine);
  ::raise(SIGTSTP);
  ::sigaction(SIGTSTP, &mine, nullptr);
  take_back_locked();
}

void terminal::resume() {
  // After a stop of any kind: the shell had the terminal and may have set its modes or drawn.
  std::scoped_lock lock(render_mutex_, keys_mutex_);
  take_back_locked();
  full_redraw_ = true;
  ring(render_bell_);
}

void terminal::hang_up() {
  // The terminal has gone (end of file, an error, a hang-up), whether or not SIGHUP came: what
  // can still be given back is, and the program ends as SIGHUP ends it.
  restore_from_signal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGHUP, &dfl, nullptr);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
  ::raise(SIGHUP);
  ::_exit(128 + SIGHUP);
}

// --- The keyboard ----------------------------------------------------------------------------

void terminal::feed_locked(std::string_view bytes, time_point now) {
  decoder_.feed(bytes, now);
  const signal_keys keys = decoder_.take_signal_keys();
  if (!keys.any()) return;
  // A signal key that a keyboard protocol sent as a sequence, which the terminal does not take for
  // its signal character: the signal goes where the terminal sends the one of the plain byte, to
  // its foreground process group (a `pavo2 run` around this program too). SIGTSTP comes back to
  // this thread by its handler, and the terminal is given back before the stop.
  pid_t group = ::tcgetpgrp(fd_);
  if (group <= 0) group = ::getpgrp();
  for (const auto& [pressed, sig] : {std::pair{keys.interrupt, SIGINT}, std::pair{keys.quit, SIGQUIT},
                                     std::pair{keys.suspend, SIGTSTP}})
    if (pressed) ::kill(-group, sig);
}

// Reads what the terminal sent, once poll said there is something. With VMIN 0 an empty read is
// no end of file by itself (reset() may have emptied the queue since the poll); an empty read
// while the terminal still says it is readable, twice over under the lock, is.
ssize_t terminal::read_locked(char* buf, std::size_t size, bool& gone) {
  for (int look = 0; look < 2; ++look) {
    const ssize_t got = ::read(fd_, buf, size);
    if (got > 0) return got;
    if (got < 0) {
      if (errno != EINTR && errno != EAGAIN) gone = true;  // EIO: nobody is at the other end
      return 0;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      gone = true;
      return 0;
    }
  }
  gone = true;
  return 0;
}

void terminal::input_loop() {
  while (!stopping_) {
    // No timeout unless a sequence waits for its end or the terminal's answer is due.
    int timeout = -1;
    {
      std::lock_guard lock(keys_mutex_);
      const auto now = clock_type::now();
      if (const auto deadline = decoder_.next_deadline()) timeout = ms_until(*deadline, now);
      if (!protocol_decided_ && !passing_) {
        const int answer = ms_until(queried_at_ + query_timeout, now);
        timeout = timeout < 0 ? answer : std::min(timeout, answer);
      }
    }
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {input_bell_, POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      hang_up();
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[2].revents & POLLIN) != 0) drain(input_bell_);
    if (suspend_requested_.exchange(false)) suspend();
    if (continued_.exchange(false)) resume();

    bool gone = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    bool keys = false;
    {
      std::lock_guard lock(keys_mutex_);
      // Read under the lock: reset() drains the terminal too, and the bytes must reach the
      // decoder in the order they came.
      char buf[512];
      ssize_t got = 0;
      if (!gone && (fds[0].revents & POLLIN) != 0) got = read_locked(buf, sizeof buf, gone);
      const auto now = clock_type::now();
      const sensed_keys before = sensed_at(decoder_, now);
      if (got > 0 && passing_) {
        pass_to_(std::string_view(buf, static_cast<std::size_t>(got)));
        got = 0;  // the keys were the program's, not ours
      }
      if (got > 0) feed_locked(std::string_view(buf, static_cast<std::size_t>(got)), now);
      decoder_.tick(now);
      // A waiting pass is woken by whatever changes what a poll senses, when it changes: a key's
      // bytes, and also the timeout that makes a lone ESC byte the ESC key, which no byte comes
      // with. Bytes that change nothing (a release, a terminal's answer) wake nobody.
      keys = sensed_at(decoder_, now) != before;
      decide_protocol_locked(now);
    }
    if (gone) hang_up();
    if (keys) gate_.notify();
  }
}

bool terminal::esc_held() {
  go_live();
  std::lock_guard lock(keys_mutex_);
  const auto now = clock_type::now();
  decoder_.tick(now);
  return decoder_.esc_held(now);
}

bool terminal::shift_held() {
  go_live();
  std::lock_guard lock(keys_mutex_);
  return decoder_.shift_held(clock_type::now());
}

bool terminal::key_waiting() {
  go_live();
  std::lock_guard lock(keys_mutex_);
  return decoder_.key_waiting();
}

void terminal::reset() {
  go_live();
  std::lock_guard lock(keys_mutex_);
  // What the terminal has sent and nobody read yet is part of the buffer that is emptied.
  char buf[512];
  ssize_t got;
  while ((got = ::read(fd_, buf, sizeof buf)) > 0) feed_locked(std::string_view(buf, static_cast<std::size_t>(got)), clock_type::now());
  decoder_.reset();
}

void terminal::begin_pass_through(std::function<void(std::string_view)> to_program) {
  go_live();
  {
    // A program on the screen shows it.
    std::lock_guard lock(render_mutex_);
    if (!screen_taken_) show_screen_locked();
  }
  std::unique_lock lock(keys_mutex_);
  // The terminal's answer to the start-up questions decides what is left here; it is not kept
  // waiting for (a terminal that never answers is given up on after query_timeout).
  protocol_decided_cv_.wait_for(lock, query_timeout + std::chrono::milliseconds(200),
                                [this] { return protocol_decided_; });
  pass_to_ = std::move(to_program);
  if (passing_.exchange(true)) return;
  drop_protocol_locked();
  set_raw();
}

void terminal::end_pass_through() {
  std::lock_guard lock(keys_mutex_);
  if (!passing_) return;
  pass_to_ = nullptr;
  passing_ = false;
  set_raw();
  take_protocol_locked();
  ring(input_bell_);  // a decision put off while the program had the keyboard is made now
}

// --- The end ---------------------------------------------------------------------------------

void terminal::replay_text() {
  // What the program left on the screen, from the top to the cursor, as plain lines.
  const screen_image img = screen_.snapshot();
  int last = img.cursor_y;
  std::string out;
  auto row_text = [&](int y) {
    std::string s;
    for (const cell& c : img.cells[static_cast<std::size_t>(y)])
      if (c.part != cell_part::right) append_utf8(s, printable(c.ch));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  if (img.cursor_x == 0 && row_text(last).empty()) --last;
  for (int y = 0; y <= last; ++y) out += row_text(y) + "\n";
  write_all(encoder_.encode(out));
}

void terminal::finish() {
  if (finished_) return;
  finished_ = true;
  if (live_) {
    refresh();
    stopping_ = true;
    ring(stop_fd_);
    if (render_thread_.joinable()) render_thread_.join();
    if (input_thread_.joinable()) input_thread_.join();
    std::scoped_lock lock(render_mutex_, keys_mutex_);
    // A terminal that is still answering the start-up questions gets a moment, so that its
    // answers do not land in the shell.
    if (!protocol_decided_) ::usleep(100'000);
    give_back_locked();
    ::tcflush(fd_, TCIFLUSH);
    ::tcsetattr(fd_, TCSANOW, &saved_);
    active_terminal = nullptr;
    uninstall_handlers();
  }
  if (replay_) replay_text();
}

void screen_text_output::write(std::string_view sjis) {
  std::string text;
  text.reserve(sjis.size() + 8);
  for (const char c : sjis) {
    if (c == '\n') text += '\r';
    text += c;
  }
  screen_.print(text);
}

void screen_text_output::flush() {
  if (terminal_ != nullptr) terminal_->refresh();
}

}  // namespace tav::platform
