// The message format shared by the headless door and the page's bridge:
//   in:     {"id": <string or safe integer>, "cmd": "<name>", "args": {...}}
//   out:    {"id": ..., "ok": true, "value": ...} or {"id": ..., "ok": false, "error": "..."}
//   events: {"event": "<name>", "payload": ...}
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/command_thread.h"

namespace corvane {

// Reads one request and queues it on the command thread; `write` receives
// the answer line later (or at once, for a request that cannot be read).
// Never throws: every malformed request gets an error answer.
void submit_request(std::string_view text, CommandThread& commands,
                    std::function<void(std::string)> write);

// The answer line for a finished command with the request's `id_json`.
std::string answer_line(std::string_view id_json, const CommandOutcome& outcome);

std::string event_line(std::string_view event, std::string_view payload_json);

}  // namespace corvane
