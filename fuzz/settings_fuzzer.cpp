// Fuzz target: arbitrary bytes as the settings file, through the settings reader. The check
// returns a description of what is broken (empty when all holds), so that the regression test
// can run the very same check and report instead of trapping.
//
// With TAV_FUZZ_CHECKS_ONLY defined, only the check is compiled (no libFuzzer entry point).
#include "frame/frame.hpp"
#include "platform/text_stream.hpp"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tav::fuzz::settings {

// A setting is one token of a statement: not empty, no space in it, and short enough for its
// 80-byte buffer.
inline std::string setting_fault(std::string_view name, const std::string& value) {
  if (value.size() > frame::external_programs::max_length)
    return std::string(name) + " is " + std::to_string(value.size()) + " bytes";
  if (value.empty()) return std::string(name) + " is empty";
  if (value.find(' ') != std::string::npos) return std::string(name) + " holds a space";
  if (value.find('\0') != std::string::npos) return std::string(name) + " holds a zero byte";
  return {};
}

inline std::string check(std::span<const std::uint8_t> bytes) {
  frame::external_programs settings;
  platform::text_stream file(bytes);
  frame::read_settings(settings, file);
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"image_command", settings.image_command},
                                    {"play_command", settings.play_command},
                                    {"player_command", settings.player_command},
                                    {"pcm_loader_command", settings.pcm_loader_command}})
    if (auto fault = setting_fault(name, value); !fault.empty()) return fault;
  return {};
}

}  // namespace tav::fuzz::settings

#ifndef TAV_FUZZ_CHECKS_ONLY
// UndefinedBehaviorSanitizer findings end the run, so that libFuzzer keeps them as crashes.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = tav::fuzz::settings::check(std::span(data, size));
  if (!fault.empty()) {
    std::fprintf(stderr, "settings_fuzzer: %s\n", fault.c_str());
    __builtin_trap();
  }
  return 0;
}
#endif
