// The PCM loader: sound files of every kind and rate read into sounds at 48 kHz (length, pitch,
// level and channels measured), the errors a file can cause, the bounds on what is loaded, the
// bank's transport to the driver and its refusal of every corruption, and the `pload` command,
// alone and against a real driver.
#include "pavo2/client.hpp"
#include "pavo2/pcm/bank_transport.hpp"
#include "pavo2/pcm/bounds.hpp"
#include "pavo2/pcm/sound_reader.hpp"
#include "pavo2/registers.hpp"
#include "support/audio_measure.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"
#include "support/pavo2_binary.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::testing {
namespace {

using pavo2::synth::pcm_bank;
using pavo2::synth::pcm_sound;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The test tones: 1 kHz on the left (or alone), 1.5 kHz on the right, both at half scale.
constexpr double left_hz = 1000, right_hz = 1500, amplitude = 0.5;

// Writes `seconds` of the test tones with libsndfile; the file's path.
std::string write_tones(const temp_dir& dir, const std::string& name, int format, int rate, int channels,
                        double seconds) {
  const std::string path = dir / name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
  if (f == nullptr) return path;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> b(frames * static_cast<std::size_t>(channels));
  for (std::size_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) / rate;
    b[k * static_cast<std::size_t>(channels)] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * left_hz * t));
    if (channels == 2) b[k * 2 + 1] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * right_hz * t));
  }
  sf_writef_float(f, b.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
  return path;
}

// A WAV file made by hand, so that its header may say what libsndfile would never write.
std::string wav(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, const std::string& data,
                std::uint16_t format_tag = 1) {
  std::string w;
  auto u32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) w += static_cast<char>(v >> s & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    w += static_cast<char>(v & 0xFF);
    w += static_cast<char>(v >> 8);
  };
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  w += "RIFF";
  u32(static_cast<std::uint32_t>(36 + data.size()));
  w += "WAVEfmt ";
  u32(16);
  u16(format_tag);
  u16(channels);
  u32(rate);
  u32(rate * align);
  u16(align);
  u16(bits);
  w += "data";
  u32(static_cast<std::uint32_t>(data.size()));
  return w + data;
}

// The WAV file with a LIST chunk of `list` (its type and entries) after its format chunk.
std::string with_list(const std::string& w, const std::string& list) {
  std::string chunk = "LIST";
  for (int s = 0; s < 32; s += 8) chunk += static_cast<char>(list.size() >> s & 0xFF);
  chunk += list;
  std::string out = w.substr(0, 36) + chunk + w.substr(36);
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int s = 0; s < 32; s += 8) out[static_cast<std::size_t>(4 + s / 8)] = static_cast<char>(riff >> s & 0xFF);
  return out;
}

// `frames` frames of 8-bit silence (unsigned, 80h) at 48 kHz, mono.
std::string silent_wav(std::size_t frames) { return wav(48000, 1, 8, std::string(frames, '\x80')); }

std::string floats(std::initializer_list<float> values) {
  std::string s;
  for (const float v : values) {
    const auto u = std::bit_cast<std::uint32_t>(v);
    for (int k = 0; k < 32; k += 8) s += static_cast<char>(u >> k & 0xFF);
  }
  return s;
}

// --- Reading sound files ----------------------------------------------------------------------

struct tone_case {
  const char* name;
  int format;
  int rate;
  int channels;
};

std::ostream& operator<<(std::ostream& os, const tone_case& c) { return os << c.name; }

class PloadSoundRead : public ::testing::TestWithParam<tone_case> {
 protected:
  temp_dir dir;
};

// Every kind and rate comes out at 48 kHz with the file's length, the tones at their pitch and
// level, the channels in their order; from the path and from the same bytes in memory alike.
TEST_P(PloadSoundRead, ComesOutAt48kHzWithItsLengthPitchAndLevel) {
  const tone_case& c = GetParam();
  constexpr double seconds = 0.5;
  const std::string path = write_tones(dir, "tone.snd", c.format, c.rate, c.channels, seconds);
  std::string why;
  const auto sound = pavo2::pcm::read_sound_file(path, pavo2::pcm::max_total_samples, why);
  ASSERT_TRUE(sound) << why;
  EXPECT_EQ(sound->name, "tone.snd");
  ASSERT_EQ(sound->channels, c.channels);
  ASSERT_EQ(sound->samples.size() % static_cast<std::size_t>(c.channels), 0u);
  EXPECT_NEAR(static_cast<double>(sound->frames()), seconds * 48000, 2) << "the length at 48 kHz";

  for (int ch = 0; ch < c.channels; ++ch) {
    const std::vector<float> all =
        c.channels == 1 ? sound->samples : audio::channel_of(sound->samples, ch);
    // A quarter of a second from the middle, away from the converter's and the codec's edges.
    const std::span<const float> mid(all.data() + 6000, 12000);
    const double hz = ch == 0 ? left_hz : right_hz;
    EXPECT_NEAR(audio::strongest_frequency(mid, hz * 0.85, hz * 1.15), hz, 0.5) << "channel " << ch;
    EXPECT_NEAR(audio::frequency_by_crossings(mid), hz, 0.5) << "channel " << ch;
    EXPECT_NEAR(audio::rms(mid), amplitude / std::sqrt(2.0), 0.02) << "channel " << ch;
    EXPECT_LE(audio::peak(all), 1.0);
  }

  const std::string bytes = read_file(path);
  const auto from_memory = pavo2::pcm::read_sound_memory(bytes_of(bytes), "in/memory.snd", pavo2::pcm::max_total_samples, why);
  ASSERT_TRUE(from_memory) << why;
  EXPECT_EQ(from_memory->name, "memory.snd");
  EXPECT_EQ(from_memory->channels, sound->channels);
  EXPECT_TRUE(from_memory->samples == sound->samples) << "the same bytes, the same sound";
}

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int flac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int vorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
constexpr int aiff24 = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;
constexpr int wav_float = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

INSTANTIATE_TEST_SUITE_P(
    Files, PloadSoundRead,
    ::testing::Values(tone_case{"wav_22050_mono", wav16, 22050, 1}, tone_case{"wav_44100_stereo", wav16, 44100, 2},
                      tone_case{"wav_48000_mono", wav16, 48000, 1}, tone_case{"wav_96000_stereo", wav16, 96000, 2},
                      tone_case{"flac_22050_stereo", flac16, 22050, 2}, tone_case{"flac_44100_mono", flac16, 44100, 1},
                      tone_case{"flac_48000_stereo", flac16, 48000, 2}, tone_case{"flac_96000_mono", flac16, 96000, 1},
                      tone_case{"ogg_22050_mono", vorbis, 22050, 1}, tone_case{"ogg_44100_stereo", vorbis, 44100, 2},
                      tone_case{"ogg_48000_mono", vorbis, 48000, 1}, tone_case{"ogg_96000_stereo", vorbis, 96000, 2},
                      tone_case{"aiff_32000_mono", aiff24, 32000, 1}, tone_case{"wav_float_8000_stereo", wav_float, 8000, 2}),
    case_name());

// A float file may hold values past full scale; the sound keeps inside -1 to 1.
TEST(PloadSoundValues, FloatFilesPastFullScaleAreClipped) {
  const std::string w = wav(48000, 1, 32, floats({0.25f, 3.0f, -7.5f, -0.5f}), 3);
  std::string why;
  const auto s = pavo2::pcm::read_sound_memory(bytes_of(w), "loud.wav", 100, why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(s->samples, (std::vector<float>{0.25f, 1.0f, -1.0f, -0.5f}));
}

// A LIST chunk of whole, named entries (a title, a comment of odd length) is read past as it is.
TEST(PloadSoundValues, AWavWithATitleAndACommentIsRead) {
  const std::string w = with_list(silent_wav(100), std::string("INFO") + "INAM" + std::string("\x05\0\0\0", 4) +
                                                       std::string("tone\0\0", 6) + "ICMT" +
                                                       std::string("\x03\0\0\0", 4) + std::string("ab\0\0", 4));
  std::string why;
  const auto s = pavo2::pcm::read_sound_memory(bytes_of(w), "titled.wav", 1000, why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(s->frames(), 100u);
}

// The name of a sound: the file's own name, safe to print on one line, no longer than the bank holds.
TEST(PloadSoundValues, NamesAreTheFilesOwnNameOnOneLine) {
  EXPECT_EQ(pavo2::pcm::sound_name("/a/b/clap.wav"), "clap.wav");
  EXPECT_EQ(pavo2::pcm::sound_name("x\ny\x7F.wav"), "x?y?.wav");
  // 254 ASCII bytes and a three-byte character: the character does not fit and goes whole.
  const std::string long_name = std::string(254, 'a') + "\xE3\x81\x82" + ".wav";
  EXPECT_EQ(pavo2::pcm::sound_name(long_name), std::string(254, 'a'));
  EXPECT_EQ(pavo2::pcm::sound_name(std::string(300, 'b')).size(), pavo2::pcm::max_name_bytes);
}

// --- What a file can do wrong -----------------------------------------------------------------

struct error_case {
  const char* name;
  std::function<std::string(const temp_dir&)> make;  // the path to read
  const char* says;                                   // a part of the one line
};

std::ostream& operator<<(std::ostream& os, const error_case& c) { return os << c.name; }

class PloadSoundError : public ::testing::TestWithParam<error_case> {};

// Each gives one line that names the file and says what is wrong; from the path, and (for the
// bytes of a file) from memory too.
TEST_P(PloadSoundError, IsOneLineNamingTheFile) {
  const temp_dir dir;
  const std::string path = GetParam().make(dir);
  std::string why;
  EXPECT_FALSE(pavo2::pcm::read_sound_file(path, pavo2::pcm::max_total_samples, why));
  EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  EXPECT_NE(why.find(GetParam().says), std::string::npos) << why;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string bytes = read_file(path);
  std::string memory_why;
  EXPECT_FALSE(pavo2::pcm::read_sound_memory(bytes_of(bytes), "mem.wav", pavo2::pcm::max_total_samples, memory_why));
  EXPECT_EQ(memory_why, "mem.wav: " + why.substr(path.size() + 2)) << "the same words from memory";
}

std::function<std::string(const temp_dir&)> file_of(std::string bytes) {
  return [bytes](const temp_dir& d) { return d.write("sound.wav", bytes); };
}

INSTANTIATE_TEST_SUITE_P(
    Files, PloadSoundError,
    ::testing::Values(
        error_case{"missing", [](const temp_dir& d) { return d / "nothing.wav"; }, "No such file"},
        error_case{"folder",
                   [](const temp_dir& d) {
                     d.write("folder.wav/x", "");
                     return d / "folder.wav";
                   },
                   "a folder"},
        // Opening a FIFO for reading would wait for a writer; it is refused at once instead.
        error_case{"fifo",
                   [](const temp_dir& d) {
                     const std::string p = d / "fifo.wav";
                     ::mkfifo(p.c_str(), 0600);
                     return p;
                   },
                   "not a regular file"},
        error_case{"text", file_of("#pvd 1\nA c d e\n"), "not a sound file"},
        error_case{"empty", file_of(""), "an empty file"},
        error_case{"header_cut_short", file_of(wav(48000, 1, 16, "").substr(0, 30)), "damaged"},
        error_case{"no_samples", file_of(wav(48000, 1, 16, "")), "holds no sound"},
        // libsndfile would loop on these at its first look already (a file the fuzzer made), or
        // on an entry of no name; an entry longer than its chunk is as broken.
        error_case{"list_entries_of_no_name",
                   file_of(std::string("RIFFJ\0\0\0WAVELIST\x12\0\0\x40\x1f\0", 22) + std::string(58, '\xff') +
                           "\xdf" + std::string(25, '\xff') + std::string("\0a\x18\x10RI\x9d", 7)),
                   "its LIST chunk"},
        error_case{"list_entry_of_no_name", file_of(with_list(silent_wav(8), "INFO" + std::string(4, '\xff') +
                                                                             std::string("\x04\0\0\0", 4) + "abcd")),
                   "its LIST chunk"},
        error_case{"list_entry_past_its_chunk",
                   file_of(with_list(silent_wav(8), std::string("INFOINAM\x09\0\0\0", 12) + "abcd")), "its LIST chunk"},
        error_case{"rate_0", file_of(wav(0, 1, 16, std::string(64, '\0'))), "damaged"},
        error_case{"rate_too_high", file_of(wav(4'000'000, 1, 16, std::string(64, '\0'))), "4000000 Hz"},
        error_case{"three_channels", file_of(wav(48000, 3, 16, std::string(60, '\0'))), "3 channels"},
        error_case{"nan", file_of(wav(48000, 1, 32, floats({0.5f, std::numeric_limits<float>::quiet_NaN()}), 3)),
                   "not numbers"},
        error_case{"infinite", file_of(wav(44100, 1, 32, floats({std::numeric_limits<float>::infinity()}), 3)),
                   "not numbers"},
        // 1 kHz: at 48 kHz, 48 times as many samples as the file holds; refused by its length.
        error_case{"longer_than_all_sounds", file_of(wav(1000, 1, 8, std::string(16 * 1024 * 1024 / 48 + 1, '\x80'))),
                   "too long"}),
    case_name());

// The room a sound may take holds exactly, at the engine's rate and through the converter, and
// is checked while the file is read: one sample less than the sound needs refuses it.
TEST(PloadBounds, TheRoomHoldsToTheSample) {
  const temp_dir dir;
  for (const int rate : {48000, 44100}) {
    const std::string path = write_tones(dir, "room.wav", wav16, rate, 2, 0.1);
    std::string why;
    const auto s = pavo2::pcm::read_sound_file(path, pavo2::pcm::max_total_samples, why);
    ASSERT_TRUE(s) << why;
    const std::size_t needs = s->samples.size();
    EXPECT_TRUE(pavo2::pcm::read_sound_file(path, needs, why)) << rate << ": " << why;
    EXPECT_FALSE(pavo2::pcm::read_sound_file(path, needs - 1, why)) << rate;
    EXPECT_NE(why.find("too long"), std::string::npos) << why;
  }
}

// At most 256 sounds; a file that fails leaves the bank as it was.
TEST(PloadBounds, TheBankTakesAtMost256Sounds) {
  pavo2::pcm::bank_builder b;
  std::string why;
  const std::string one = silent_wav(16);
  ASSERT_FALSE(b.add_memory(bytes_of("not sound at all"), "text.wav", why));
  EXPECT_EQ(b.bank().sounds.size(), 0u);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(b.add_memory(bytes_of(one), std::to_string(i) + ".wav", why)) << why;
  EXPECT_EQ(b.bank().sounds[255]->name, "255.wav");
  EXPECT_FALSE(b.add_memory(bytes_of(one), "256.wav", why));
  EXPECT_EQ(why, "256.wav: one sound too many: at most 256 are loaded at once");
  EXPECT_EQ(b.bank().sounds.size(), 256u);
  EXPECT_EQ(b.samples(), 256u * 16);
}

// The samples of all the sounds share the 16 Mi: the sound that would pass them is refused, one
// that fits what is left is taken.
TEST(PloadBounds, AllTheSoundsShareTheSampleRoom) {
  pavo2::pcm::bank_builder b;
  std::string why;
  ASSERT_TRUE(b.add_memory(bytes_of(silent_wav(pavo2::pcm::max_total_samples - 10)), "big.wav", why)) << why;
  EXPECT_FALSE(b.add_memory(bytes_of(silent_wav(11)), "eleven.wav", why));
  EXPECT_EQ(why.rfind("eleven.wav: too long", 0), 0u) << why;
  EXPECT_EQ(b.bank().sounds.size(), 1u);
  EXPECT_TRUE(b.add_memory(bytes_of(silent_wav(10)), "ten.wav", why)) << why;
  EXPECT_EQ(b.samples(), pavo2::pcm::max_total_samples);
}

// --- The bank on its way to the driver --------------------------------------------------------

pcm_bank sample_bank() {
  pcm_bank bank;
  bank.sounds.push_back(std::make_shared<const pcm_sound>(pcm_sound{"clap.wav", 1, {0.5f, -1.0f, 1.0f}}));
  bank.sounds.push_back(std::make_shared<const pcm_sound>(pcm_sound{"", 2, {0.0f, 0.25f, -0.25f, 0.125f}}));
  bank.sounds.push_back(std::make_shared<const pcm_sound>(pcm_sound{"\xE9\x9F\xB3.wav", 1, {-0.0f}}));
  return bank;
}

std::vector<std::uint8_t> bytes_of_bank(const pcm_bank& bank) {
  std::string why;
  auto bytes = pavo2::pcm::serialise_pcm_bank(bank, why);
  EXPECT_TRUE(bytes) << why;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

void expect_same_bank(const pcm_bank& a, const pcm_bank& b) {
  ASSERT_EQ(a.sounds.size(), b.sounds.size());
  for (std::size_t i = 0; i < a.sounds.size(); ++i) {
    EXPECT_EQ(a.sounds[i]->name, b.sounds[i]->name) << i;
    EXPECT_EQ(a.sounds[i]->channels, b.sounds[i]->channels) << i;
    EXPECT_EQ(std::memcmp(a.sounds[i]->samples.data(), b.sounds[i]->samples.data(), a.sounds[i]->samples.size() * 4), 0)
        << i << ": the samples bit for bit";
    EXPECT_EQ(a.sounds[i]->samples.size(), b.sounds[i]->samples.size()) << i;
  }
}

// A sealed memory file of the bytes, as the driver gets it.
int sealed_memfd(std::span<const std::uint8_t> bytes, int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) {
  const int fd = ::memfd_create("test-bank", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(PcmBank, RoundTripsThroughBytesAndTheSealedMemoryFile) {
  for (const pcm_bank& bank : {sample_bank(), pcm_bank{}}) {
    const auto bytes = bytes_of_bank(bank);
    std::string why;
    const auto parsed = pavo2::pcm::parse_pcm_bank(bytes, why);
    ASSERT_TRUE(parsed) << why;
    expect_same_bank(bank, *parsed);
    EXPECT_EQ(bytes_of_bank(*parsed), bytes) << "one bank, one encoding";

    const int fd = pavo2::pcm::pcm_bank_memfd(bank, why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(::write(fd, "x", 1), -1) << "the memory file is sealed";
    const auto read = pavo2::pcm::read_pcm_bank(fd, why);
    ::close(fd);
    ASSERT_TRUE(read) << why;
    expect_same_bank(bank, *read);
  }
}

// Cut anywhere, the bank is refused with one line.
TEST(PcmBank, EveryTruncationIsRefused) {
  const auto bytes = bytes_of_bank(sample_bank());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::string why;
    EXPECT_FALSE(pavo2::pcm::parse_pcm_bank(std::span(bytes.data(), n), why)) << n << " bytes";
    EXPECT_FALSE(why.empty()) << n;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

struct corruption {
  const char* name;
  std::size_t at;      // offset in the sample bank's bytes
  std::string bytes;   // written there (past the end: appended)
  const char* says;
};

std::ostream& operator<<(std::ostream& os, const corruption& c) { return os << c.name; }

class PcmBankCorruption : public ::testing::TestWithParam<corruption> {};

// Offsets in the sample bank: header 0-15; sound 0 at 16 (name length, "clap.wav" at 18, channels
// at 26, pad 27, frames 28, samples 32-43); sound 1 at 44 (no name: channels 46, frames 48,
// samples 52-67); sound 2 at 68 (name 70-76, channels 77, frames 79, sample 83-86).
TEST_P(PcmBankCorruption, IsRefusedWithOneLine) {
  auto bytes = bytes_of_bank(sample_bank());
  ASSERT_EQ(bytes.size(), 87u);
  const corruption& c = GetParam();
  if (c.at + c.bytes.size() > bytes.size()) bytes.resize(c.at + c.bytes.size());
  std::memcpy(bytes.data() + c.at, c.bytes.data(), c.bytes.size());
  std::string why;
  EXPECT_FALSE(pavo2::pcm::parse_pcm_bank(bytes, why));
  EXPECT_NE(why.find(c.says), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;

  // The driver's reader refuses the same in a sealed memory file.
  const int fd = sealed_memfd(bytes);
  std::string fd_why;
  EXPECT_FALSE(pavo2::pcm::read_pcm_bank(fd, fd_why));
  EXPECT_EQ(fd_why, why);
  ::close(fd);
}

std::string le32(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)}; }

INSTANTIATE_TEST_SUITE_P(
    Bytes, PcmBankCorruption,
    ::testing::Values(
        corruption{"magic", 0, "RIFF", "not a bank"}, corruption{"version", 4, "\x02", "version 2"},
        corruption{"header_padding", 6, "\x01", "bytes 6-7"},
        corruption{"count_over_256", 8, le32(257), "257 sounds"},
        corruption{"count_more_than_there_are", 8, le32(4), "sound 3: cut short"},
        corruption{"count_fewer_than_there_are", 8, le32(2), "samples, not the 8"},
        corruption{"total_over_16_mi", 12, le32(16 * 1024 * 1024 + 1), "16777217 samples"},
        corruption{"total_too_small", 12, le32(7), "sound 2: 1 samples, more than the bank's count leaves (0)"},
        corruption{"total_too_large", 12, le32(9), "hold 8 samples, not the 9"},
        corruption{"name_over_255", 16, std::string("\x00\x01", 2), "sound 0: a name of 256 bytes"},
        corruption{"name_past_the_end", 68, std::string("\xFF\x00", 2), "sound 2: cut short in its name"},
        corruption{"name_with_line_feed", 20, "\n", "sound 0: a control byte"},
        corruption{"channels_0", 26, std::string("\0", 1), "sound 0: 0 channels"},
        corruption{"channels_3", 46, "\x03", "sound 1: 3 channels"},
        corruption{"channel_padding", 27, "\x01", "sound 0: the byte after"},
        corruption{"frames_0", 28, le32(0), "sound 0: no frames"},
        corruption{"frames_more_than_there_are", 79, le32(2), "sound 2: 2 samples, more than"},
        corruption{"frames_huge", 48, le32(0xFFFFFFFF), "sound 1: 8589934590 samples"},
        corruption{"nan", 36, floats({std::numeric_limits<float>::quiet_NaN()}), "sound 0: sample 1 is not a number"},
        corruption{"infinite", 56, floats({-std::numeric_limits<float>::infinity()}), "sound 1: sample 1 is not"},
        corruption{"past_full_scale", 83, floats({1.0001f}), "sound 2: sample 0 is not a number from -1 to 1"},
        corruption{"byte_after_the_end", 87, "x", "1 bytes after the last sound"}),
    case_name());

// The driver trusts the descriptor no more than the bytes: no descriptor, a pipe, a file that
// could change while it is read, one too large.
TEST(PcmBank, TheDriversReaderTakesOnlyASealedMemoryFileOfABanksSize) {
  const auto bytes = bytes_of_bank(sample_bank());
  std::string why;
  EXPECT_FALSE(pavo2::pcm::read_pcm_bank(-1, why));
  EXPECT_EQ(why, "no sounds came with the call");

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_FALSE(pavo2::pcm::read_pcm_bank(p[0], why));
  EXPECT_EQ(why, "the sounds did not come as a file");
  ::close(p[0]);
  ::close(p[1]);

  for (const int seals : {0, F_SEAL_SHRINK, F_SEAL_WRITE}) {
    const int fd = sealed_memfd(bytes, seals);
    EXPECT_FALSE(pavo2::pcm::read_pcm_bank(fd, why)) << seals;
    EXPECT_EQ(why, "the sounds did not come in a sealed memory file");
    ::close(fd);
  }
  const temp_dir dir;
  const int disk = ::open(dir.write("bank", std::string(bytes.begin(), bytes.end())).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(pavo2::pcm::read_pcm_bank(disk, why));
  EXPECT_EQ(why, "the sounds did not come in a sealed memory file");
  ::close(disk);

  // A sparse file one byte past the largest bank: refused by its size, never read.
  const int big = ::memfd_create("test-bank", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(::ftruncate(big, static_cast<off_t>(pavo2::pcm::max_bank_bytes() + 1)), 0);
  ASSERT_EQ(::fcntl(big, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  EXPECT_FALSE(pavo2::pcm::read_pcm_bank(big, why));
  EXPECT_NE(why.find("a bank takes at most"), std::string::npos) << why;
  ::close(big);
}

// A bank that the format cannot hold is never written.
TEST(PcmBank, ABankPastTheBoundsIsNotWritten) {
  auto sound = [](std::string name, int channels, std::size_t samples) {
    return std::make_shared<const pcm_sound>(pcm_sound{std::move(name), channels, std::vector<float>(samples)});
  };
  const std::vector<std::pair<pcm_bank, std::string>> cases = {
      {pcm_bank{std::vector(257, sound("a", 1, 1))}, "257 sounds"},
      {pcm_bank{{sound("a", 3, 3)}}, "sound 0: 3 channels"},
      {pcm_bank{{sound("a", 1, 1), sound("b", 2, 3)}}, "sound 1: its samples are not whole frames"},
      {pcm_bank{{sound(std::string(256, 'n'), 1, 1)}}, "sound 0: a name longer than 255"},
      {pcm_bank{{sound("a", 1, pavo2::pcm::max_total_samples), sound("b", 1, 1)}}, "more than 16777216 samples"},
  };
  for (const auto& [bank, says] : cases) {
    std::string why;
    EXPECT_FALSE(pavo2::pcm::serialise_pcm_bank(bank, why)) << says;
    EXPECT_NE(why.find(says), std::string::npos) << why;
    EXPECT_EQ(pavo2::pcm::pcm_bank_memfd(bank, why), -1) << says;
  }
}

// --- The pload command ------------------------------------------------------------------------

std::string pload_binary() { return beside_tav98("pload"); }

// Sound files in a folder of their own, pload run there.
class PloadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tones(root, "Clap.wav", wav16, 44100, 1, 0.42);
    root.write("Voices/Pad.flac", "");
    write_tones(root, "Voices/Pad.flac", flac16, 22050, 2, 1.5);
    root.write("notes.txt", "not a sound\n");
  }
  process_options options() const {
    process_options o;
    o.env = {{"PAVO2_DIR", dir}, {"LC_ALL", "C.UTF-8"}};
    o.cwd = root.path();
    return o;
  }
  process_result pload(std::vector<std::string> args) const {
    args.insert(args.begin(), pload_binary());
    return run_process(args, options());
  }

  temp_dir root;
  std::string dir = root / "pavo2";
};

TEST_F(PloadCommand, ChecksAndListsTheFilesFoundAsDosFindsThem) {
  const auto r = pload({"--check", "CLAP.WAV", "voices\\pad.FLAC"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0: Clap.wav, mono, 0.42 s\n1: Pad.flac, stereo, 1.50 s\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PloadCommand, AFileThatFailsIsOneLineAndNothingIsLoaded) {
  const auto bad = pload({"--check", "clap.wav", "notes.txt", "voices/pad.flac"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "pload: notes.txt: not a sound file of a kind that can be read\n");
  EXPECT_EQ(bad.out, "");
  const auto missing = pload({"--check", "clap.wav", "gone.wav"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "pload: cannot find the sound gone.wav\n");
}

TEST_F(PloadCommand, UsageErrorsHelpAndNoDriver) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "clap.wav"}, {"--clear", "clap.wav"}, {"--check"}}) {
    const auto r = pload(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("pload: ", 0), 0u) << r.err;
  }
  const auto help = pload({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: pload"), std::string::npos);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"clap.wav"}, {"--clear"}}) {
    const auto none = pload(args);
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "PAVO2 not found!\n");
  }
}

// Against a driver of the test's own, which starts with an empty bank sent by function 22h.
class PloadDriver : public PloadCommand {
 protected:
  void SetUp() override {
    PloadCommand::SetUp();
    const auto r = pavo2({"start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    started_ = true;
    auto c = pavo2::driver_client::connect(dir);
    ASSERT_TRUE(c.client) << c.reason;
    std::string why;
    const int fd = pavo2::pcm::pcm_bank_memfd(pcm_bank{}, why);
    pavo2::registers regs;
    regs.ah = pavo2::fn::load_pcm;
    c.client->call(regs, {}, fd);
    ::close(fd);
    ASSERT_EQ(c.client->last_status(), pavo2::call_status::done) << "function 22h: " << c.client->last_payload();
  }
  void TearDown() override {
    if (started_) pavo2({"stop"});
  }
  process_result pavo2(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{pavo2_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options());
  }
  // The count of the `pcm:` status line.
  long sounds_loaded() const {
    const std::string out = "\n" + pavo2({"status"}).out;
    const std::size_t at = out.find("\npcm: ");
    if (at == std::string::npos) return -1;
    return std::strtol(out.c_str() + at + 6, nullptr, 10);
  }
  // Calls 22h with the bytes in a sealed memory file: the driver's status and its reason.
  std::pair<pavo2::call_status, std::string> send(std::span<const std::uint8_t> bytes) const {
    auto c = pavo2::driver_client::connect(dir);
    EXPECT_TRUE(c.client) << c.reason;
    if (!c.client) return {};
    const int fd = sealed_memfd(bytes);
    pavo2::registers regs;
    regs.ah = pavo2::fn::load_pcm;
    c.client->call(regs, {}, fd);
    ::close(fd);
    return {c.client->last_status(), c.client->last_payload()};
  }

  bool started_ = false;
};

TEST_F(PloadDriver, LoadsReplacesAndClearsTheSounds) {
  const auto r = pload({"clap", "voices/pad.flac"});  // "clap" is no file: found only with its extension
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(sounds_loaded(), 0);

  const auto two = pload({"clap.wav", "voices/pad.flac"});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  EXPECT_EQ(two.out, "0: Clap.wav, mono, 0.42 s\n1: Pad.flac, stereo, 1.50 s\n");
  EXPECT_EQ(sounds_loaded(), 2);

  const auto one = pload({"voices/pad.flac"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(sounds_loaded(), 1) << "a load replaces what was loaded";

  const auto clear = pload({"--clear"});
  EXPECT_EQ(clear.exit_code, 0) << clear.err;
  EXPECT_EQ(clear.out, "");
  EXPECT_EQ(sounds_loaded(), 0);
}

TEST_F(PloadDriver, AFailureLeavesTheLoadedSoundsAlone) {
  ASSERT_EQ(pload({"clap.wav", "voices/pad.flac"}).exit_code, 0);
  const auto bad = pload({"clap.wav", "notes.txt"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  EXPECT_NE(bad.err.find("notes.txt"), std::string::npos) << bad.err;
  EXPECT_EQ(sounds_loaded(), 2);

  // A corrupt bank sent straight to the driver is refused with its reason; the sounds stay.
  auto bytes = bytes_of_bank(sample_bank());
  bytes[83] = 0xFF;  // a sample of sound 2 becomes NaN
  bytes[84] = 0xFF;
  bytes[85] = 0xFF;
  bytes[86] = 0xFF;
  const auto [status, reason] = send(bytes);
  EXPECT_EQ(status, pavo2::call_status::refused);
  EXPECT_NE(reason.find("sound 2: sample 0"), std::string::npos) << reason;
  EXPECT_EQ(sounds_loaded(), 2);
}

}  // namespace
}  // namespace tav::testing
