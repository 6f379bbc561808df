// Strict JSON reading for input from outside the process. Include it only
// from .cpp files: it brings in the JSON library.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace corvane {

// Parses `text`, refusing what the JSON library would let through: an
// object that repeats a key (the later value would silently win), a
// leading byte-order mark (which it would skip), a raw NUL byte (where it
// would stop reading) and nesting deeper than kMaxJsonNesting (checked
// before parsing). Nullopt when refused.
std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view text);

}  // namespace corvane
