// The strict JSON reader behind the doors' requests, command arguments and
// the trusted-device registry. What it accepts must be a document without
// repeated keys that it accepts again, unchanged, once written out.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "fuzz/fuzz_check.h"

using namespace corvane;
using Json = nlohmann::ordered_json;

namespace {

bool keys_unique(const Json& value) {
  if (value.is_object()) {
    std::set<std::string> seen;
    for (const auto& [key, member] : value.items()) {
      if (!seen.insert(key).second || !keys_unique(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!keys_unique(element)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = parse_strict_json(text);
  if (!document) return 0;
  FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
  FUZZ_CHECK(keys_unique(*document));
  // The non-strict reader accepts a superset.
  FUZZ_CHECK(!Json::parse(text, nullptr, false).is_discarded());

  const std::string written = document->dump(-1, ' ', false, Json::error_handler_t::strict);
  auto again = parse_strict_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->dump() == written);
  return 0;
}
