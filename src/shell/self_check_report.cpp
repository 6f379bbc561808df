#include "shell/self_check_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace corvane {

std::optional<std::string> print_page_report(const std::string& report_json, bool window_found,
                                             std::string_view where) {
  auto r = nlohmann::json::parse(report_json, nullptr, false);
  if (!r.is_object()) r = nlohmann::json::object();
  const bool command = r.value("command", false);
  const bool event = r.value("event", false);
  const bool video = r.value("videoTrack", false);
  std::printf("self-check: page called a command through the bridge: %s\n", command ? "yes" : "no");
  std::printf("self-check: page received an event from the core: %s\n", event ? "yes" : "no");
  std::printf("self-check: page obtained a screen video track: %s", video ? "yes" : "no");
  if (video) {
    std::printf(" (%dx%d, %s)", r.value("width", 0), r.value("height", 0),
                r.value("displaySurface", std::string("unknown")).c_str());
  }
  std::printf("\nself-check: app window found %.*s: %s\n", static_cast<int>(where.size()),
              where.data(), window_found ? "yes" : "no");
  if (command && event && video && window_found) return std::nullopt;
  return r.value("error", std::string("a step did not succeed"));
}

}  // namespace corvane
