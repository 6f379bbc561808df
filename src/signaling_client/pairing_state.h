// PairingState: this device's side of the pairing exchange, the second
// half of SignalingClient, behind its own lock.
//
// The collections and their state checks come with the pairing commands.
// What is here is the contract the connection already relies on: it is
// reset at the start of a connect attempt that finds no connection, on
// disconnect and when a session that owns the slot ends; and every pairing
// frame that passes its syntax checks is offered to admit() under the lock
// before the interface sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "signaling_client/protocol.h"

namespace corvane {

struct PairingState {
  // Drops every request in flight; completed pairings survive.
  void reset() {}

  // The state checks of a frame that passed its syntax checks: the refusal
  // text that ends the session, or nothing to pass the frame on.
  std::optional<std::string> admit(const PairingFrame& /*frame*/, std::int64_t /*now*/) {
    return std::nullopt;
  }
};

}  // namespace corvane
