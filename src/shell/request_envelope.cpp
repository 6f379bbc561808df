#include "shell/request_envelope.h"

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "lib/dispatcher.h"

namespace corvane {

using Json = nlohmann::ordered_json;

namespace {
constexpr std::string_view kMalformedRequest =
    "request is not a JSON object with each key once";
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
