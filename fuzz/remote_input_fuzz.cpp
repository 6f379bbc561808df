// The reader of the viewer's input events and the tracker that injects
// them. The input is a JSON array of events, applied in order to one
// granted monitor. Whatever arrives, the tracker may only move the pointer
// within that monitor, turn the wheel within its limit, type no control
// character, never release a key or button it did not press, and hold
// nothing after letting go.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"
#include "platform/fakes.h"
#include "remote_input/remote_input_json.h"
#include "remote_input/remote_input_tracker.h"

using namespace corvane;

namespace {

// The right-hand monitor of a two-monitor desktop.
constexpr DisplayRect kGrant{1920, 0, 3840, 1080};

void check_injected(const std::vector<std::string>& events) {
  std::map<std::string, bool> down;  // "key:KeyA" or "button:left"
  for (const std::string& event : events) {
    if (event.starts_with("move:")) {
      const char* p = event.c_str() + 5;
      char* end = nullptr;
      const long x = std::strtol(p, &end, 10);
      const long y = std::strtol(end + 1, nullptr, 10);
      FUZZ_CHECK(x >= kGrant.left && x < kGrant.right && y >= kGrant.top && y < kGrant.bottom);
    } else if (event.starts_with("char:U+")) {
      // Typed characters are never control characters (tab and line feed
      // go as keys).
      const unsigned long c = std::strtoul(event.c_str() + 7, nullptr, 16);
      FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c <= 0x10FFFF);
      FUZZ_CHECK(!(c >= 0xD800 && c <= 0xDFFF));
    } else if (event.starts_with("wheel:")) {
      const long delta = std::strtol(event.c_str() + 6, nullptr, 10);
      FUZZ_CHECK(delta != 0 && std::labs(delta) <= kMaxWheelDistance);
    } else {
      const auto colon = event.rfind(':');
      FUZZ_CHECK(colon != std::string::npos);
      const std::string what = event.substr(0, colon);
      const bool pressed = event.substr(colon + 1) == "down";
      FUZZ_CHECK(pressed || down[what]);  // never an unmatched release
      down[what] = pressed;
    }
  }
  for (const auto& [what, held] : down) FUZZ_CHECK(!held);  // all let go at the end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document || !document->is_array()) return 0;

  FakeClock clock;
  FakeDisplaysAndInput displays;
  displays.focused_monitor = kGrant;
  RemoteInputTracker tracker(clock, displays);
  for (const auto& value : *document) {
    auto event = parse_remote_input_event(value);
    if (!event) {
      FUZZ_CHECK(!event.error().empty());
      continue;
    }
    (void)tracker.apply(kGrant, *event);
  }
  tracker.release_held();
  FUZZ_CHECK(tracker.held_keys().empty() && tracker.held_buttons().empty());
  check_injected(displays.events);
  return 0;
}
