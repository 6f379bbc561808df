// The table of commands: each command's name, its arguments in parameter
// order with their JSON types, and its body. Included only by the .cpp
// files that define or dispatch commands (it brings in the JSON library).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/app_context.h"

namespace corvane {

using Json = nlohmann::ordered_json;

enum class ArgType {
  kString,
  kBoolean,
  kInt32,        // a JSON number without fraction, in the signed 32-bit range
  kPeerSignal,   // a JSON object, read by the signaling protocol
  kRemoteInput,  // a JSON object, read by the remote-input parser
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// A command's answer: a JSON value, or the error's text.
using CommandResult = std::expected<Json, std::string>;
// Arguments arrive checked against the specs, in parameter order.
using Args = std::vector<Json>;

using SyncBody = std::function<CommandResult(AppContext& app, const Args& args)>;
using AsyncDone = std::function<void(CommandResult)>;
// Runs on the async runtime; calls `done` exactly once when finished.
using AsyncBody = std::function<void(AppContext& app, Args args, AsyncDone done)>;

struct CommandDef {
  std::string name;
  std::vector<ArgSpec> args;
  SyncBody body;         // set for every command but the asynchronous ones
  AsyncBody async_body;  // set for asynchronous commands
};

class CommandTable {
 public:
  void add(CommandDef command);
  const CommandDef* find(std::string_view name) const;

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, CommandDef, Hash, std::equal_to<>> commands_;
};

// Reads `args` (a JSON object) against `specs`; the error is the argument
// error naming the key and the command.
std::expected<Args, std::string> read_arguments(std::string_view command,
                                                const std::vector<ArgSpec>& specs,
                                                const Json& args);

// The argument error for `key` of `command`, with a reason.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Every command of the core.
CommandTable core_command_table();

// Registration by area; each lives beside the commands it registers.
void register_attention_commands(CommandTable& table);
void register_remote_input_commands(CommandTable& table);
void register_identity_commands(CommandTable& table);
void register_host_request_commands(CommandTable& table);
void register_signaling_commands(CommandTable& table);
void register_pairing_commands(CommandTable& table);
void register_clipboard_commands(CommandTable& table);

}  // namespace corvane
