// A hash map keyed by text that is looked up with a std::string_view, so
// that the hot paths (a relay's target, a request id, an address) find an
// entry without building a std::string first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::signal {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace corvane::signal
