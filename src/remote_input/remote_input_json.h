// Reading a RemoteInputEvent from its JSON object. Only the command layer
// (and tests) include this header: it brings in the JSON library.
//
// The object must hold exactly the members of its variant: an unknown or
// missing member, a value of the wrong type or an unknown `type` or
// `action` is refused. Numbers are accepted as they are (range checks of
// positions and wheel distances belong to the tracker, which refuses them
// with texts the viewer's user can read).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "remote_input/remote_input_event.h"

namespace corvane {

// On failure, the reason (e.g. "unknown member `deltaX`"), meant to follow
// the command's argument error prefix.
std::expected<RemoteInputEvent, std::string> parse_remote_input_event(
    const nlohmann::ordered_json& value);

}  // namespace corvane
