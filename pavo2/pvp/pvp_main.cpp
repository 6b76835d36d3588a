// pvp: the song player. Compiles a song file, loads it into the resident driver and starts it;
// also checks a song or lists what it compiles to.
#include "pavo2/audio/file_render.hpp"
#include "pavo2/client.hpp"
#include "pavo2/pcm/sound_reader.hpp"
#include "pavo2/sequencer/sequencer.hpp"
#include "pavo2/song/compiler.hpp"
#include "platform/dos_files.hpp"
#include "platform/text_output.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace pavo2;

constexpr int exit_ok = 0, exit_failed = 1, exit_usage = 2;

constexpr char usage_text[] =
    "usage: pvp [options] SONG\n"
    "       pvp --start | --stop | --fade-out | --fade-in\n"
    "\n"
    "Compiles the song file SONG (.PVD is added when the name has no dot; the name is found in\n"
    "any case, with \\ or / between folders), loads it into the resident driver and starts it.\n"
    "\n"
    "  --check   compile only: list the song's errors, or sum it up; no driver is needed\n"
    "  --load    load the song without starting it (a scenario's m_start starts it)\n"
    "  --dump    list what the song compiles to: per part, every event with its tick\n"
    "  --render OUT   render the song into the sound file OUT instead (.wav, .flac or .ogg),\n"
    "                 without a driver or a sound device, faster than real time\n"
    "  --seconds N    render at most N seconds\n"
    "  --loops N      a looping song comes round N times (default 1), then fades out in 5 s\n"
    "  --pcm FILE     a sound for the song's PCM part (again for each: sound 0, 1, ...)\n"
    "  --help    this text\n"
    "\n"
    "Without a song, one of these acts on the song the driver holds, as a scenario's m_start,\n"
    "m_stop, m_fout and m_fin do: --start plays it from the beginning, --stop silences it at\n"
    "once, --fade-out lets it fade away and stop, --fade-in begins it with the volume rising.\n"
    "\n"
    "Exit code 0 on success, 1 when the song has errors or cannot be loaded, 2 for a usage error.\n"
    "The song format is described in docs/song-format.md.\n";

struct options {
  bool check = false, load_only = false, dump = false;
  std::string render;           // --render OUT
  double seconds = 0;           // --seconds
  std::uint32_t loops = 1;      // --loops
  std::vector<std::string> pcm; // --pcm
  std::optional<std::uint8_t> function;  // --start, --stop, --fade-out, --fade-in: no song
  std::string song;
};

struct control_option {
  std::string_view name;
  std::uint8_t function;
};
constexpr control_option control_options[] = {
    {"--start", fn::start}, {"--stop", fn::stop}, {"--fade-out", fn::fade_out}, {"--fade-in", fn::fade_in}};

struct output {
  tav::platform::charset_choice charset = tav::platform::choose_charset_from_environment("pvp");
  void put(std::FILE* f, std::string_view utf8) const {
    const std::string text = tav::platform::utf8_to_charset(utf8, charset);
    std::fwrite(text.data(), 1, text.size(), f);
  }
};

int usage_error(const std::string& what) {
  std::fprintf(stderr, "pvp: %s (see pvp --help)\n", what.c_str());
  return exit_usage;
}

// The options, or the exit code of a usage error or of --help.
std::optional<options> parse(int argc, char** argv, int& code) {
  options o;
  bool names_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!names_only && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        names_only = true;
      } else if (a == "--help" || a == "-h") {
        std::fputs(usage_text, stdout);
        code = exit_ok;
        return std::nullopt;
      } else if (a == "--check") {
        o.check = true;
      } else if (a == "--load") {
        o.load_only = true;
      } else if (a == "--dump") {
        o.dump = true;
      } else if (a == "--pcm") {
        if (i + 1 >= argc) {
          code = usage_error("--pcm needs a sound file");
          return std::nullopt;
        }
        o.pcm.emplace_back(argv[++i]);
      } else if (a == "--render" || a == "--seconds" || a == "--loops") {
        if (i + 1 >= argc) {
          code = usage_error(std::string(a) + " needs a value");
          return std::nullopt;
        }
        const std::string v = argv[++i];
        if (a == "--render") {
          o.render = v;
          continue;
        }
        char* end = nullptr;
        const double x = std::strtod(v.c_str(), &end);
        const bool whole = a == "--loops";
        if (end == v.c_str() || *end != '\0' || !(x > 0) || x > (whole ? 1000 : 86400) || (whole && x != static_cast<std::uint32_t>(x))) {
          code = usage_error(std::string(a) + (whole ? " needs a whole number from 1 to 1000" : " needs seconds, more than 0 and at most 86400") + ", not '" + v + "'");
          return std::nullopt;
        }
        if (whole)
          o.loops = static_cast<std::uint32_t>(x);
        else
          o.seconds = x;
      } else if (const auto c = std::find_if(std::begin(control_options), std::end(control_options),
                                             [&](const control_option& k) { return k.name == a; });
                 c != std::end(control_options)) {
        if (o.function) {
          code = usage_error("one of --start, --stop, --fade-out, --fade-in at a time");
          return std::nullopt;
        }
        o.function = c->function;
      } else {
        code = usage_error("unknown option '" + std::string(a) + "'");
        return std::nullopt;
      }
    } else if (o.song.empty()) {
      o.song = a;
    } else {
      code = usage_error("one song at a time ('" + std::string(a) + "' is one too many)");
      return std::nullopt;
    }
  }
  if (o.function) {
    if (!o.song.empty() || o.check || o.load_only || o.dump || !o.render.empty() || !o.pcm.empty()) {
      code = usage_error("--start, --stop, --fade-out and --fade-in act on the loaded song and take nothing else");
      return std::nullopt;
    }
    return o;
  }
  if (o.song.empty()) {
    code = usage_error("a song file is needed");
    return std::nullopt;
  }
  return o;
}

// The name with .PVD added when its last part has no dot.
std::string with_default_extension(const std::string& name) {
  const std::size_t dir = tav::platform::dos_directory_length(name);
  if (name.find('.', dir) == std::string::npos) return name + ".PVD";
  return name;
}

// The whole song file, or a message saying why not. Only regular files are read, so a FIFO or a
// device never makes pvp wait.
std::optional<std::string> read_song(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + ": not a song file";
  } else if (static_cast<std::uint64_t>(st.st_size) > song::max_source_bytes) {
    why = path + ": larger than a song may be (16 MiB)";
  } else {
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = path + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) {
        text = std::move(bytes);
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > song::max_source_bytes) {
        why = path + ": larger than a song may be (16 MiB)";
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

std::string clock_text(std::uint64_t samples) {
  const std::uint64_t tenths = samples * 10 / seq::sample_rate;
  char t[48];
  std::snprintf(t, sizeof t, "%llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 600),
                static_cast<unsigned long long>(tenths / 10 % 60), static_cast<unsigned long long>(tenths % 10));
  return t;
}

// One line that sums a song up: its parts, its notes and how long one pass through it lasts.
std::string summary(const std::shared_ptr<const song::compiled_song>& s) {
  int parts = 0;
  std::uint64_t keyons = 0, end_tick = 0;
  for (const auto& p : s->parts) {
    if (!p.used) continue;
    ++parts;
    end_tick = std::max<std::uint64_t>(end_tick, p.end_tick);
    for (const auto& e : p.events) keyons += song::is_key_on(e.kind) ? 1u : 0u;
  }
  // The length comes from the sequencer, so that every tempo change is counted as it plays.
  seq::sequencer q(s);
  while (const auto due = q.next_due()) {
    if (q.where().tick >= end_tick || *due < q.position()) break;
    q.advance(*due + 1 - q.position(), [](const seq::timed_event&) {});
  }
  const std::uint64_t length = q.sample_of_tick(end_tick);
  std::string line = s->name + ": " + std::to_string(parts) + (parts == 1 ? " part, " : " parts, ") +
                     std::to_string(keyons) + (keyons == 1 ? " key-on, " : " key-ons, ") + clock_text(length);
  line += s->loops() ? " to its end, then it loops\n" : " long\n";
  return line;
}

// The resident driver, or nothing after the same words as tav98 says when there is none.
std::unique_ptr<driver_client> find_driver() {
  auto connected = driver_client::connect(driver_directory());
  if (!connected.client) {
    if (connected.refused) std::fprintf(stderr, "pvp: %s\n", connected.reason.c_str());
    std::printf("PAVO2 not found!\n");
  }
  return std::move(connected.client);
}

int control(std::uint8_t function) {
  auto driver = find_driver();
  if (!driver) return exit_failed;
  registers r;
  r.ah = function;
  driver->call(r);
  if (driver->last_status() != call_status::done) {
    std::fprintf(stderr, "pvp: the driver did not answer: %s\n", driver->last_error().c_str());
    return exit_failed;
  }
  return exit_ok;
}

// A bar on standard error that shows how far a render has come, when that is a terminal.
void show_progress(double done, double total) {
  if (::isatty(2) == 0) return;
  const double share = total > 0 ? std::min(done / total, 1.0) : 0;
  constexpr int width = 40;
  const int filled = static_cast<int>(share * width);
  std::fprintf(stderr, "\r[%.*s%*s] %5.1f s", filled, "########################################", width - filled, "", done);
  if (done >= total) std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

int render(const options& o, const std::shared_ptr<const song::compiled_song>& s) {
  if (audio::sound_file_format(o.render) == 0) {
    std::fprintf(stderr, "pvp: cannot tell the sound file's format from its name %s (use .wav, .flac or .ogg)\n",
                 o.render.c_str());
    return exit_usage;
  }
  audio::render_options r;
  if (!o.pcm.empty()) {
    pcm::bank_builder sounds;
    for (const std::string& name : o.pcm) {
      const auto found = tav::platform::find_dos_path(name);
      std::string why;
      if (!sounds.add_file(found ? *found : name, why)) {
        std::fprintf(stderr, "pvp: %s\n", why.c_str());
        return exit_failed;
      }
    }
    r.pcm = std::make_shared<const synth::pcm_bank>(sounds.bank());
  }
  r.seconds = o.seconds;
  r.loops = o.loops;
  r.progress = show_progress;
  const std::string error = audio::render_song_to_file(s, o.render, r);
  if (!error.empty()) {
    std::fprintf(stderr, "pvp: %s\n", error.c_str());
    return exit_failed;
  }
  return exit_ok;
}

int run(const options& o) {
  if (o.function) return control(*o.function);
  const output out;
  const std::string wanted = with_default_extension(o.song);
  const auto path = tav::platform::find_dos_path(wanted);
  if (!path) {
    std::fprintf(stderr, "pvp: cannot find the song %s\n", wanted.c_str());
    return exit_failed;
  }
  std::string why;
  const auto text = read_song(*path, why);
  if (!text) {
    std::fprintf(stderr, "pvp: %s\n", why.c_str());
    return exit_failed;
  }
  const auto compiled = song::compile_song(*text, *path);
  if (!compiled.song) {
    out.put(stderr, song::format_errors(compiled));
    return exit_failed;
  }
  if (!o.render.empty()) return render(o, compiled.song);
  if (o.dump) out.put(stdout, song::dump_song(*compiled.song));
  if (o.check) out.put(stdout, summary(compiled.song));
  if (o.dump || o.check) return exit_ok;

  const auto found = find_driver();
  if (!found) return exit_failed;
  driver_client& driver = *found;

  // The text goes to the driver in a sealed memory file: any size fits, and it cannot change
  // under the driver while it reads.
  const int mem = ::memfd_create("pvp-song", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool written = mem >= 0;
  for (std::size_t done = 0; written && done < text->size();) {
    const ssize_t n = ::write(mem, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (!written) {
    std::fprintf(stderr, "pvp: cannot hand the song to the driver: %s\n", std::strerror(errno));
    if (mem >= 0) ::close(mem);
    return exit_failed;
  }
  ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

  registers load;
  load.ah = fn::load_song;
  const std::string name = path->substr(0, payload_capacity);
  driver.call(load, name, mem);
  ::close(mem);
  if (driver.last_status() != call_status::done) {
    const std::string& reason = driver.last_payload().empty() ? driver.last_error() : driver.last_payload();
    out.put(stderr, "pvp: the driver did not take the song: " + reason + "\n");
    return exit_failed;
  }
  if (!o.load_only) {
    registers start;
    start.ah = fn::start;
    driver.call(start);
    if (driver.last_status() != call_status::done) {
      std::fprintf(stderr, "pvp: the driver did not start the song: %s\n", driver.last_error().c_str());
      return exit_failed;
    }
  }
  const song::compiled_song& s = *compiled.song;
  std::string lines;
  if (!s.title.empty()) lines += "title: " + s.title + "\n";
  if (!s.composer.empty()) lines += "composer: " + s.composer + "\n";
  out.put(stdout, lines);
  return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  int code = exit_ok;
  const auto o = parse(argc, argv, code);
  if (!o) return code;
  const int result = run(*o);
  std::fflush(stdout);
  return result;
}
