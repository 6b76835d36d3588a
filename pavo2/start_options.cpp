#include "pavo2/start_options.hpp"

#include <cstdlib>

namespace pavo2 {

namespace {

// A whole decimal number in [low, high], or nothing.
std::optional<long> number_in(const std::string& s, long low, long high) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < low || v > high) return std::nullopt;
  return v;
}

}  // namespace

std::optional<start_options> parse_start_options(const std::vector<std::string>& args, std::string& error) {
  start_options o;
  engine_options& options = o.engine;
  if (const char* d = std::getenv("PAVO2_DEBUG"); d != nullptr && std::string(d) == "1") options.debug = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool takes_value =
        args[i] == "--fade" || args[i] == "--audio" || args[i] == "--latency-offset" || args[i] == "--buffer";
    if (takes_value && i + 1 >= args.size()) {
      error = args[i] + " needs a value";
      return std::nullopt;
    }
    if (args[i] == "--foreground") {
      o.foreground = true;
    } else if (args[i] == "--debug") {
      options.debug = true;
    } else if (args[i] == "--fade") {
      const auto ms = number_in(args[++i], 0, 60000);
      if (!ms) {
        error = "--fade needs a number of milliseconds from 0 to 60000";
        return std::nullopt;
      }
      options.fade_ms = static_cast<std::uint32_t>(*ms);
    } else if (args[i] == "--audio") {
      const std::string& mode = args[++i];
      if (mode != "auto" && mode != "none") {
        error = "--audio takes auto or none, not '" + mode + "'";
        return std::nullopt;
      }
      options.audio = mode == "auto";
    } else if (args[i] == "--buffer") {
      const auto frames = number_in(args[++i], 64, 8192);
      if (!frames) {
        error = "--buffer needs a number of frames from 64 to 8192";
        return std::nullopt;
      }
      options.buffer_frames = static_cast<int>(*frames);
    } else if (args[i] == "--latency-offset") {
      const std::string& v = args[++i];
      const bool negative = !v.empty() && v[0] == '-';
      const auto ms = number_in(negative || (!v.empty() && v[0] == '+') ? v.substr(1) : v, 0, 2000);
      if (!ms) {
        error = "--latency-offset needs milliseconds from -2000 to 2000, not '" + v + "'";
        return std::nullopt;
      }
      options.latency_offset_ms = static_cast<int>(negative ? -*ms : *ms);
    } else {
      error = "unknown argument '" + args[i] + "'";
      return std::nullopt;
    }
  }
  return o;
}

std::vector<std::string> start_arguments(const engine_options& options) {
  std::vector<std::string> a = {"--fade",   std::to_string(options.fade_ms),           "--audio",
                                options.audio ? "auto" : "none", "--latency-offset",
                                std::to_string(options.latency_offset_ms), "--buffer",
                                std::to_string(options.buffer_frames)};
  if (options.debug) a.push_back("--debug");
  return a;
}

}  // namespace pavo2
