#include "pavo2/pcm/sound_reader.hpp"

#include "pavo2/pcm/bounds.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pavo2::pcm {
namespace {

// Frames read from the file at a time.
constexpr sf_count_t block_frames = 4096;

struct sndfile_closer {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using sndfile_handle = std::unique_ptr<SNDFILE, sndfile_closer>;

struct converter_deleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};
using converter_handle = std::unique_ptr<SRC_STATE, converter_deleter>;

struct descriptor {
  int fd = -1;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A library's message as part of one line: line feeds made blanks, the closing period dropped.
std::string one_line(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

std::string too_long(const std::string& label, std::size_t room) {
  return label + ": too long: at 48 kHz it takes more than the " + std::to_string(room) +
         " samples left for sounds (all of them together hold at most " + std::to_string(max_total_samples) + ")";
}

// The samples of the open file at 48 kHz, checked against the room as they come.
std::optional<synth::pcm_sound> decode(SNDFILE* file, const SF_INFO& info, const std::string& label,
                                       std::size_t room, std::string& why) {
  if (info.channels < 1) {
    why = label + ": a sound file without channels";
    return std::nullopt;
  }
  if (info.channels > 2) {
    why = label + ": " + std::to_string(info.channels) + " channels; a sound is mono or stereo";
    return std::nullopt;
  }
  if (info.samplerate < min_file_rate || info.samplerate > max_file_rate) {
    why = label + ": a sample rate of " + std::to_string(info.samplerate) + " Hz; sounds are read at " +
          std::to_string(min_file_rate) + " to " + std::to_string(max_file_rate) + " Hz";
    return std::nullopt;
  }
  const int channels = info.channels;
  const auto width = static_cast<std::size_t>(channels);
  const double ratio = static_cast<double>(engine_rate) / info.samplerate;

  // The length the header declares, when it declares one, refuses a long file before it is read
  // (a frame or two short of the estimate, for the converter's rounding); the count while reading
  // is what holds, whatever the header says.
  std::size_t expected = 0;
  if (info.frames > 0 && info.frames < SF_COUNT_MAX) {
    const double frames_out = static_cast<double>(info.frames) * ratio;
    if ((frames_out - 2) * static_cast<double>(width) > static_cast<double>(room)) {
      why = too_long(label, room);
      return std::nullopt;
    }
    expected = std::min(room, static_cast<std::size_t>(frames_out + 2) * width);
  }

  synth::pcm_sound sound;
  sound.name = sound_name(label);
  sound.channels = channels;
  sound.samples.reserve(expected);

  // Appends frames at 48 kHz, inside full scale; false when they do not fit in the room.
  auto append = [&](const float* frames, std::size_t count) {
    const std::size_t n = count * width;
    if (n > room - sound.samples.size()) return false;
    for (std::size_t i = 0; i < n; ++i) sound.samples.push_back(std::clamp(frames[i], -1.0f, 1.0f));
    return true;
  };

  std::vector<float> in(static_cast<std::size_t>(block_frames) * width);
  converter_handle converter;
  std::vector<float> out;
  if (info.samplerate != engine_rate) {
    int error = 0;
    converter.reset(src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error));
    if (!converter) {
      why = label + ": the rate converter cannot start: " + one_line(src_strerror(error));
      return std::nullopt;
    }
    out.resize((static_cast<std::size_t>(std::ceil(static_cast<double>(block_frames) * ratio)) + 16) * width);
  }
  const auto out_capacity = static_cast<long>(out.size() / width);

  for (bool end = false; !end;) {
    const sf_count_t got = std::max<sf_count_t>(sf_readf_float(file, in.data(), block_frames), 0);
    end = got == 0;
    const auto read = static_cast<std::size_t>(got);
    if (!std::all_of(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(read * width),
                     [](float x) { return std::isfinite(x); })) {
      why = label + ": holds samples that are not numbers (NaN or infinite)";
      return std::nullopt;
    }
    if (!converter) {
      if (!append(in.data(), read)) {
        why = too_long(label, room);
        return std::nullopt;
      }
      continue;
    }
    // The converter takes the block (and, at the end, gives out what it still holds) in as many
    // passes as its output needs.
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(read);
    d.end_of_input = end ? 1 : 0;
    d.src_ratio = ratio;
    for (;;) {
      d.data_out = out.data();
      d.output_frames = out_capacity;
      if (const int error = src_process(converter.get(), &d); error != 0) {
        why = label + ": the rate converter failed: " + one_line(src_strerror(error));
        return std::nullopt;
      }
      if (!append(out.data(), static_cast<std::size_t>(d.output_frames_gen))) {
        why = too_long(label, room);
        return std::nullopt;
      }
      d.data_in += static_cast<std::size_t>(d.input_frames_used) * width;
      d.input_frames -= d.input_frames_used;
      const bool stuck = d.input_frames_used == 0 && d.output_frames_gen == 0;
      if (stuck || (d.input_frames == 0 && !end)) break;
    }
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) {
    why = label + ": cannot be read to its end: " + one_line(sf_strerror(file));
    return std::nullopt;
  }
  if (sound.samples.empty()) {
    why = label + ": holds no sound";
    return std::nullopt;
  }
  sound.samples.shrink_to_fit();
  return sound;
}

// Why libsndfile could not open the file, in words that fit every way it can fail: some of its
// own messages speak of a missing file or a pipe where the data is only broken.
std::string not_a_sound_file(const std::string& label) {
  const int error = sf_error(nullptr);
  if (error == SF_ERR_UNRECOGNISED_FORMAT) return label + ": not a sound file of a kind that can be read";
  if (error == SF_ERR_UNSUPPORTED_ENCODING) return label + ": a sound file in an encoding that cannot be read";
  if (error == SF_ERR_SYSTEM) return label + ": cannot be read (" + one_line(sf_strerror(nullptr)) + ")";
  return label + ": a damaged sound file, its header cannot be read";
}

// --- The LIST chunks of a WAV file ----------------------------------------------------------------
//
// libsndfile 1.2 can loop without end on a LIST chunk whose entries are not what they claim (an
// entry named by bytes that are no letters, of a size that does not fit), at sf_open already. So
// before libsndfile sees a RIFF file, its LIST chunks are walked here: every entry must be named
// by four printable ASCII characters and fit inside its chunk. Nothing else of the file is judged.

// Reads n bytes at an offset of the file; false when they are not all there.
using read_at_function = bool (*)(const void* source, std::uint64_t offset, std::uint8_t* into, std::size_t n);

constexpr int max_chunks = 4096;  // a file of more chunks than this is walked no further

std::uint32_t chunk_size(const std::uint8_t* p, bool big_endian) {
  return big_endian ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]
                    : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

bool is_chunk_name(const std::uint8_t* p) {
  return std::all_of(p, p + 4, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

// Whether every LIST chunk of a RIFF WAVE file holds only entries that are whole and named; true
// for any other file.
bool list_chunks_sound(read_at_function read_at, const void* source, std::uint64_t size) {
  std::uint8_t head[12];
  if (!read_at(source, 0, head, sizeof head) || std::memcmp(head + 8, "WAVE", 4) != 0) return true;
  const bool big_endian = std::memcmp(head, "RIFX", 4) == 0;
  if (!big_endian && std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) return true;
  std::uint64_t at = 12;
  for (int chunks = 0; chunks < max_chunks && at + 8 <= size; ++chunks) {
    std::uint8_t h[8];
    if (!read_at(source, at, h, sizeof h)) return true;
    const std::uint64_t body = at + 8, length = std::min<std::uint64_t>(chunk_size(h + 4, big_endian), size - body);
    if (std::memcmp(h, "LIST", 4) == 0 && length >= 4) {
      const std::uint64_t end = body + length;
      for (std::uint64_t entry = body + 4; chunks < max_chunks && entry + 8 <= end; ++chunks) {
        std::uint8_t e[8];
        if (!read_at(source, entry, e, sizeof e)) return true;
        const std::uint64_t entry_size = chunk_size(e + 4, big_endian);
        if (!is_chunk_name(e) || entry_size > end - (entry + 8)) return false;
        entry += 8 + entry_size + (entry_size & 1);
      }
    }
    at = body + length + (length & 1);
  }
  return true;
}

bool read_at_descriptor(const void* source, std::uint64_t offset, std::uint8_t* into, std::size_t n) {
  const int fd = *static_cast<const int*>(source);
  return ::pread(fd, into, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

bool read_at_memory(const void* source, std::uint64_t offset, std::uint8_t* into, std::size_t n) {
  const auto& bytes = *static_cast<const std::span<const std::uint8_t>*>(source);
  if (offset > bytes.size() || n > bytes.size() - offset) return false;
  std::memcpy(into, bytes.data() + offset, n);
  return true;
}

std::string damaged_list(const std::string& label) { return label + ": a damaged sound file, its LIST chunk cannot be read"; }

// A sound file in memory, as libsndfile's virtual I/O sees it.
struct memory_file {
  const std::uint8_t* data;
  sf_count_t size;
  sf_count_t position = 0;

  static memory_file& of(void* user) { return *static_cast<memory_file*>(user); }
  static sf_count_t length(void* user) { return of(user).size; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    memory_file& m = of(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.position : whence == SEEK_END ? m.size : -1;
    sf_count_t to = 0;
    if (base < 0 || __builtin_add_overflow(base, offset, &to) || to < 0) return -1;
    m.position = to;
    return to;
  }
  static sf_count_t read(void* into, sf_count_t count, void* user) {
    memory_file& m = of(user);
    if (count <= 0 || m.position >= m.size) return 0;
    const sf_count_t n = std::min(count, m.size - m.position);
    std::memcpy(into, m.data + m.position, static_cast<std::size_t>(n));
    m.position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return of(user).position; }
};

}  // namespace

std::string sound_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (name.size() > max_name_bytes) {
    std::size_t cut = max_name_bytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::optional<synth::pcm_sound> read_sound_file(const std::string& path, std::size_t sample_room, std::string& why) {
  // Opened without waiting, and looked at before libsndfile reads a byte: a FIFO opens at once
  // this way and is refused as what it is.
  descriptor d{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (d.fd < 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    why = path + ": a folder, not a sound file";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file, so not a sound file";
    return std::nullopt;
  }
  if (st.st_size == 0) {
    why = path + ": an empty file";
    return std::nullopt;
  }
  if (!list_chunks_sound(&read_at_descriptor, &d.fd, static_cast<std::uint64_t>(st.st_size))) {
    why = damaged_list(path);
    return std::nullopt;
  }
  SF_INFO info{};
  const sndfile_handle file(sf_open_fd(d.fd, SFM_READ, &info, SF_FALSE));
  if (!file) {
    why = not_a_sound_file(path);
    return std::nullopt;
  }
  return decode(file.get(), info, path, sample_room, why);
}

std::optional<synth::pcm_sound> read_sound_memory(std::span<const std::uint8_t> bytes, const std::string& name,
                                                  std::size_t sample_room, std::string& why) {
  if (bytes.empty()) {
    why = name + ": an empty file";
    return std::nullopt;
  }
  if (!list_chunks_sound(&read_at_memory, &bytes, bytes.size())) {
    why = damaged_list(name);
    return std::nullopt;
  }
  memory_file m{bytes.data(), static_cast<sf_count_t>(bytes.size())};
  SF_VIRTUAL_IO io{&memory_file::length, &memory_file::seek, &memory_file::read, &memory_file::write,
                   &memory_file::tell};
  SF_INFO info{};
  const sndfile_handle file(sf_open_virtual(&io, SFM_READ, &info, &m));
  if (!file) {
    why = not_a_sound_file(name);
    return std::nullopt;
  }
  return decode(file.get(), info, name, sample_room, why);
}

bool bank_builder::has_room_for_one_more(const std::string& name, std::string& why) const {
  if (bank_.sounds.size() < max_sounds) return true;
  why = name + ": one sound too many: at most " + std::to_string(max_sounds) + " are loaded at once";
  return false;
}

void bank_builder::keep(synth::pcm_sound&& sound) {
  samples_ += sound.samples.size();
  bank_.sounds.push_back(std::make_shared<const synth::pcm_sound>(std::move(sound)));
}

bool bank_builder::add_file(const std::string& path, std::string& why) {
  if (!has_room_for_one_more(path, why)) return false;
  auto sound = read_sound_file(path, max_total_samples - samples_, why);
  if (!sound) return false;
  keep(std::move(*sound));
  return true;
}

bool bank_builder::add_memory(std::span<const std::uint8_t> bytes, const std::string& name, std::string& why) {
  if (!has_room_for_one_more(name, why)) return false;
  auto sound = read_sound_memory(bytes, name, max_total_samples - samples_, why);
  if (!sound) return false;
  keep(std::move(*sound));
  return true;
}

}  // namespace pavo2::pcm
