// Fuzz target: the requests a caller can send the resident driver, handed to its engine in-process
// as the event loop hands them over (pavo2::engine::handle), without sound: the music goes by the
// clock. Each input is a script of requests from one caller: the action functions with any
// registers, songs to load (any text, any name), banks of sounds to load (any bytes, in a sealed
// memory file or not), runs of key-ons, requests with a bad magic or a bad payload size, a
// descriptor where none is wanted, and packets of any size.
//
// Every request is answered, with a reply of the protocol's form. A song is taken exactly when the
// song compiler takes its text (under its name), and a bank exactly when it comes sealed and the
// bank's parser takes it; what was taken shows in function 21h's lines (the title, the number of
// sounds), and a refusal says why. Key-ons of a channel 1-11 are done, others refused; an unknown
// function is answered as unknown; a malformed request as bad. The descriptor that comes with a
// request is closed by the engine unless a function keeps what it read.
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the checks are compiled (no libFuzzer entry point).
#include "fuzz/fuzz_input.hpp"
#include "pavo2/driver/engine.hpp"
#include "pavo2/driver/log.hpp"
#include "pavo2/pcm/bank_transport.hpp"
#include "pavo2/protocol.hpp"
#include "pavo2/segment.hpp"
#include "pavo2/song/compiler.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace pavo2::fuzz::control_checks {

using tav::fuzz::input_reader;

constexpr int caller = 1;

// The engine over a segment's memory of its own, with audio off, for as long as the process lives.
struct driver {
  driver() {
    std::string error;
    memory = segment_memory::create(error);
    if (!memory) return;
    engine_options options;
    options.audio = false;
    options.fade_ms = 20;
    e = std::make_unique<engine>(memory->view(), memory->fd(), options, log);
  }
  std::unique_ptr<segment_memory> memory;
  driver_log log;
  std::unique_ptr<engine> e;
};

inline driver& the_driver() {
  static driver d;
  return d;
}

// A memory file holding the bytes, sealed as a caller seals a bank when `sealed`.
inline int memory_file(std::string_view bytes, bool sealed) {
  const int fd = ::memfd_create("control_fuzzer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (sealed) (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return fd;
}

inline std::string payload_of(const reply& r) { return std::string(r.payload, r.payload_size); }

inline bool one_line(const std::string& s) { return !s.empty() && s.find_first_of("\r\n") == std::string::npos; }

// The answer to a packet: at once, or once a run of key-ons is over (a few milliseconds at most).
inline std::optional<reply> answer_to(const void* packet, std::size_t size, int fd, std::string& fault) {
  engine& e = *the_driver().e;
  auto a = e.handle(caller, packet, size, fd);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!a && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    e.run_on();
    for (auto& [c, finished] : e.take_finished())
      if (c == caller) a = finished;
  }
  if (!a) {
    fault = "no answer within 5 s";
    return std::nullopt;
  }
  const reply& r = a->rep;
  if (r.magic != protocol_magic) fault = "a reply without the magic";
  else if (r.payload_size > payload_capacity) fault = "a reply's payload of " + std::to_string(r.payload_size) + " bytes";
  else if (a->pass_fd >= 0) fault = "a descriptor with a reply to a function that hands out none";
  if (!fault.empty()) return std::nullopt;
  return r;
}

// What function 21h says now: its lines.
inline std::optional<std::string> song_info(std::string& fault) {
  request q;
  q.regs.ah = fn::song_info;
  const auto r = answer_to(&q, sizeof q, -1, fault);
  if (!r) return std::nullopt;
  return payload_of(*r);
}

// Hands over the request (with its descriptor) and checks the reply's status.
inline std::string call(const request& q, int fd, call_status expected) {
  std::string fault;
  const auto r = answer_to(&q, sizeof q, fd, fault);
  if (!r) return fault;
  if (r->status != expected)
    return "status " + std::to_string(static_cast<int>(r->status)) + " where " +
           std::to_string(static_cast<int>(expected)) + " was due (" + payload_of(*r) + ")";
  // A refusal says why: a bank's in one line, a song's as its first error (which shows the line
  // of the song under its own line).
  const std::string why = payload_of(*r);
  if (r->status == call_status::refused && (q.regs.ah == fn::load_song ? why.empty() : !one_line(why)))
    return "a refusal without its reason: '" + why + "'";
  return {};
}

// The functions that act, and some that do not exist; never 30h, which hands out the memory, or
// 7Fh, which would end the driver.
constexpr std::uint8_t action_functions[] = {fn::start, fn::fade_out, fn::stop, fn::fade_in, fn::song_info,
                                             1, 4, 0x23, 0x2F, 0x41, 0x7E, 0xFF};

inline bool is_known(std::uint8_t ah) {
  return ah == fn::start || ah == fn::fade_out || ah == fn::stop || ah == fn::fade_in || ah == fn::song_info;
}

inline std::string step(input_reader& in) {
  const std::uint8_t op = in.byte();
  request q;
  q.regs.al = in.byte();
  q.regs.bh = in.byte();
  q.regs.bl = in.byte();
  switch (op % 8) {
    case 0: {  // an action, or a function that does not exist
      q.regs.ah = action_functions[op / 8 % std::size(action_functions)];
      q.regs.si = in.word();
      return call(q, -1, is_known(q.regs.ah) ? call_status::done : call_status::unknown_function);
    }
    case 1:
    case 2: {  // a song: taken exactly when it compiles
      const std::string_view name = in.piece();
      const std::string_view text = in.piece(true);
      q.regs.ah = fn::load_song;
      q.payload_size = static_cast<std::uint16_t>(name.size());
      std::memcpy(q.payload, name.data(), name.size());
      const auto compiled = song::compile_song(text, name);
      const int fd = op % 8 == 2 && (op & 8) ? -1 : memory_file(text, false);
      const bool taken = fd >= 0 && compiled.song != nullptr;
      if (auto fault = call(q, fd, taken ? call_status::done : call_status::refused); !fault.empty())
        return "a song: " + fault;
      if (!taken) return {};
      std::string fault;
      const auto info = song_info(fault);
      if (!info) return "function 21h after a song: " + fault;
      const std::string& title = compiled.song->title;
      if (info->find("title: " + (title.empty() ? std::string("none") : title) + "\n") == std::string::npos)
        return "the song's title is not in function 21h's lines";
      return {};
    }
    case 3: {  // a bank of sounds: taken exactly when it is sealed and parses
      const std::string_view bytes = in.piece(true);
      const bool sealed = (op & 8) == 0;
      std::string why;
      const auto bank = pcm::parse_pcm_bank(tav::fuzz::bytes_of(bytes), why);
      const bool taken = sealed && bank != nullptr;
      q.regs.ah = fn::load_pcm;
      if (auto fault = call(q, memory_file(bytes, sealed), taken ? call_status::done : call_status::refused);
          !fault.empty())
        return "a bank: " + fault;
      if (!taken) return {};
      std::string fault;
      const auto info = song_info(fault);
      if (!info) return "function 21h after a bank: " + fault;
      if (info->find("pcm: " + std::to_string(bank->sounds.size()) + " (") == std::string::npos)
        return "the number of sounds is not in function 21h's lines";
      return {};
    }
    case 4: {  // key-ons: a few, at most a millisecond apart
      q.regs.ah = fn::keyon;
      q.regs.si = static_cast<std::uint16_t>(in.byte() % 8);
      q.regs.bh = 0;
      q.regs.bl &= 1;
      const bool channel = q.regs.al >= 1 && q.regs.al <= channel_count;
      return call(q, -1, channel ? call_status::done : call_status::bad_request);
    }
    case 5: {  // a bad magic, or a payload larger than the room for it
      q.regs.ah = action_functions[op / 8 % std::size(action_functions)];
      if (op & 8) q.magic = static_cast<std::uint32_t>(in.word()) << 16 | in.byte();
      else q.payload_size = static_cast<std::uint16_t>(payload_capacity + 1 + in.byte());
      if (q.magic == protocol_magic && q.payload_size <= payload_capacity) return {};
      return call(q, -1, call_status::bad_request);
    }
    case 6: {  // a function that takes no descriptor, with one: the engine closes it
      q.regs.ah = fn::start;
      const int fd = memory_file("x", (op & 8) != 0);
      if (auto fault = call(q, fd, call_status::done); !fault.empty()) return fault;
      if (fd >= 0 && ::fcntl(fd, F_GETFD) != -1) {
        ::close(fd);
        return "the descriptor that came with function 00h is still open";
      }
      return {};
    }
    default: {  // a packet of any size but the request's: refused as bad
      const std::string_view bytes = in.piece(true);
      if (bytes.size() == sizeof(request)) return {};
      std::string fault;
      const auto r = answer_to(bytes.data(), bytes.size(), -1, fault);
      if (!r) return "a packet of " + std::to_string(bytes.size()) + " bytes: " + fault;
      if (r->status != call_status::bad_request) return "a packet of the wrong size was not answered as bad";
      return {};
    }
  }
}

inline std::string check(std::span<const std::uint8_t> bytes) {
  if (!the_driver().e) return "the driver's memory could not be made";
  input_reader in(bytes);
  std::string fault;
  for (std::size_t i = 0; fault.empty() && !in.empty(); ++i) {
    fault = step(in);
    if (!fault.empty()) fault = "request " + std::to_string(i) + ": " + fault;
  }
  // The music stops with the input, so that a dense song does not play on through the next ones.
  request stop;
  stop.regs.ah = fn::stop;
  if (fault.empty()) fault = call(stop, -1, call_status::done);
  return fault;
}

}  // namespace pavo2::fuzz::control_checks

#ifndef TAV_FUZZ_CHECKS_ONLY
#include <cstdio>

// The driver's engine logs every refusal to standard error, which scripts/fuzz.sh closes
// (-close_fd_mask=2): broken rules are written to a copy of it made before that.
static FILE* const fault_stream = fdopen(dup(2), "w");

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = pavo2::fuzz::control_checks::check(std::span(data, size));
  if (!fault.empty()) {
    std::fprintf(fault_stream != nullptr ? fault_stream : stderr, "control_fuzzer: %s\n", fault.c_str());
    std::fflush(fault_stream);
    __builtin_trap();
  }
  return 0;
}
#endif
