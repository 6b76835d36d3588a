#include "pavo2/driver/engine.hpp"

#include "pavo2/driver/log.hpp"

#include "pavo2/audio/device.hpp"
#include "pavo2/audio/device_feed.hpp"
#include "pavo2/audio/renderer.hpp"
#include "pavo2/packet.hpp"
#include "pavo2/pcm/bank_transport.hpp"
#include "pavo2/protocol.hpp"
#include "pavo2/sequencer/playback.hpp"
#include "pavo2/song/compiler.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace pavo2 {

namespace {

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

constexpr std::uint64_t fade_step_ns = 10'000'000;  // how often a running fade moves the volume
// By the clock, music more than behind_limit samples late is played music_step at a time.
constexpr std::uint64_t behind_limit = seq::sample_rate / 100, music_step = seq::sample_rate / 1000;
constexpr std::uint64_t watch_step_ns = 100'000'000;  // how often a playing device is looked at

// The driver's sample clock: 48 kHz samples since the driver began, read off CLOCK_MONOTONIC.
// Song times are samples on it; they turn back into clock times to sleep until them.
class sample_clock {
 public:
  sample_clock() : origin_ns_(now_ns()) {}
  std::uint64_t now() const { return sample_of(now_ns()); }
  std::uint64_t sample_of(std::uint64_t ns) const {
    const std::uint64_t d = ns > origin_ns_ ? ns - origin_ns_ : 0;
    return d / 1'000'000'000u * seq::sample_rate + d % 1'000'000'000u * seq::sample_rate / 1'000'000'000u;
  }
  // From now on, now() counts on from sample s.
  void rebase(std::uint64_t s) {
    origin_ns_ = now_ns() - (s / seq::sample_rate * 1'000'000'000u + s % seq::sample_rate * 1'000'000'000u / seq::sample_rate);
  }
  // The first clock time at which sample s has begun.
  std::uint64_t ns_of(std::uint64_t s) const {
    return origin_ns_ + s / seq::sample_rate * 1'000'000'000u +
           (s % seq::sample_rate * 1'000'000'000u + seq::sample_rate - 1) / seq::sample_rate;
  }

 private:
  std::uint64_t origin_ns_;
};

// Reads the whole of a song's text from a descriptor a caller passed: a regular file (a memory
// file) of at most the largest song's size. Nothing when it is no such file.
std::optional<std::string> read_song_text(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the song did not come as a file";
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > song::max_source_bytes) {
    why = "the song is larger than 16 MiB";
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A change of the music that callers will see, and when: at the moment its sound is heard.
struct due_change {
  std::uint64_t due_ns;
  seq::timed_event event;
};

// True for the events whose sound callers follow: key-ons and Z marks.
bool is_published(const seq::timed_event& e) {
  return song::is_key_on(e.ev.kind) || e.ev.kind == song::event_kind::z_set || e.ev.kind == song::event_kind::z_add;
}

// A run of key-ons that one caller asked for; its reply goes out after the last one.
struct keyon_job {
  int client;
  registers regs;
  int channel;
  std::uint32_t remaining;
  std::uint64_t every_ns;
  std::uint64_t due_ns;
};

}  // namespace

class engine::impl {
 public:
  impl(segment_view seg, int memory_fd, const engine_options& options, driver_log& log)
      : seg_(seg),
        memory_fd_(memory_fd),
        options_(options),
        log_(log),
        music_(options.fade_ms * (seq::sample_rate / 1000)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    seg_.set_pid(static_cast<std::uint32_t>(::getpid()));
    publish_state();
  }
  ~impl() {
    device_.reset();  // its thread calls into this object
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  // The resident driver's life: its control socket and directory watched from one event loop.
  int run(driver_segment& segment, int ready_fd) {
    segment_ = &segment;
    dir_ = segment.dir();
    if (!setup()) {
      teardown();  // callers must not find a driver that never answers
      return 1;
    }
    // The device is open before callers are told that the driver is there, so that their first
    // calls (the segment's memory first of all) do not wait for it.
    open_audio();
    log_.line("resident in %s", dir_.c_str());
    if (ready_fd >= 0) {
      const char ok = 1;
      (void)!::write(ready_fd, &ok, 1);
      ::close(ready_fd);
    }
    while (!quit_) loop_once();
    teardown();
    return 0;
  }

  // --- One request, in-process ----------------------------------------------------------------

  std::optional<engine::answer> handle(int caller, const void* packet, std::size_t size, int passed_fd) {
    struct fd_closer {
      int fd;
      ~fd_closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{passed_fd};
    request req;
    std::memcpy(&req, packet, std::min(size, sizeof req));
    // One call at a time per caller: a request while its key-ons still run breaks the protocol.
    if (size != sizeof req || req.magic != protocol_magic || req.payload_size > payload_capacity || has_job(caller))
      return make_answer(req.regs, call_status::bad_request);
    auto a = serve(caller, req, closer.fd);
    if (!a) {
      // A run of key-ons that is over already is answered at once.
      const auto done = std::find_if(finished_.begin(), finished_.end(), [caller](const auto& f) { return f.first == caller; });
      if (done != finished_.end()) {
        a = done->second;
        finished_.erase(done);
      }
    }
    return a;
  }

  void forget(int caller) { jobs_.remove_if([caller](const keyon_job& j) { return j.client == caller; }); }

  std::vector<std::pair<int, engine::answer>> take_finished() { return std::exchange(finished_, {}); }
  bool leaving() const { return quit_; }

  // Runs the music, the key-ons and the fades on to now.
  void run_on() {
    run_music();
    publish_due();
    run_due_jobs();
    run_music();
    publish_due();
    rest_or_wake_device();
    publish_state();
  }

 private:
  bool setup() {
    // Sleeps end when asked, not up to 50 us later: events are due to the sample.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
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
    if (signal_fd_ < 0 || wake_fd_ < 0 || listen_fd_ < 0 || path.size() >= sizeof addr.sun_path) {
      log_.line("cannot make the control socket %s", path.c_str());
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlinkat(segment_->dir_fd(), control_name, 0);  // a socket left by a driver that was killed
    const mode_t old_mask = ::umask(077);
    const bool bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listen_fd_, 64) != 0) {
      log_.line("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::fstatat(segment_->dir_fd(), control_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      control_dev_ = st.st_dev;
      control_ino_ = st.st_ino;
      control_bound_ = true;
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    watch_directory();
    publish_state();
    return true;
  }

  void teardown() {
    device_.reset();
    for (const int c : clients_) ::close(c);
    clients_.clear();
    for (int* fd : {&listen_fd_, &spare_fd_, &signal_fd_, &watch_fd_})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    // Only what is still this driver's is removed: a file put in its place belongs to another.
    if (control_is_ours()) ::unlinkat(segment_->dir_fd(), control_name, 0);
    log_.line("left memory");
    segment_->retire();
  }

  // --- The directory ---------------------------------------------------------------------------

  static constexpr char control_name[] = "control";

  bool control_is_ours() const {
    struct stat st {};
    return control_bound_ && ::fstatat(segment_->dir_fd(), control_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == control_dev_ && st.st_ino == control_ino_;
  }

  // The directory and the segment file are watched, so that what is done to them is seen at once
  // without a look now and then; watched through the open descriptors, the very directory and
  // file this driver made, whatever happens to their names.
  void watch_directory() {
    watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd_ < 0) {
      log_.line("cannot watch %s: %s", dir_.c_str(), std::strerror(errno));
      return;
    }
    const std::string dir_path = "/proc/self/fd/" + std::to_string(segment_->dir_fd());
    const std::string file_path = "/proc/self/fd/" + std::to_string(segment_->file_fd());
    dir_watch_ = ::inotify_add_watch(watch_fd_, dir_path.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
    const int file_watch = ::inotify_add_watch(watch_fd_, file_path.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF);
    if (dir_watch_ < 0 || file_watch < 0) log_.line("cannot watch %s: %s", dir_.c_str(), std::strerror(errno));
  }

  // What was done in the directory: a segment file cut short is mended; the segment file or the
  // control socket removed or replaced, or the directory itself gone, and the driver leaves, as
  // callers could no longer find it.
  void look_after_directory() {
    alignas(inotify_event) char buf[4096];
    bool dir_gone = false;
    for (;;) {
      const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event e;
        std::memcpy(&e, buf + at, sizeof e);
        if (e.wd == dir_watch_ && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) dir_gone = true;
        at += static_cast<ssize_t>(sizeof e + e.len);
      }
    }
    std::string what;
    if (dir_gone) {
      log_.line("the directory %s was removed or moved; leaving", dir_.c_str());
      quit_ = true;
    } else if (!segment_->look_after_file(what)) {
      log_.line("%s; leaving", what.c_str());
      quit_ = true;
    } else if (control_bound_ && !control_is_ours()) {
      log_.line("the control socket %s was removed or replaced; leaving", control_socket_path(dir_).c_str());
      quit_ = true;
    } else if (!what.empty()) {
      log_.line("%s", what.c_str());
    }
  }

  void publish_state() {
    auto v = seg_;
    std::lock_guard lock(music_mutex_);
    v.set_state(music_.state());
    v.store(state_area::volume, music_.volume());
    // When the song's first sample plays by the clock (the device's thread says when it is heard).
    if (!device_mode_ && music_.song() != nullptr && music_.song_start() != published_start_) {
      published_start_ = music_.song_start();
      v.set_song_start_ns(clock_.ns_of(published_start_));
    }
  }

  // --- The sound device ----------------------------------------------------------------------

  // Opens the machine's sound device (unless told not to). Without one the music goes on by the
  // clock, silently; that is never an error.
  void open_audio() {
    if (!options_.audio) {
      log_.line("audio: none (asked for none); playing by the clock");
      return;
    }
    std::string why;
    auto device = audio::open_sdl_device([this](float* out, int frames) { fill(out, frames); },
                                         options_.buffer_frames, why);
    if (!device) {
      log_.line("audio: none, %s; playing by the clock", why.c_str());
      return;
    }
    std::lock_guard lock(music_mutex_);
    // The device's samples go on from where the clock has brought the music.
    const std::uint64_t now = clock_.now();
    music_.run_to(now, [this](std::uint64_t, const seq::timed_event& e) {
      if (is_published(e)) queue_change(now_ns(), e);
    });
    feed_.start_at(now);
    device_ = std::move(device);
    device_mode_ = true;
    log_.line("audio: %s, a buffer of %d frames", device_->name().c_str(), device_->buffer_frames());
  }

  std::uint64_t device_latency_ns() const {
    return static_cast<std::uint64_t>(device_ ? device_->latency_frames() : 0) * 1'000'000'000u / seq::sample_rate;
  }

  // On the device's thread: the next frames for it, and the changes they carry, due when heard.
  void fill(float* out, int frames) {
    const auto offset = static_cast<std::int64_t>(options_.latency_offset_ms) * 1'000'000;
    const std::int64_t heard = static_cast<std::int64_t>(now_ns() + device_latency_ns()) + offset;
    const std::uint64_t heard_ns = heard > 0 ? static_cast<std::uint64_t>(heard) : 0;
    bool queued = false;
    {
      std::lock_guard lock(music_mutex_);
      const std::uint64_t first = feed_.consumed();
      feed_.fill(out, frames, heard_ns, [&](std::uint64_t ns, const seq::timed_event& e) {
        if (!is_published(e)) return;
        queue_change(ns, e);
        queued = true;
      });
      // The song's first sample among these frames: that is when the song began, for callers.
      const std::uint64_t start = music_.song_start();
      if (music_.song() != nullptr && start != published_start_ && start >= first && start < feed_.consumed()) {
        published_start_ = start;
        seg_.set_song_start_ns(heard_ns + (start - first) * 1'000'000'000u / seq::sample_rate);
      }
      if (feed_.resting() != resting_) {
        resting_ = feed_.resting();
        queued = true;  // the event loop may rest the device
      }
    }
    if (queued) wake_loop();
  }

  void queue_change(std::uint64_t due_ns, const seq::timed_event& e) {
    std::lock_guard lock(due_mutex_);
    due_.push_back({due_ns, e});
  }

  void wake_loop() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Publishes the changes whose time has come.
  void publish_due() {
    std::vector<seq::timed_event> now_due;
    {
      std::lock_guard lock(due_mutex_);
      const std::uint64_t now = now_ns();
      while (!due_.empty() && due_.front().due_ns <= now) {
        now_due.push_back(due_.front().event);
        due_.pop_front();
      }
    }
    for (const auto& e : now_due) publish(e);
  }

  std::optional<std::uint64_t> next_change_due() {
    std::lock_guard lock(due_mutex_);
    if (due_.empty()) return std::nullopt;
    return due_.front().due_ns;
  }

  // A device that has stopped asking for samples (its sound server went away, it was unplugged)
  // is let go; the music goes on by the clock from where the device left it.
  void watch_device() {
    if (!device_mode_ || device_->paused()) return;
    const std::uint64_t last = std::max(device_->last_fill_ns(), resumed_ns_);
    const std::uint64_t buffer_ns =
        static_cast<std::uint64_t>(device_->buffer_frames()) * 1'000'000'000u / seq::sample_rate;
    const std::uint64_t limit = std::max<std::uint64_t>(500'000'000, 4 * buffer_ns);
    if (now_ns() - last < limit) return;
    log_.line("audio: the device %s stopped taking sound; playing on by the clock", device_->name().c_str());
    device_->abandon();
    std::lock_guard lock(music_mutex_);
    clock_.rebase(feed_.rendered());
    feed_.flush(now_ns(), [this](std::uint64_t ns, const seq::timed_event& e) {
      if (is_published(e)) queue_change(ns, e);
    });
    device_mode_ = false;
    lost_device_ = device_->name();
  }

  // A device with nothing to play rests (no callbacks, no CPU); music wakes it.
  void rest_or_wake_device() {
    if (!device_mode_) return;
    bool rest = false;
    {
      std::lock_guard lock(music_mutex_);
      rest = feed_.resting() && music_.state() == play_state::stopped;
    }
    if (rest && !device_->paused()) {
      device_->pause(true);
    } else if (!rest && device_->paused()) {
      resumed_ns_ = now_ns();
      device_->pause(false);
    }
  }

  // Where functions act: the sample the device will render next, or the clock's.
  std::uint64_t now_sample() const { return device_mode_ ? feed_.rendered() : clock_.now(); }

  // What the music does that callers see: key-ons flip their channel's flag, Z marks set the Z
  // value; each wakes the waiters.
  void publish(const seq::timed_event& e) {
    auto v = seg_;
    switch (e.ev.kind) {
      case song::event_kind::key_on: v.flip_keyon(song::channel_of_part(e.part)); break;
      case song::event_kind::rhythm_hit: v.flip_keyon(song::channel_of_part(e.part)); break;
      case song::event_kind::z_set: v.set_z(e.ev.a); break;
      case song::event_kind::z_add: v.set_z(static_cast<std::uint8_t>((v.z() + e.ev.b) & 0xFF)); break;
      default: break;
    }
  }

  // Without a device: plays by the clock everything that is due by now. A song denser than the
  // driver can play in real time (a thousand Z marks at every tick) falls behind: then each pass
  // plays a millisecond of it, so that callers are served between passes and the changes waiting
  // to be published stay few, however far behind it is.
  void run_music() {
    if (device_mode_) return;
    std::lock_guard lock(music_mutex_);
    std::uint64_t until = clock_.now() + 1;
    if (const auto due = music_.next_due(); due && *due + behind_limit < until) until = *due + music_step;
    music_.run_to(until, [this](std::uint64_t, const seq::timed_event& e) {
      if (is_published(e)) queue_change(now_ns(), e);
    });
  }

  // How long the loop may sleep: until the next key-on, song event or fade step; nullopt when
  // nothing is due (an idle driver, or a stopped song, sleeps until a caller comes).
  std::optional<timespec> timeout() {
    std::uint64_t next = UINT64_MAX;
    for (const auto& j : jobs_) next = std::min(next, j.due_ns);
    const std::uint64_t now = now_ns();
    if (const auto due = next_change_due()) next = std::min(next, *due);
    {
      std::lock_guard lock(music_mutex_);
      if (!device_mode_)
        if (const auto due = music_.next_due()) next = std::min(next, clock_.ns_of(*due));
      if (music_.state() == play_state::fading_out || music_.state() == play_state::fading_in) {
        // While a fade runs the volume moves on in small steps, not only at its end.
        next = std::min(next, now + fade_step_ns);
      }
    }
    // A device that plays is looked at now and then, in case it has gone away.
    if (device_mode_ && !device_->paused()) next = std::min(next, now + watch_step_ns);
    if (next == UINT64_MAX) return std::nullopt;
    const std::uint64_t wait = next > now ? next - now : 0;
    return timespec{static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
  }

  void loop_once() {
    // Beyond max_callers the listening socket is left out: new callers wait until one leaves.
    const bool listening = clients_.size() < max_callers && !listen_resting_;
    std::vector<pollfd> fds = {{listening ? listen_fd_ : -1, POLLIN, 0},
                               {signal_fd_, POLLIN, 0},
                               {wake_fd_, POLLIN, 0},
                               {watch_fd_, POLLIN, 0}};
    constexpr std::size_t first_client = 4;
    for (const int c : clients_) fds.push_back({c, POLLIN, 0});
    const auto wait = timeout();
    const int n = ::ppoll(fds.data(), fds.size(), wait ? &*wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) {
      log_.line("poll failed: %s", std::strerror(errno));
      quit_ = true;
      return;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        log_.line("signal %u: leaving", info.ssi_signo);
        quit_ = true;
      }
    }
    if (fds[2].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (fds[3].revents & POLLIN) look_after_directory();
    run_music();  // what fell due while asleep comes before what callers now ask
    publish_due();
    watch_device();
    for (std::size_t i = first_client; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN)
        serve_connection(fds[i].fd);
      else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
        drop(fds[i].fd);
    }
    if (fds[0].revents & POLLIN) accept_clients();
    run_on();
    send_finished();
    for (const int c : unreachable_) drop(c);
    unreachable_.clear();
  }

  void accept_clients() {
    while (clients_.size() < max_callers) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && turn_away()) continue;
        return;
      }
      at_limit_ = false;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        log_.line("refused a caller of user %u", static_cast<unsigned>(cred.uid));
        ::close(c);
        continue;
      }
      clients_.push_back(c);
    }
  }

  // At the limit of descriptors a caller that waits to be taken keeps the socket readable: the
  // spare descriptor is given up to take it and close it at once, and then taken back. Those
  // already connected are served on. False when there was nothing to give up.
  bool turn_away() {
    if (!at_limit_) log_.line("at the limit of open descriptors (%zu callers): turning callers away", clients_.size());
    at_limit_ = true;
    if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd_ < 0) {
      // Not even the spare came back: the socket rests until a caller leaves.
      listen_resting_ = true;
      return false;
    }
    ::close(spare_fd_);
    spare_fd_ = -1;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return c >= 0;
  }

  void drop(int c) {
    // A caller that went away, perhaps in the middle of a call: forget it and what it waited for.
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) return;
    jobs_.remove_if([c](const keyon_job& j) { return j.client == c; });
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    ::close(c);
    listen_resting_ = false;
  }

  bool has_job(int c) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [c](const keyon_job& j) { return j.client == c; });
  }

  static engine::answer make_answer(const registers& regs, call_status status, const std::string& text = {}) {
    engine::answer a;
    a.rep.regs = regs;
    a.rep.status = status;
    a.rep.payload_size = static_cast<std::uint16_t>(std::min(text.size(), payload_capacity));
    std::memcpy(a.rep.payload, text.data(), a.rep.payload_size);
    return a;
  }

  // Sends an answer, with its descriptor beside it; a caller that cannot take it is dropped at
  // the end of the pass.
  void send_answer(int c, const engine::answer& a) {
    if (send_packet(c, &a.rep, sizeof a.rep, a.pass_fd, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof a.rep))
      unreachable_.push_back(c);
  }

  // Receives one request and the descriptor that may come with it (-1 when none).
  ssize_t receive(int c, request& req, int& passed_fd) {
    return receive_packet(c, &req, sizeof req, passed_fd, MSG_DONTWAIT);
  }

  // A caller's packet off its connection, handed to handle() and answered.
  void serve_connection(int c) {
    request req;
    int passed_fd = -1;
    const ssize_t got = receive(c, req, passed_fd);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      if (passed_fd >= 0) ::close(passed_fd);
      drop(c);
      return;
    }
    if (got < 0) return;
    if (const auto a = handle(c, &req, static_cast<std::size_t>(got), passed_fd)) send_answer(c, *a);
    send_finished();
  }

  void send_finished() {
    for (const auto& [c, a] : take_finished()) send_answer(c, a);
  }

  // The functions. The answer, or nothing when it comes later (after a run of key-ons).
  std::optional<engine::answer> serve(int c, const request& req, int passed_fd) {
    const registers& r = req.regs;
    log_.debug_line("call %02Xh (AL %02Xh, BH %02Xh, BL %02Xh, SI %04Xh) from caller %d", r.ah, r.al, r.bh, r.bl, r.si, c);
    switch (r.ah) {
      case fn::start:
        with_music([](playback& m, std::uint64_t now) { m.start(now); });
        break;
      case fn::stop:
        with_music([](playback& m, std::uint64_t now) { m.stop(now); });
        break;
      case fn::fade_out:
        with_music([](playback& m, std::uint64_t now) { m.fade_out(now); });
        break;
      case fn::fade_in:
        with_music([](playback& m, std::uint64_t now) { m.fade_in(now); });
        break;
      case fn::load_song: {
        std::string why;
        if (!load_song(std::string(req.payload, req.payload_size), passed_fd, why)) {
          log_.line("refused a song: %s", why.c_str());
          return make_answer(r, call_status::refused, why);
        }
        break;
      }
      case fn::load_pcm: {
        std::string why;
        if (!load_pcm(passed_fd, why)) {
          log_.line("refused PCM sounds: %s", why.c_str());
          return make_answer(r, call_status::refused, why);
        }
        break;
      }
      case fn::song_info:
        publish_state();
        return make_answer(r, call_status::done, song_info());
      case fn::get_segment: {
        // The memory itself goes with the reply: callers map it, never the file in the directory.
        engine::answer a = make_answer(r, call_status::done);
        a.pass_fd = memory_fd_;
        return a;
      }
      case fn::keyon:
        if (r.al < 1 || r.al > channel_count) return make_answer(r, call_status::bad_request);
        if (r.si != 0) {
          const std::uint64_t every = (static_cast<std::uint64_t>(r.bh) << 8 | r.bl) * 1'000'000u;
          jobs_.push_back({c, r, r.al, r.si, every, now_ns()});
          run_due_jobs();
          return std::nullopt;  // answered after the last key-on (it may be done already)
        }
        break;
      case fn::shut_down:
        log_.line("asked to leave");
        quit_ = true;
        break;
      default:
        return make_answer(r, call_status::unknown_function);
    }
    rest_or_wake_device();
    publish_state();
    return make_answer(r, call_status::done);
  }

  // Acts on the music at the sample where functions act, what was due before it played first.
  template <class F>
  void with_music(F f) {
    run_music();
    std::lock_guard lock(music_mutex_);
    f(music_, now_sample());
  }

  // Function 20h: compiles the song text that came with the call and puts it in place of the
  // loaded song. A song with errors is refused and leaves the loaded one playing.
  bool load_song(const std::string& name, int fd, std::string& why) {
    if (fd < 0) {
      why = "no song came with the call";
      return false;
    }
    const auto text = read_song_text(fd, why);
    if (!text) return false;
    const auto compiled = song::compile_song(*text, name);
    if (!compiled.song) {
      why = compiled.errors.empty() ? "the song does not compile" : song::format_diagnostic(compiled.errors.front());
      return false;
    }
    with_music([&](playback& m, std::uint64_t now) { m.load(compiled.song, now); });
    seg_.set_song_name(base_name(name));
    log_.line("loaded %s (%zu events)", base_name(name).c_str(), compiled.song->event_count());
    return true;
  }

  // Function 22h: the sounds that came with the call take the place of the loaded ones, all at
  // once; sounds that are refused leave the loaded ones as they were.
  bool load_pcm(int fd, std::string& why) {
    if (fd < 0) {
      why = "no sounds came with the call";
      return false;
    }
    auto bank = pcm::read_pcm_bank(fd, why);
    if (!bank) return false;
    std::size_t frames = 0;
    for (const auto& sound : bank->sounds) frames += sound->frames();
    {
      std::lock_guard lock(music_mutex_);
      renderer_.synth().set_pcm(bank);
      pcm_ = bank;
      pcm_frames_ = frames;
    }
    log_.line("loaded %zu PCM sounds (%.2f s)", bank->sounds.size(), static_cast<double>(frames) / seq::sample_rate);
    return true;
  }

  // Function 21h: the loaded song's lines for `pavo2 status`.
  std::string song_info() {
    std::string out = audio_lines();
    std::lock_guard lock(music_mutex_);
    char pcm_line[80];
    std::snprintf(pcm_line, sizeof pcm_line, "pcm: %zu (%.2f s)\n", pcm_ ? pcm_->sounds.size() : 0,
                  static_cast<double>(pcm_frames_) / seq::sample_rate);
    out += pcm_line;
    const song::compiled_song* s = music_.song();
    if (s == nullptr) return out + "title: none\nposition: none\ntempo: none\nloop: 0\n";
    const seq::song_position w = music_.where();
    const std::uint64_t beat = w.tick / song::ticks_per_quarter;
    char position[96];
    std::snprintf(position, sizeof position, "%llu.%03llu s %llu:%llu",
                  static_cast<unsigned long long>(w.sample / seq::sample_rate),
                  static_cast<unsigned long long>(w.sample % seq::sample_rate * 1000 / seq::sample_rate),
                  static_cast<unsigned long long>(beat / 4 + 1), static_cast<unsigned long long>(beat % 4 + 1));
    out += "title: " + (s->title.empty() ? std::string("none") : s->title) + "\n";
    if (!s->composer.empty()) out += "composer: " + s->composer + "\n";
    out += std::string("position: ") + position + "\n";
    out += "tempo: " + std::to_string(w.tempo_bpm) + "\n";
    out += "loop: " + std::to_string(w.loops) + "\n";
    return out;
  }

  // `audio:` (the device, or none) and `latency:` (from a note's rendering to its sound: the
  // device's buffer and the user's calibration).
  std::string audio_lines() const {
    char line[160];
    if (device_mode_) {
      std::snprintf(line, sizeof line, "audio: %s\nlatency: %.1f ms (device %.1f ms, a buffer of %d frames; offset %+d ms)\n",
                    device_->name().c_str(),
                    static_cast<double>(device_latency_ns()) / 1e6 + options_.latency_offset_ms,
                    static_cast<double>(device_latency_ns()) / 1e6, device_->buffer_frames(), options_.latency_offset_ms);
    } else if (!lost_device_.empty()) {
      std::snprintf(line, sizeof line, "audio: none (the device %s went away)\nlatency: 0 ms\n", lost_device_.c_str());
    } else {
      std::snprintf(line, sizeof line, "audio: none\nlatency: 0 ms\n");
    }
    return line;
  }

  void run_due_jobs() {
    const std::uint64_t now = now_ns();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->due_ns > now) {
        ++it;
        continue;
      }
      seg_.flip_keyon(it->channel);
      if (--it->remaining == 0) {
        const keyon_job done = *it;
        it = jobs_.erase(it);
        finished_.emplace_back(done.client, make_answer(done.regs, call_status::done));
        continue;
      }
      // The next one keeps to the schedule; a late loop does not make it drift.
      it->due_ns += it->every_ns;
      if (it->every_ns == 0) continue;  // all at once: the loop comes back to it at once
      ++it;
    }
  }

  segment_view seg_;
  int memory_fd_;                        // handed to callers by function 30h
  driver_segment* segment_ = nullptr;    // while resident: the directory and the file
  std::string dir_;
  engine_options options_;
  driver_log& log_;
  sample_clock clock_;
  // The music, shared with the device's thread: the playback, the renderer that sounds it and the
  // feed that hands the device its frames.
  std::mutex music_mutex_;
  playback music_;
  audio::music_renderer renderer_{music_};
  audio::device_feed feed_{renderer_};
  std::unique_ptr<audio::audio_device> device_;
  std::shared_ptr<const synth::pcm_bank> pcm_;  // the sounds pload loaded
  std::size_t pcm_frames_ = 0;
  bool device_mode_ = false;  // the device drives the music; else the clock
  bool resting_ = false;
  std::uint64_t resumed_ns_ = 0;
  std::uint64_t published_start_ = UINT64_MAX;
  std::string lost_device_;
  // Changes rendered, waiting for the moment they are heard.
  std::mutex due_mutex_;
  std::deque<due_change> due_;
  int wake_fd_ = -1;
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  static constexpr std::size_t max_callers = 128;
  std::vector<int> clients_;
  int spare_fd_ = -1;  // a descriptor kept to be given up at the limit
  bool at_limit_ = false;
  bool listen_resting_ = false;
  int watch_fd_ = -1;  // inotify: the directory and the segment file
  int dir_watch_ = -1;
  bool control_bound_ = false;
  dev_t control_dev_ = 0;
  ino_t control_ino_ = 0;
  std::list<keyon_job> jobs_;
  std::vector<std::pair<int, engine::answer>> finished_;  // answers of runs of key-ons, to be sent
  std::vector<int> unreachable_;
  bool quit_ = false;
};

engine::engine(segment_view segment, int memory_fd, const engine_options& options, driver_log& log)
    : impl_(std::make_unique<impl>(segment, memory_fd, options, log)) {}
engine::~engine() = default;

std::optional<engine::answer> engine::handle(int caller, const void* packet, std::size_t size, int passed_fd) {
  return impl_->handle(caller, packet, size, passed_fd);
}
void engine::forget(int caller) { impl_->forget(caller); }
void engine::run_on() { impl_->run_on(); }
std::vector<std::pair<int, engine::answer>> engine::take_finished() { return impl_->take_finished(); }
bool engine::leaving() const { return impl_->leaving(); }

int run_driver(driver_segment& segment, const engine_options& options, int ready_fd, driver_log& log) {
  engine::impl e(segment.view(), segment.memory_fd(), options, log);
  return e.run(segment, ready_fd);
}

}  // namespace pavo2
