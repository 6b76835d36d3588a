#include "platform/clock.hpp"

#include <cerrno>
#include <ctime>

namespace tav::platform {

void system_clock::sleep_ms(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

time_of_day system_clock::now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return {local.tm_hour, local.tm_min};
}

}  // namespace tav::platform
