#include "platform/pty_shell.hpp"

#include "platform/glyphs.hpp"
#include "platform/iconv_text.hpp"
#include "platform/sjis.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_input_filter.hpp"
#include "platform/utf8.hpp"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tav::platform {

namespace {

using clock_type = std::chrono::steady_clock;

// After the shell has ended, its output is read until nothing more has come for `quiet_after_end`
// or the other side is closed; a program left in the background that goes on writing is read no
// longer than `longest_after_end`.
constexpr auto quiet_after_end = std::chrono::milliseconds(100);
constexpr auto longest_after_end = std::chrono::milliseconds(1000);

constexpr std::uint32_t wide_continuation = 0xFFFFFFFF;  // libvterm's second cell of a wide glyph

// Writes what fits; the rest is dropped (a program that reads nothing has a full input queue).
void write_some(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The console colour index of an ANSI colour number 0-15: the console's bits are blue 1, green 2,
// red 4, bright 8, while ANSI counts red 1, green 2, blue 4.
std::uint8_t console_index_of_ansi(int ansi) {
  return static_cast<std::uint8_t>((ansi & 8) | ((ansi & 1) ? 4 : 0) | (ansi & 2) | ((ansi & 4) ? 1 : 0));
}

// The 16 ANSI colours as terminals commonly show them (xterm's defaults), for finding the nearest
// of them to any other colour.
constexpr std::array<std::array<int, 3>, 16> ansi_palette = {{
    {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
    {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}, {92, 92, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

}  // namespace

// What a program draws on its terminal, carried into the VRAM. libvterm plays the terminal; its
// screen starts blank with the cursor where the VRAM's is, and only the cells that the program
// writes or erases are copied back, so that the rest of the VRAM keeps what it showed. Scrolling
// moves the VRAM's cells, and the alternate screen gives the VRAM back as it was when it is left.
// It is given whole UTF-8 characters.
class program_output::view {
 public:
  view(vram_screen& screen, std::function<void(std::string_view)> answer)
      : screen_(screen), answer_(std::move(answer)) {
    vt_ = vterm_new(screen_rows, screen_columns);
    vterm_set_utf8(vt_, 1);
    state_ = vterm_obtain_state(vt_);
    vts_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(vts_, 1);
    vterm_screen_reset(vts_, 1);
    vterm_state_set_bold_highbright(state_, 1);  // bold in a basic colour is its bright twin
    // Answers to the program's questions (device attributes, cursor position) go back to it.
    vterm_output_set_callback(
        vt_,
        [](const char* s, std::size_t len, void* user) {
          auto& reply = static_cast<view*>(user)->answer_;
          if (reply) reply({s, len});
        },
        this);

    // The cursor where the VRAM has it, shown or hidden as there; nothing is copied back yet.
    const screen_image now = screen_.snapshot();
    std::string start = "\x1b[" + std::to_string(now.cursor_y + 1) + ";" + std::to_string(now.cursor_x + 1) + "H";
    if (!now.cursor_shown) start += "\x1b[?25l";
    vterm_input_write(vt_, start.data(), start.size());
    cursor_ = shown_cursor_ = VTermPos{now.cursor_y, now.cursor_x};

    callbacks_.damage = [](VTermRect r, void* user) { return static_cast<view*>(user)->damage(r); };
    callbacks_.moverect = [](VTermRect dest, VTermRect src, void* user) {
      return static_cast<view*>(user)->move(dest, src);
    };
    callbacks_.movecursor = [](VTermPos pos, VTermPos, int, void* user) {
      static_cast<view*>(user)->cursor_ = pos;
      return 1;
    };
    callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      return static_cast<view*>(user)->property(prop, *val);
    };
    callbacks_.bell = [](void* user) {
      auto& vram = static_cast<view*>(user)->screen_;
      if (vram.on_bell) vram.on_bell();
      return 1;
    };
    vterm_screen_set_callbacks(vts_, &callbacks_, this);
  }
  ~view() { vterm_free(vt_); }
  view(const view&) = delete;
  view& operator=(const view&) = delete;

  // The program's output as UTF-8 (split only between characters); the VRAM shows it when this
  // returns.
  void feed(std::string_view bytes) {
    filtered_.clear();
    filter_.filter(bytes, filtered_);  // what would crash or hang libvterm never reaches it
    vterm_input_write(vt_, filtered_.data(), filtered_.size());
    flush();
  }

 private:
  // libvterm reports each cell as it writes or erases it. The cell is taken at once: by the time
  // a scroll is reported, libvterm's own cells have moved already.
  int damage(VTermRect r) {
    for (int y = r.start_row; y < r.end_row; ++y) {
      for (int x = r.start_col; x < r.end_col; ++x) {
        staged_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = cell_at(y, x);
        dirty_[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = true;
      }
    }
    any_dirty_ = true;
    return 1;
  }

  int move(VTermRect dest, VTermRect src) {
    flush();  // what was written before the move moves with it
    screen_.move_cells(dest.start_col, dest.start_row, src.start_col, src.start_row, src.end_col - src.start_col,
                       src.end_row - src.start_row);
    return 1;  // the cells left behind are erased, and that comes as damage
  }

  int property(VTermProp prop, const VTermValue& val) {
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        flush();
        screen_.set_cursor_shown(val.boolean != 0);
        break;
      case VTERM_PROP_ALTSCREEN:
        if (val.boolean) {
          // Entered: the erase of the alternate screen follows as damage. Entered again while on
          // it, it keeps the screen from before the first time.
          flush();
          if (!before_altscreen_) before_altscreen_ = screen_.snapshot();
        } else if (before_altscreen_) {
          // Left: libvterm damages the whole screen to show its own main screen, which holds only
          // what the program wrote; the VRAM had more, and gets that back.
          dirty_ = {};
          any_dirty_ = false;
          for (int y = 0; y < screen_rows; ++y)
            screen_.put_cells(0, y, before_altscreen_->cells[static_cast<std::size_t>(y)]);
          before_altscreen_.reset();
        }
        break;
      default:
        break;
    }
    return 1;
  }

  VTermScreenCell vterm_cell(int y, int x) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(vts_, VTermPos{y, x}, &c);
    return c;
  }

  std::uint8_t colour_of(VTermColor c) const {
    if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return 7;
    if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) return console_index_of_ansi(c.indexed.idx);
    // 256-colour and RGB: the nearest of the 16.
    vterm_screen_convert_color_to_rgb(vts_, &c);
    int best = 0;
    long best_distance = -1;
    for (int i = 0; i < 16; ++i) {
      const auto& p = ansi_palette[static_cast<std::size_t>(i)];
      const long dr = c.rgb.red - p[0], dg = c.rgb.green - p[1], db = c.rgb.blue - p[2];
      const long d = dr * dr + dg * dg + db * db;
      if (best_distance < 0 || d < best_distance) {
        best = i;
        best_distance = d;
      }
    }
    return console_index_of_ansi(best);
  }

  cell cell_at(int y, int x) const {
    const VTermScreenCell c = vterm_cell(y, x);
    if (c.chars[0] == wide_continuation) {
      cell right = x > 0 ? cell_at(y, x - 1) : cell{};
      right.part = cell_part::right;
      return right;
    }
    const char32_t ch = c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]);
    // libvterm calls a cell two wide when the next one holds a second half, and that half can be
    // left over from a wide character whose first half was just written over (after a delete
    // moved it there): a narrow character is one cell whatever follows it.
    const bool wide = c.width == 2 && unicode_width(ch) == 2;
    return cell{ch, colour_of(c.fg), wide ? cell_part::left : cell_part::single};
  }

  // Copies the cells taken since the last time into the VRAM, a run of them at a time; then the
  // cursor.
  void flush() {
    if (any_dirty_) {
      any_dirty_ = false;
      for (std::size_t y = 0; y < screen_rows; ++y) {
        auto& row = dirty_[y];
        for (std::size_t x = 0; x < screen_columns;) {
          if (!row[x]) {
            ++x;
            continue;
          }
          std::size_t end = x;
          while (end < screen_columns && row[end]) row[end++] = false;
          screen_.put_cells(static_cast<int>(x), static_cast<int>(y),
                            std::span<const cell>(staged_[y].data() + x, end - x));
          x = end;
        }
      }
    }
    if (cursor_.row != shown_cursor_.row || cursor_.col != shown_cursor_.col) {
      screen_.set_cursor(cursor_.col, cursor_.row);
      shown_cursor_ = cursor_;
    }
  }

  vram_screen& screen_;
  std::function<void(std::string_view)> answer_;
  terminal_input_filter filter_;
  std::string filtered_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  VTermScreen* vts_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::array<std::array<cell, screen_columns>, screen_rows> staged_{};
  std::array<std::array<bool, screen_columns>, screen_rows> dirty_{};
  bool any_dirty_ = false;
  VTermPos cursor_{};
  VTermPos shown_cursor_{};
  std::optional<screen_image> before_altscreen_;
};

namespace {

// The environment of the program: ours, with the terminal it runs on.
std::vector<std::string> program_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // Its size is the pseudo-terminal's, which it asks for; stale figures would mislead it.
    if (v.starts_with("TERM=") || v.starts_with("COLUMNS=") || v.starts_with("LINES=")) continue;
    env.emplace_back(v);
  }
  env.emplace_back("TERM=xterm-256color");
  return env;
}

void close_from(int first, int limit) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0U) == 0) return;
#endif
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace


// --- Charsets at the shell's boundary ---------------------------------------------------------

charset_choice locale_charset() {
  // The environment's LC_CTYPE, the program's own put back afterwards. (newlocale would leave
  // the program's alone, but glibc's loses memory in it whenever LOCPATH is set.)
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string before = current != nullptr ? current : "C";
  const char* set = std::setlocale(LC_CTYPE, "");
  const std::string codeset = set != nullptr ? ::nl_langinfo(CODESET) : "";
  std::setlocale(LC_CTYPE, before.c_str());
  return choose_charset(nullptr, codeset.c_str());
}

namespace {

constexpr char replacement_utf8[] = "\xEF\xBF\xBD";

class iconv_handle {
 public:
  iconv_handle(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~iconv_handle() {
    if (ok()) ::iconv_close(cd_);
  }
  iconv_handle(const iconv_handle&) = delete;
  iconv_handle& operator=(const iconv_handle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// One character into `out` through iconv; false (nothing written) when the charset lacks it.
bool convert_one(const iconv_handle& cd, char32_t c, std::string& out) {
  std::string utf8;
  append_utf8(utf8, c);
  char* in = utf8.data();
  std::size_t inleft = utf8.size();
  char buf[16];
  char* o = buf;
  std::size_t outleft = sizeof buf;
  if (::iconv(cd.get(), &in, &inleft, &o, &outleft) == static_cast<std::size_t>(-1) || inleft != 0) return false;
  out.append(buf, sizeof buf - outleft);
  return true;
}

}  // namespace

std::string command_line_in(std::string_view sjis, const charset_choice& charset) {
  if (charset.kind == output_charset::shift_jis) return std::string(sjis);
  std::unique_ptr<iconv_handle> cd;
  if (charset.kind == output_charset::other) {
    cd = std::make_unique<iconv_handle>(charset.codeset.c_str(), "UTF-8");
    if (!cd->ok()) return std::string(sjis);
  }
  std::string out;
  out.reserve(sjis.size() * 3 / 2);
  // A character of the line in the target charset, or its Shift-JIS bytes as they are.
  auto put = [&](char32_t c, std::string_view bytes) {
    if (c == replacement_char) {
      out += bytes;
    } else if (!cd) {
      append_utf8(out, c);
    } else if (!convert_one(*cd, c, out)) {
      out += bytes;
    }
  };
  for (std::size_t i = 0; i < sjis.size();) {
    const auto b = static_cast<std::uint8_t>(sjis[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else if (is_screen_lead_byte(b) && i + 1 < sjis.size() && static_cast<std::uint8_t>(sjis[i + 1]) >= 0x40 &&
               static_cast<std::uint8_t>(sjis[i + 1]) != 0x7F && static_cast<std::uint8_t>(sjis[i + 1]) <= 0xFC) {
      const auto trail = static_cast<std::uint8_t>(sjis[i + 1]);
      const char32_t c = decode_pair(b, trail);
      put(b == 0x85 && c < 0x80 ? replacement_char : c, sjis.substr(i, 2));
      i += 2;
    } else if (is_screen_lead_byte(b)) {
      out += static_cast<char>(b);  // no second byte: the lead byte alone, the next byte on its own
      ++i;
    } else {
      put(decode_single(b), sjis.substr(i, 1));
      ++i;
    }
  }
  if (cd) {
    // Back to the initial shift state, for charsets that have one.
    char buf[16];
    char* o = buf;
    std::size_t outleft = sizeof buf;
    if (::iconv(cd->get(), nullptr, nullptr, &o, &outleft) != static_cast<std::size_t>(-1))
      out.append(buf, sizeof buf - outleft);
  }
  return out;
}

struct locale_decoder::impl {
  explicit impl(const charset_choice& charset) : kind(charset.kind) {
    if (kind == output_charset::other) {
      cd = std::make_unique<iconv_handle>("UTF-8", charset.codeset.c_str());
      if (!cd->ok()) {
        cd.reset();
        kind = output_charset::utf8;
      }
    }
  }

  // UTF-8 as it stands, each run of bytes that is not UTF-8 one U+FFFD.
  void from_utf8(std::string_view in, std::string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
    const auto* const end = p + in.size();
    while (p < end) {
      const auto* run = p;
      while (run < end && *run < 0x80) ++run;
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
      p = run;
      if (p == end) break;
      const utf8_char c = next_utf8(p, end);
      if (c.length == 0) {
        pending.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
        return;
      }
      if (c.length > 0)
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(c.length));
      else
        out += replacement_utf8;
      p += c.length > 0 ? c.length : -c.length;
    }
  }

  // Shift-JIS as the screen decodes it; a lead byte before a byte that cannot be a second byte
  // (a control, an escape sequence) is U+FFFD alone, and the byte keeps its own meaning.
  void from_sjis(std::string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(in[i]);
      if (lead >= 0) {
        const auto l = static_cast<std::uint8_t>(lead);
        lead = -1;
        if (b >= 0x40 && b <= 0xFC && b != 0x7F) {
          append_utf8(out, decode_pair(l, b));
          continue;
        }
        out += replacement_utf8;
      }
      if (b < 0x80)
        out += static_cast<char>(b);
      else if (is_screen_lead_byte(b))
        lead = b;
      else
        append_utf8(out, decode_single(b));
    }
  }

  // Any other charset through iconv; a character cut off at the end waits for the next piece.
  void from_other(std::string_view in, std::string& out) {
    std::string text = std::move(pending);
    pending.clear();
    text.append(in);
    iconv_text(cd->get(), text, out, [this, &out](std::string_view rest, int error) -> std::size_t {
      if (error == EINVAL) {
        pending.assign(rest);  // the start of a character
        return 0;
      }
      out += replacement_utf8;  // EILSEQ: a byte that begins no character
      return 1;
    });
  }

  output_charset kind;
  std::unique_ptr<iconv_handle> cd;
  std::string pending;  // UTF-8 or other: the start of a character
  int lead = -1;        // Shift-JIS: a lead byte waiting for its second byte
};

locale_decoder::locale_decoder(const charset_choice& charset) : impl_(std::make_unique<impl>(charset)) {}
locale_decoder::~locale_decoder() = default;

void locale_decoder::decode(std::string_view in, std::string& out) {
  switch (impl_->kind) {
    case output_charset::utf8:
      if (!impl_->pending.empty()) {
        // Complete the character begun in the last piece, then go on as usual.
        std::string joined = std::move(impl_->pending);
        impl_->pending.clear();
        joined.append(in);
        impl_->from_utf8(joined, out);
        return;
      }
      impl_->from_utf8(in, out);
      return;
    case output_charset::shift_jis:
      impl_->from_sjis(in, out);
      return;
    case output_charset::other:
      impl_->from_other(in, out);
      return;
  }
}

void locale_decoder::finish(std::string& out) {
  if (!impl_->pending.empty() || impl_->lead >= 0) out += replacement_utf8;
  impl_->pending.clear();
  impl_->lead = -1;
  if (impl_->cd) ::iconv(impl_->cd->get(), nullptr, nullptr, nullptr, nullptr);
}

program_output::program_output(vram_screen& screen, const charset_choice& charset,
                               std::function<void(std::string_view)> answer)
    : view_(std::make_unique<view>(screen, std::move(answer))), decoder_(charset) {}

program_output::~program_output() = default;

void program_output::feed(std::string_view bytes) {
  utf8_.clear();
  decoder_.decode(bytes, utf8_);
  if (!utf8_.empty()) view_->feed(utf8_);
}

void program_output::finish() {
  utf8_.clear();
  decoder_.finish(utf8_);
  if (!utf8_.empty()) view_->feed(utf8_);
}

// --- The shell --------------------------------------------------------------------------------

pty_shell::pty_shell(vram_screen& screen, terminal* term, std::string shell, charset_choice charset)
    : screen_(screen), terminal_(term), shell_(std::move(shell)), charset_(std::move(charset)) {}

void pty_shell::run(const std::string& command_line) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = screen_rows;
  size.ws_col = screen_columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  termios modes{};
  if (::tcgetattr(slave, &modes) == 0) {
    // Line editing erases whole UTF-8 characters only where the programs speak UTF-8.
    if (charset_.kind == output_charset::utf8)
      modes.c_iflag |= IUTF8;
    else
      modes.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    // Nobody could continue a program stopped by Ctrl-Z: the key is a byte for it instead.
    modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    ::tcsetattr(slave, TCSANOW, &modes);
  }

  // Everything the child needs is made before the fork: after it, the child only makes calls
  // that are safe in a copy of a process with threads.
  std::vector<std::string> env_strings = program_environment();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "sh", arg1 = "-c", arg2 = command_line_in(command_line, charset_);
  char* const argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  rlimit files{};
  const int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                           ? static_cast<int>(files.rlim_cur)
                           : 65536;

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(slave);
    ::close(master);
    return;
  }
  if (pid == 0) {
    // Its own session, with the pseudo-terminal as its controlling terminal and standard streams.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    close_from(3, fd_limit);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(shell_.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(slave);

  program_output view(screen_, charset_, [master](std::string_view answer) { write_some(master, answer); });
  if (terminal_ != nullptr) terminal_->begin_pass_through([master](std::string_view keys) { write_some(master, keys); });

  const int pidfd = open_pidfd(pid);
  bool ended = false, output_closed = false;
  clock_type::time_point ended_at{}, last_output{};
  char buf[16384];
  while (!(ended && output_closed)) {
    int timeout = pidfd >= 0 ? -1 : 20;  // without a pidfd, the end is looked for every 20 ms
    if (ended) {
      const auto now = clock_type::now();
      const auto until = std::min(last_output + quiet_after_end, ended_at + longest_after_end);
      if (now >= until) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    pollfd fds[2] = {{master, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(fds, !ended && pidfd >= 0 ? 2 : 1, output_closed ? 0 : timeout);
    if (n < 0 && errno != EINTR) break;
    if (!output_closed && n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(master, buf, sizeof buf);
      if (got > 0) {
        view.feed(std::string_view(buf, static_cast<std::size_t>(got)));
        last_output = clock_type::now();
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        output_closed = true;  // nobody has the program's side open any more (EIO)
      }
    }
    if (!ended) {
      int status = 0;
      // Once the output is closed the shell is surely ending, or runs on without a terminal: it
      // is waited for.
      const pid_t r = ::waitpid(pid, &status, output_closed ? 0 : WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        ended = true;
        ended_at = last_output = clock_type::now();
      }
    }
  }
  view.finish();
  if (pidfd >= 0) ::close(pidfd);
  if (terminal_ != nullptr) terminal_->end_pass_through();
  ::close(master);  // a program still holding its side finds it hung up
}

}  // namespace tav::platform
