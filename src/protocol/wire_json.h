// Reading the service's JSON frames. Frames are parsed with simdjson: a
// relayed offer carries up to 48 KiB of escaped SDP, and the session must
// keep up with the relay without spending a millisecond per frame.
// For the protocol readers and the client's session; other modules use
// protocol.h.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <string>

#include "protocol/protocol.h"

namespace corvane::wire {

// Status texts of the session that the readers also use.
inline constexpr const char* kMalformedFrame = "Malformed signaling frame received.";

// True when `object` names a member twice. A frame whose meaning would
// depend on which of two equal names wins is never interpreted: the
// interface's JSON reader takes the last, simdjson's lookup the first.
bool has_repeated_member(simdjson::dom::object object);

// ServerMessage from an already parsed value.
std::optional<ServerMessage> read_server_message(simdjson::dom::element value);

// The syntax check of a pairing frame of `kind` (already known from its
// "type"); the error is the refusal text.
std::expected<PairingFrame, std::string> check_pairing_frame(PairingFrameKind kind,
                                                             simdjson::dom::object frame,
                                                             std::int64_t now);

}  // namespace corvane::wire
