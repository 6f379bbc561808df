#include "common/strict_json.h"

#include "common/json_depth.h"

#include <set>
#include <string>
#include <vector>

namespace corvane {

std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view text) {
  using Json = nlohmann::ordered_json;
  // The library reads a NUL byte as the end of the text and would accept
  // whatever follows it; in JSON a NUL may only appear escaped.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
      !json_nesting_within(text)) {
    return std::nullopt;
  }
  std::vector<std::optional<std::set<std::string>>> open;  // one per open container
  bool repeated = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back(std::in_place);
        break;
      case Json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && open.back() &&
            !open.back()->insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json document = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (document.is_discarded() || repeated) return std::nullopt;
  return document;
}

}  // namespace corvane
