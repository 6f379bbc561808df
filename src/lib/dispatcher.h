// Dispatcher: runs a command by name with a JSON argument object and
// answers its JSON result or its error text. Front doors (the bridge, the
// headless door) call it; nothing here knows about transports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app_context.h"

namespace corvane {

class CommandTable;

struct CommandOutcome {
  bool ok = false;
  // ok: the result as JSON text ("null" when empty);
  // otherwise: the error's text as a JSON string.
  std::string json;
};

using CommandReply = std::function<void(CommandOutcome)>;

class Dispatcher {
 public:
  Dispatcher(AppContext& app, CommandTable table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Synchronous commands run on the calling thread and reply before this
  // returns; an asynchronous command is handed to the runtime and replies
  // from there when it has finished.
  void call(std::string_view name, std::string_view args_json, CommandReply reply);

 private:
  AppContext& app_;
  std::unique_ptr<CommandTable> table_;
};

// The text of an error as the JSON string that carries it.
std::string error_json(std::string_view text);

}  // namespace corvane
