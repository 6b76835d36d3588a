#include "platform/terminal.hpp"

#include "platform/glyphs.hpp"
#include "platform/sjis.hpp"

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tav::platform {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto frame_interval = std::chrono::microseconds(1'000'000 / 60);
constexpr auto query_timeout = std::chrono::milliseconds(300);

// What takes a keyboard protocol and what leaves it again.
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
// The bytes that give the terminal back while the protocol is taken.
const char* leave_bytes_for(key_protocol p) {
  switch (p) {
    case key_protocol::kitty: return "\x1b[<u\x1b[0m\x1b[?25h\x1b[?1049l";
    case key_protocol::modify_other_keys: return "\x1b[>4m\x1b[0m\x1b[?25h\x1b[?1049l";
    case key_protocol::plain: break;
  }
  return "\x1b[0m\x1b[?25h\x1b[?1049l";
}

// The live terminal, for the signal handlers. There is only ever one.
std::atomic<terminal*> active_terminal{nullptr};

void on_fatal_signal(int sig) {
  if (terminal* t = active_terminal.load()) t->restore_from_signal();
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_stop_signal(int) {
  if (terminal* t = active_terminal.load()) t->restore_from_signal();
  std::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);  // stops here; SIGCONT takes the terminal again
}

void on_continue(int) {
  std::signal(SIGTSTP, on_stop_signal);
  if (terminal* t = active_terminal.load()) t->resume_from_signal();
}

void on_resize(int) {
  if (terminal* t = active_terminal.load()) t->resume_from_signal();
}

void install_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_fatal_signal;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    ::sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_stop_signal;
  ::sigaction(SIGTSTP, &sa, nullptr);
  sa.sa_handler = on_continue;
  ::sigaction(SIGCONT, &sa, nullptr);
  sa.sa_handler = on_resize;
  ::sigaction(SIGWINCH, &sa, nullptr);
}

void uninstall_handlers() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTSTP,
                        SIGCONT, SIGWINCH})
    std::signal(sig, SIG_DFL);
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
    : fd_(fd), saved_(saved), screen_(screen), gate_(gate), replay_(replay), encoder_(charset) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  screen_.on_change = [this] {
    if (live_ && !dirty_.exchange(true)) wake_render();
  };
}

terminal::~terminal() {
  finish();
  screen_.on_change = nullptr;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  ::close(fd_);
}

void terminal::write_all(std::string_view bytes) const {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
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

void terminal::wake_render() const {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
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
  std::call_once(live_once_, [this] {
    set_raw();
    active_terminal = this;
    install_handlers();
    // The alternate screen, then the questions that tell which keyboard protocol the terminal
    // speaks: kitty's flags query, and the device attributes, which every terminal answers.
    write_all("\x1b[?1049h\x1b[?u\x1b[c");
    {
      std::lock_guard lock(keys_mutex_);
      queried_at_ = clock_type::now();
    }
    full_redraw_ = true;
    live_ = true;
    dirty_ = true;
    input_thread_ = std::thread([this] { input_loop(); });
    render_thread_ = std::thread([this] { render_loop(); });
    render_now();
  });
}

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

void terminal::render_now() {
  if (!live_) return;
  std::lock_guard lock(render_mutex_);
  dirty_ = false;
  draw_locked(full_redraw_.exchange(false));
}

void terminal::render_loop() {
  while (!stopping_) {
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, 1000);
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
    if (stopping_) break;
    if (!dirty_ && !full_redraw_) continue;
    // A burst of writes becomes one frame: no frame sooner than a frame after the last one.
    std::unique_lock lock(render_mutex_);
    const auto next = last_frame_ + frame_interval;
    if (clock_type::now() < next) {
      lock.unlock();
      // Sleeps out the frame, but wakes at once when the terminal is being given back.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now()).count();
      pollfd stop{stop_fd_, POLLIN, 0};
      ::poll(&stop, 1, static_cast<int>(std::max<long long>(left, 0) + 1));
      if (stopping_) break;
      lock.lock();
    }
    dirty_ = false;
    draw_locked(full_redraw_.exchange(false));
  }
}

void terminal::input_loop() {
  while (!stopping_) {
    int timeout = 200;
    {
      std::lock_guard lock(keys_mutex_);
      if (const auto deadline = decoder_.next_deadline()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_type::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 200));
      }
      if (!protocol_decided_) timeout = std::min(timeout, 20);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) break;
    char buf[512];
    ssize_t got = 0;
    bool keys = false;
    {
      std::lock_guard lock(keys_mutex_);
      // Read under the lock: reset() drains the terminal too, and the bytes must reach the
      // decoder in the order they came.
      if (n > 0 && (fds[0].revents & POLLIN)) got = ::read(fd_, buf, sizeof buf);
      const auto now = clock_type::now();
      const bool waiting_before = decoder_.key_waiting();
      const bool to_program = static_cast<bool>(pass_to_);
      if (got > 0 && to_program) {
        pass_to_(std::string_view(buf, static_cast<std::size_t>(got)));
        got = 0;  // the keys were the program's, not ours
      }
      if (got > 0) decoder_.feed(std::string_view(buf, static_cast<std::size_t>(got)), now);
      decoder_.tick(now);
      keys = got > 0 || decoder_.key_waiting() != waiting_before;
      // Not while a program has the keyboard: the protocol is taken when it is given back.
      if (!protocol_decided_ && !to_program &&
          (decoder_.device_attributes_seen() || now - queried_at_ > query_timeout)) {
        protocol_decided_ = true;
        if (decoder_.kitty_flags()) {
          // Press and release events of every key, ESC and SHIFT included; popped on the way out.
          protocol_ = key_protocol::kitty;
        } else if (decoder_.device_attributes_seen()) {
          protocol_ = key_protocol::modify_other_keys;
        }
        write_all(protocol_taking_bytes(protocol_));
        leave_bytes_ = leave_bytes_for(protocol_);
        decoder_.set_protocol(protocol_);
        protocol_decided_cv_.notify_all();
      }
    }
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
  while ((got = ::read(fd_, buf, sizeof buf)) > 0) decoder_.feed(std::string_view(buf, static_cast<std::size_t>(got)), clock_type::now());
  decoder_.reset();
}

void terminal::begin_pass_through(std::function<void(std::string_view)> to_program) {
  go_live();
  std::unique_lock lock(keys_mutex_);
  // The terminal's answer to the start-up questions decides what is left here; it is not kept
  // waiting for (a terminal that never answers is given up on after query_timeout).
  protocol_decided_cv_.wait_for(lock, query_timeout + std::chrono::milliseconds(200),
                                [this] { return protocol_decided_; });
  pass_to_ = std::move(to_program);
  if (passing_.exchange(true)) return;
  if (protocol_decided_) {
    write_all(protocol_leaving_bytes(protocol_));
    leave_bytes_ = leave_bytes_for(key_protocol::plain);
  }
  set_raw();
}

void terminal::end_pass_through() {
  std::lock_guard lock(keys_mutex_);
  if (!passing_) return;
  pass_to_ = nullptr;
  passing_ = false;
  set_raw();
  if (protocol_decided_) {
    write_all(protocol_taking_bytes(protocol_));
    leave_bytes_ = leave_bytes_for(protocol_);
  }
}

void terminal::restore_from_signal() const {
  const char* bytes = leave_bytes_.load();
  (void)!::write(fd_, bytes, std::strlen(bytes));
  ::tcsetattr(fd_, TCSANOW, &saved_);
}

void terminal::resume_from_signal() {
  if (!live_) return;
  set_raw();
  const char enter[] = "\x1b[?1049h";
  (void)!::write(fd_, enter, sizeof enter - 1);
  if (!passing_) {
    const char* take = protocol_taking_bytes(protocol_);
    (void)!::write(fd_, take, std::strlen(take));
  }
  full_redraw_ = true;
  wake_render();
}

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
    render_now();
    stopping_ = true;
    wake_render();
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (render_thread_.joinable()) render_thread_.join();
    if (input_thread_.joinable()) input_thread_.join();
    {
      // A terminal that is still answering the start-up questions gets a moment, so that its
      // answers do not land in the shell.
      std::lock_guard lock(keys_mutex_);
      if (!protocol_decided_) ::usleep(100'000);
    }
    const char* bytes = leave_bytes_.load();
    write_all(bytes);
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
  if (terminal_ != nullptr) terminal_->render_now();
}

}  // namespace tav::platform
