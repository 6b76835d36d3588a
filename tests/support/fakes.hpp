// Fakes of the platform services for in-process tests. Each records what it was asked.
#pragma once

#include "console/console.hpp"
#include "driver/driver.hpp"
#include "platform/command_shell.hpp"
#include "pavo2/segment.hpp"
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"
#include "platform/text_output.hpp"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tav::testing {

// Standard output that keeps every byte written (Shift-JIS, unconverted).
class recording_output final : public platform::text_output {
 public:
  void write(std::string_view sjis) override { text.append(sjis); }
  void flush() override { ++flushes; }
  std::string text;
  int flushes = 0;
};

class fake_clock final : public platform::clock {
 public:
  void sleep_ms(std::uint32_t ms) override {
    // A wait that never ends fails the test instead of hanging it.
    if (sleeps.size() >= max_sleeps) throw std::runtime_error("the program waited forever");
    sleeps.push_back(ms);
    if (on_sleep) on_sleep();
  }
  platform::time_of_day now() override { return time; }
  std::vector<std::uint32_t> sleeps;
  platform::time_of_day time{12, 34};
  std::function<void()> on_sleep;  // lets a test change the world while the program waits
  std::size_t max_sleeps = 100000;
};

class fake_keyboard final : public platform::keyboard {
 public:
  bool esc_held() override { return esc; }
  bool shift_held() override { return shift; }
  bool key_waiting() override { return waiting; }
  void reset() override {
    waiting = false;
    ++resets;
  }
  bool esc = false, shift = false, waiting = false;
  int resets = 0;
};

// A driver in memory: a segment laid out as the real driver lays it out, served through the
// register call. Records every call.
class fake_driver_port final : public driver::driver_port {
 public:
  fake_driver_port() { pavo2::format_segment(view()); }

  bool read_vector_segment(std::uint16_t offset, std::span<std::uint8_t> out) override {
    if (absent) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = memory[static_cast<std::uint16_t>(offset + i)];
    return true;
  }

  driver::registers call(const driver::registers& in) override {
    calls.push_back(in);
    driver::registers out = in;
    switch (in.ah) {
      case driver::fn::get_z:
        out.al = next_z ? next_z() : view().z();
        break;
      case driver::fn::get_work_base: out.si = pavo2::work_base; break;
      case driver::fn::peek: out.al = memory[in.si]; break;
      case driver::fn::poke: memory[in.si] = in.al; break;
      case driver::fn::get_channel_groups:
        out.al = memory[pavo2::work_base + pavo2::work::group_al];
        out.ah = memory[pavo2::work_base + pavo2::work::group_ah];
        out.bl = memory[pavo2::work_base + pavo2::work::group_bl];
        out.bh = memory[pavo2::work_base + pavo2::work::group_bh];
        break;
      default: break;
    }
    return out;
  }

  pavo2::segment_view view() { return pavo2::segment_view(memory.data()); }
  void set_z(std::uint8_t z) { memory[pavo2::work_base + pavo2::work::z_value] = z; }
  // The function numbers called so far, in order.
  std::vector<std::uint8_t> functions() const {
    std::vector<std::uint8_t> f;
    for (const auto& c : calls) f.push_back(c.ah);
    return f;
  }

  std::array<std::uint8_t, pavo2::segment_size> memory{};
  std::vector<driver::registers> calls;
  bool absent = false;
  std::function<std::uint8_t()> next_z;  // when set, answers function 5 instead of the memory
};

// A command shell that records the command lines it was given, and may act when one runs.
class recording_shell final : public platform::command_shell {
 public:
  void run(const std::string& command_line) override {
    commands.push_back(command_line);
    if (on_run) on_run(command_line);
  }
  std::vector<std::string> commands;
  std::function<void(const std::string&)> on_run;
};

}  // namespace tav::testing
