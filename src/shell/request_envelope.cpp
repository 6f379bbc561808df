#include "shell/request_envelope.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "common/strict_json.h"
#include "lib/dispatcher.h"

namespace corvane {

using Json = nlohmann::ordered_json;

namespace {
constexpr std::string_view kMalformedRequest = "request is not a JSON object with each key once";
constexpr std::string_view kTooDeep = "request nests deeper than 64 levels";
constexpr std::string_view kBadId = "request \"id\" is not a string or a safe integer";

// The largest integer every JSON reader keeps exactly (2^53 - 1): the
// page's reader turns anything larger into a rounded float, so an answer
// could never be matched to its request.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

bool is_usable_id(const Json& id) {
  if (id.is_string()) return true;
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() <= kMaxSafeInteger;
  if (id.is_number_integer()) {
    const auto n = id.get<std::int64_t>();
    return n >= -kMaxSafeInteger && n <= kMaxSafeInteger;
  }
  return false;
}
}  // namespace

std::string answer_line(std::string_view id_json, const CommandOutcome& outcome) {
  std::string line;
  line.reserve(outcome.json.size() + id_json.size() + 32);
  line += "{\"id\":";
  line += id_json;
  line += outcome.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  line += outcome.json;
  line += '}';
  return line;
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  std::string line = "{\"event\":";
  line += error_json(event);  // a JSON string
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  return line;
}

void submit_request(std::string_view text, CommandThread& commands,
                    std::function<void(std::string)> write) {
  if (!json_nesting_within(text)) {
    write(answer_line("null", {false, error_json(kTooDeep)}));
    return;
  }
  // Strict, so that a repeated key inside "args" reaches no command with
  // one of its values silently dropped.
  std::optional<Json> read = parse_strict_json(text);
  if (!read || !read->is_object()) {
    write(answer_line("null", {false, error_json(kMalformedRequest)}));
    return;
  }
  Json& request = *read;
  std::string id_json = "null";
  if (auto id = request.find("id"); id != request.end()) {
    if (!is_usable_id(*id)) {
      write(answer_line("null", {false, error_json(kBadId)}));
      return;
    }
    id_json = id->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    write(answer_line(id_json, {false, error_json("request has no command name in \"cmd\"")}));
    return;
  }
  std::string args = "{}";
  if (auto a = request.find("args"); a != request.end()) {
    args = a->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  commands.submit(cmd->get<std::string>(), std::move(args),
                  [id_json = std::move(id_json), write = std::move(write)](CommandOutcome o) {
                    write(answer_line(id_json, o));
                  });
}

}  // namespace corvane
