#include "pavo2/driver/engine.hpp"

#include "pavo2/driver/player.hpp"
#include "pavo2/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace pavo2 {

void log_line(const char* format, ...) {
  char text[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s pavo2[%d]: %s\n", stamp, static_cast<int>(::getpid()), text);
  std::fflush(stderr);
}

namespace {

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t now_ms() { return now_ns() / 1'000'000u; }

constexpr std::uint64_t fade_step_ns = 10'000'000;  // how often a running fade moves the volume

// A run of key-ons that one caller asked for; its reply goes out after the last one.
struct keyon_job {
  int client;
  registers regs;
  int channel;
  std::uint32_t remaining;
  std::uint64_t every_ns;
  std::uint64_t due_ns;
};

class engine {
 public:
  engine(mapped_segment& seg, std::string dir, const engine_options& options)
      : seg_(seg), dir_(std::move(dir)), player_(options.fade_ms) {}

  int run(int ready_fd) {
    if (!setup()) {
      seg_.retire();  // callers must not find a driver that never answers
      return 1;
    }
    if (ready_fd >= 0) {
      const char ok = 1;
      (void)!::write(ready_fd, &ok, 1);
      ::close(ready_fd);
    }
    log_line("resident in %s", dir_.c_str());
    while (!quit_) loop_once();
    teardown();
    return 0;
  }

 private:
  bool setup() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = control_socket_path(dir_);
    if (signal_fd_ < 0 || listen_fd_ < 0 || path.size() >= sizeof addr.sun_path) {
      log_line("cannot make the control socket %s", path.c_str());
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a socket left by a driver that was killed
    const mode_t old_mask = ::umask(077);
    const bool bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listen_fd_, 64) != 0) {
      log_line("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    auto v = seg_.view();
    v.set_pid(static_cast<std::uint32_t>(::getpid()));
    publish_state();
    return true;
  }

  void teardown() {
    for (const int c : clients_) ::close(c);
    ::close(listen_fd_);
    ::unlink(control_socket_path(dir_).c_str());
    seg_.retire();
    log_line("left memory");
  }

  void publish_state() {
    auto v = seg_.view();
    v.set_state(player_.state());
    v.store(state_area::volume, player_.volume());
  }

  // How long the loop may sleep: until the next key-on or fade step; nullopt when nothing is due.
  std::optional<timespec> timeout() const {
    std::uint64_t next = UINT64_MAX;
    for (const auto& j : jobs_) next = std::min(next, j.due_ns);
    const std::uint64_t now = now_ns();
    if (const auto end = player_.fade_end()) {
      // While a fade runs the volume moves on in small steps, not only at its end.
      next = std::min({next, *end * 1'000'000u, now + fade_step_ns});
    }
    if (next == UINT64_MAX) return std::nullopt;
    const std::uint64_t wait = next > now ? next - now : 0;
    return timespec{static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
  }

  void loop_once() {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    for (const int c : clients_) fds.push_back({c, POLLIN, 0});
    const auto wait = timeout();
    const int n = ::ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) {
      log_line("poll failed: %s", std::strerror(errno));
      quit_ = true;
      return;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        log_line("signal %u: leaving", info.ssi_signo);
        quit_ = true;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN)
        serve(fds[i].fd);
      else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
        drop(fds[i].fd);
    }
    if (fds[0].revents & POLLIN) accept_clients();
    run_due_jobs();
    player_.tick(now_ms());
    publish_state();
    for (const int c : unreachable_) drop(c);
    unreachable_.clear();
  }

  void accept_clients() {
    for (;;) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        log_line("refused a caller of user %u", static_cast<unsigned>(cred.uid));
        ::close(c);
        continue;
      }
      clients_.push_back(c);
    }
  }

  void drop(int c) {
    // A caller that went away, perhaps in the middle of a call: forget it and what it waited for.
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) return;
    jobs_.remove_if([c](const keyon_job& j) { return j.client == c; });
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    ::close(c);
  }

  bool has_job(int c) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [c](const keyon_job& j) { return j.client == c; });
  }

  // Sends a reply; a caller that cannot take it is dropped at the end of the pass.
  void answer(int c, const registers& regs, call_status status) {
    reply r;
    r.regs = regs;
    r.status = status;
    if (::send(c, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof r))
      unreachable_.push_back(c);
  }

  void serve(int c) {
    request req;
    const ssize_t got = ::recv(c, &req, sizeof req, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      drop(c);
      return;
    }
    if (got < 0) return;
    // One call at a time per caller: a request while its key-ons still run breaks the protocol.
    if (got != static_cast<ssize_t>(sizeof req) || req.magic != protocol_magic ||
        req.payload_size > payload_capacity || has_job(c)) {
      answer(c, req.regs, call_status::bad_request);
      return;
    }
    const registers& r = req.regs;
    const std::uint64_t now = now_ms();
    switch (r.ah) {
      case fn::start:
        player_.start(now);
        log_line("start");
        break;
      case fn::stop:
        player_.stop(now);
        log_line("stop");
        break;
      case fn::fade_out:
        player_.fade_out(now);
        log_line("fade out");
        break;
      case fn::fade_in:
        player_.fade_in(now);
        log_line("fade in");
        break;
      case fn::keyon:
        if (r.al < 1 || r.al > channel_count) {
          answer(c, r, call_status::bad_request);
          return;
        }
        if (r.si != 0) {
          const std::uint64_t every = (static_cast<std::uint64_t>(r.bh) << 8 | r.bl) * 1'000'000u;
          jobs_.push_back({c, r, r.al, r.si, every, now_ns()});
          run_due_jobs();
          return;  // answered after the last key-on
        }
        break;
      case fn::shut_down:
        log_line("asked to leave");
        quit_ = true;
        break;
      default:
        answer(c, r, call_status::unknown_function);
        return;
    }
    publish_state();
    answer(c, r, call_status::done);
  }

  void run_due_jobs() {
    const std::uint64_t now = now_ns();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->due_ns > now) {
        ++it;
        continue;
      }
      seg_.view().flip_keyon(it->channel);
      if (--it->remaining == 0) {
        const keyon_job done = *it;
        it = jobs_.erase(it);
        answer(done.client, done.regs, call_status::done);
        continue;
      }
      // The next one keeps to the schedule; a late loop does not make it drift.
      it->due_ns += it->every_ns;
      if (it->every_ns == 0) continue;  // all at once: the loop comes back to it at once
      ++it;
    }
  }

  mapped_segment& seg_;
  std::string dir_;
  player player_;
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  std::vector<int> clients_;
  std::list<keyon_job> jobs_;
  std::vector<int> unreachable_;
  bool quit_ = false;
};

}  // namespace

int run_driver(mapped_segment& segment, const std::string& dir, const engine_options& options, int ready_fd) {
  engine e(segment, dir, options);
  return e.run(ready_fd);
}

}  // namespace pavo2
