#include "lib/dispatcher.h"

#include <atomic>
#include <limits>
#include <memory>

#include "common/strict_json.h"
#include "lib/command_table.h"

namespace corvane {
namespace {

CommandOutcome encode(const CommandResult& result) {
  if (result) return {true, result->dump(-1, ' ', false, Json::error_handler_t::replace)};
  return {false, error_json(result.error())};
}

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "a string";
    case ArgType::kBoolean:
      return "a boolean";
    case ArgType::kInt32:
      return "a 32-bit integer";
    case ArgType::kPeerSignal:
      return "a signaling message object";
    case ArgType::kRemoteInput:
      return "a remote input event object";
  }
  return "a value";
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::kString:
      return value.is_string();
    case ArgType::kBoolean:
      return value.is_boolean();
    case ArgType::kInt32:
      if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
      }
      if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
      }
      return false;
    case ArgType::kPeerSignal:
    case ArgType::kRemoteInput:
      return value.is_object();
  }
  return false;
}

// What a command that threw answers. The exception's own text is left out:
// it may come from a library and say anything, secrets included.
std::string unexpected_failure(std::string_view command) {
  return "command `" + std::string(command) + "` failed unexpectedly";
}

}  // namespace

std::string error_json(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

void CommandTable::add(CommandDef command) {
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const CommandDef* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::expected<Args, std::string> read_arguments(std::string_view command,
                                                const std::vector<ArgSpec>& specs,
                                                const Json& args) {
  Args values;
  values.reserve(specs.size());
  for (const auto& arg : specs) {
    auto it = args.find(arg.key);
    if (it == args.end()) {
      return std::unexpected(argument_error(command, arg.key, "missing required key"));
    }
    if (!has_type(*it, arg.type)) {
      return std::unexpected(
          argument_error(command, arg.key, std::string("expected ") + type_name(arg.type)));
    }
    values.push_back(*it);
  }
  return values;
}

Dispatcher::Dispatcher(AppContext& app, CommandTable table)
    : app_(app), table_(std::make_unique<CommandTable>(std::move(table))) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::call(std::string_view name, std::string_view args_json, CommandReply reply) {
  const CommandDef* command = table_->find(name);
  if (command == nullptr) {
    reply({false, error_json("unknown command `" + std::string(name) + "`")});
    return;
  }
  // Strict: with a repeated key, which value the command saw would be a
  // guess.
  std::optional<Json> read = parse_strict_json(args_json);
  if (!read || !read->is_object()) {
    reply({false, error_json("invalid args for command `" + std::string(name) +
                             "`: expected a JSON object with each key once")});
    return;
  }
  Json parsed = std::move(*read);

  if (command->async_body) {
    // The argument check belongs to the task, as for any other step of the
    // asynchronous command; the caller gets its answer from the runtime.
    app_.runtime.post([this, command, parsed = std::move(parsed), reply = std::move(reply)] {
      auto args = read_arguments(command->name, command->args, parsed);
      if (!args) {
        reply({false, error_json(args.error())});
        return;
      }
      // Exactly one answer, whether the body finishes or throws before it
      // could answer; a throw after its answer has nobody left to tell.
      auto answered = std::make_shared<std::atomic<bool>>(false);
      auto answer_once = [answered, reply](CommandOutcome outcome) {
        if (!answered->exchange(true)) reply(std::move(outcome));
      };
      try {
        command->async_body(app_, std::move(*args),
                            [answer_once](CommandResult result) { answer_once(encode(result)); });
      } catch (...) {
        answer_once({false, error_json(unexpected_failure(command->name))});
      }
    });
    return;
  }

  auto args = read_arguments(command->name, command->args, parsed);
  if (!args) {
    reply({false, error_json(args.error())});
    return;
  }
  // A throw fails this command only; the command thread goes on with the
  // next one. A lock it held is left poisoned by its guard.
  CommandOutcome outcome;
  try {
    outcome = encode(command->body(app_, *args));
  } catch (...) {
    outcome = {false, error_json(unexpected_failure(command->name))};
  }
  reply(std::move(outcome));
}

}  // namespace corvane
