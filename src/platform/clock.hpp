// Time as the program uses it: delays that sleep, and the local time of day.
#pragma once

#include <cstdint>

namespace tav::platform {

struct time_of_day {
  int hour = 0;
  int minute = 0;
};

class clock {
 public:
  virtual ~clock() = default;
  virtual void sleep_ms(std::uint32_t ms) = 0;
  virtual time_of_day now() = 0;
};

class system_clock final : public clock {
 public:
  void sleep_ms(std::uint32_t ms) override;
  time_of_day now() override;
};

}  // namespace tav::platform
