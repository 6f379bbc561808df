#include "remote_input/remote_input_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "common/utf8.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;
using Reason = std::unexpected<std::string>;

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// Every member of `object` must be one of `allowed` (which includes "type");
// whether each is required is checked when it is read.
std::expected<void, std::string> check_members(const Json& object,
                                               std::span<const std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(allowed, key) == allowed.end()) {
      return Reason("unknown member " + backticked(key));
    }
  }
  return {};
}

std::expected<const Json*, std::string> member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return Reason("missing member " + backticked(key));
  return &*it;
}

std::expected<double, std::string> number(const Json& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return Reason(value.error());
  if (!(*value)->is_number()) return Reason("member " + backticked(key) + " must be a number");
  return (*value)->get<double>();
}

// A JSON number without fraction within [low, high].
std::expected<std::int64_t, std::string> integer(const Json& value, std::string_view key,
                                                 std::int64_t low, std::int64_t high,
                                                 std::string_view range_text) {
  const auto refuse = [&] {
    return Reason("member " + backticked(key) + " must be " + std::string(range_text));
  };
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(high)) return refuse();
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < low || v > high) return refuse();
    return v;
  }
  return refuse();
}

std::expected<RemoteInputEvent, std::string> parse_pointer(const Json& object) {
  static constexpr std::array<std::string_view, 5> kMembers = {"type", "action", "x", "y",
                                                               "button"};
  if (auto ok = check_members(object, kMembers); !ok) return Reason(ok.error());
  PointerInput event;
  auto action = member(object, "action");
  if (!action) return Reason(action.error());
  const Json& a = **action;
  if (a == "move") {
    event.action = PointerAction::kMove;
  } else if (a == "down") {
    event.action = PointerAction::kDown;
  } else if (a == "up") {
    event.action = PointerAction::kUp;
  } else {
    return Reason("member `action` must be \"move\", \"down\" or \"up\"");
  }
  auto x = number(object, "x");
  if (!x) return Reason(x.error());
  auto y = number(object, "y");
  if (!y) return Reason(y.error());
  event.x = *x;
  event.y = *y;
  // Optional: absent and null both mean "no button".
  if (auto it = object.find("button"); it != object.end() && !it->is_null()) {
    auto button = integer(*it, "button", 0, 255, "an integer from 0 to 255 or null");
    if (!button) return Reason(button.error());
    event.button = static_cast<std::uint8_t>(*button);
  }
  return event;
}

std::expected<RemoteInputEvent, std::string> parse_scroll(const Json& object) {
  static constexpr std::array<std::string_view, 4> kMembers = {"type", "x", "y", "delta_y"};
  if (auto ok = check_members(object, kMembers); !ok) return Reason(ok.error());
  ScrollInput event;
  auto x = number(object, "x");
  if (!x) return Reason(x.error());
  auto y = number(object, "y");
  if (!y) return Reason(y.error());
  auto delta = member(object, "delta_y");
  if (!delta) return Reason(delta.error());
  auto delta_y = integer(**delta, "delta_y", std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), "a 32-bit integer");
  if (!delta_y) return Reason(delta_y.error());
  event.x = *x;
  event.y = *y;
  event.delta_y = static_cast<std::int32_t>(*delta_y);
  return event;
}

std::expected<RemoteInputEvent, std::string> parse_key(const Json& object) {
  static constexpr std::array<std::string_view, 3> kMembers = {"type", "code", "pressed"};
  if (auto ok = check_members(object, kMembers); !ok) return Reason(ok.error());
  KeyInput event;
  auto code = member(object, "code");
  if (!code) return Reason(code.error());
  if (!(*code)->is_string()) return Reason("member `code` must be a string");
  auto pressed = member(object, "pressed");
  if (!pressed) return Reason(pressed.error());
  if (!(*pressed)->is_boolean()) return Reason("member `pressed` must be a boolean");
  event.code = (*code)->get<std::string>();
  event.pressed = (*pressed)->get<bool>();
  return event;
}

std::expected<bool, std::string> boolean(const Json& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return Reason(value.error());
  if (!(*value)->is_boolean()) return Reason("member " + backticked(key) + " must be a boolean");
  return (*value)->get<bool>();
}

std::expected<RemoteInputEvent, std::string> parse_text(const Json& object) {
  static constexpr std::array<std::string_view, 2> kMembers = {"type", "text"};
  if (auto ok = check_members(object, kMembers); !ok) return Reason(ok.error());
  auto text = member(object, "text");
  if (!text) return Reason(text.error());
  if (!(*text)->is_string()) return Reason("member `text` must be a string");
  // Length and characters are the tracker's to judge; here only the bytes.
  auto decoded = decode_utf8((*text)->get_ref<const std::string&>());
  if (!decoded) return Reason("member `text` must be UTF-8");
  return TextInput{std::move(*decoded)};
}

std::expected<RemoteInputEvent, std::string> parse_lock_state(const Json& object) {
  static constexpr std::array<std::string_view, 3> kMembers = {"type", "caps_lock", "num_lock"};
  if (auto ok = check_members(object, kMembers); !ok) return Reason(ok.error());
  auto caps = boolean(object, "caps_lock");
  if (!caps) return Reason(caps.error());
  auto num = boolean(object, "num_lock");
  if (!num) return Reason(num.error());
  return LockStateInput{*caps, *num};
}

}  // namespace

std::expected<RemoteInputEvent, std::string> parse_remote_input_event(const Json& value) {
  if (!value.is_object()) return Reason("expected a remote input event object");
  auto type = member(value, "type");
  if (!type) return Reason(type.error());
  const Json& t = **type;
  if (t == "pointer") return parse_pointer(value);
  if (t == "scroll") return parse_scroll(value);
  if (t == "key") return parse_key(value);
  if (t == "text") return parse_text(value);
  if (t == "lock-state") return parse_lock_state(value);
  return Reason(
      "member `type` must be \"pointer\", \"scroll\", \"key\", \"text\" or \"lock-state\"");
}

}  // namespace corvane
