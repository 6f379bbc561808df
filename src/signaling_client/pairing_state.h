// PairingState: this device's side of the pairing exchange, the second
// half of SignalingClient, behind its own lock.
//
// It remembers which pairing requests this device started (as code owner or
// as joiner) and which announced requests its user answered, so that the
// service can only ever hand us a peer identity for a request we asked for
// or approved. Every operation is a few steps under the lock; sending
// happens outside it, which is why the commands store a request before they
// send it and take it back when the send fails.
//
// It is reset at the start of a connect attempt that finds no connection,
// on disconnect and when a session that owns the slot ends. Completed
// pairings survive a reset: a pairing the service has confirmed can still
// be completed after reconnecting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "protocol/signaling_types.h"

namespace corvane {

// Bounds on what the service can make us store. Each counts every stored
// entry, lapsed or not.
inline constexpr std::size_t kMaxAwaitedPairingCodes = 8;
inline constexpr std::size_t kMaxIncomingPairingRequests = 8;
inline constexpr std::size_t kMaxUncompletedPairings = 8;

// Refusal texts of the state checks; each ends the session.
inline constexpr const char* kUnsolicitedPairingCode =
    "Unsolicited pairing code from signaling service.";
inline constexpr const char* kExcessivePairingRequest =
    "Duplicate or excessive pairing request from signaling service.";
inline constexpr const char* kUnsolicitedPairingResult =
    "Unsolicited pairing result received from signaling service.";
inline constexpr const char* kRejectedResultWithPeer =
    "Rejected pairing result unexpectedly contained a peer identity.";
inline constexpr const char* kApprovalNotOurs =
    "Pairing approval was not initiated by this device or approved by its owner.";
inline constexpr const char* kInvalidApprovedIdentity =
    "Invalid approved pairing identity from signaling service.";
inline constexpr const char* kTooManyUncompletedPairings = "Too many uncompleted approved pairings.";

class PairingState {
 public:
  // ---- Steps of the pairing commands ----------------------------------------

  // A "pairing-create" about to be sent; kFailed when kMaxAwaitedPairingCodes
  // codes are already awaited.
  std::expected<void, SignalingError> add_create_request(const std::string& request_id);
  void withdraw_create_request(const std::string& request_id);

  // A "pairing-join" about to be sent.
  void add_join_request(const std::string& request_id);
  void withdraw_join_request(const std::string& request_id);

  // The user's answer to an announced request, about to be sent. Unknown,
  // lapsed (which also forgets the request) and already answered requests
  // are kPairingNotApproved.
  std::expected<void, SignalingError> answer(const std::string& request_id, bool approved,
                                             std::int64_t now);
  void withdraw_answer(const std::string& request_id);

  // The first announced request that has not lapsed at `now`, oldest
  // first; answered requests included while they are stored.
  std::optional<PendingPairingRequest> pending(std::int64_t now) const;

  // The peer of an approved result, taken out; nothing when there is none.
  std::optional<PairingPeer> take_completed(std::string_view request_id);

  // Drops every request in flight; completed pairings survive.
  void reset();

  // ---- The session's side ---------------------------------------------------

  // The state checks of a frame that passed its syntax checks: the refusal
  // text that ends the session, or nothing to pass the frame on.
  std::optional<std::string> admit(const PairingFrame& frame, std::int64_t now);

 private:
  std::optional<std::string> admit_request(const PairingFrame& frame);
  std::optional<std::string> admit_result(const PairingFrame& frame);
  // Forgets `request_id` as a join, incoming, answered and approved request.
  void forget(const std::string& request_id);
  std::vector<PendingPairingRequest>::iterator find_incoming(std::string_view request_id);

  std::set<std::string, std::less<>> create_requests_;
  std::set<std::string, std::less<>> join_requests_;
  // In arrival order, so the oldest request is offered first.
  std::vector<PendingPairingRequest> incoming_requests_;
  std::set<std::string, std::less<>> answered_requests_;
  // The identity the user saw when approving: an approved result must name
  // that same device.
  std::map<std::string, PairingPeer, std::less<>> approved_requests_;
  std::map<std::string, PairingPeer, std::less<>> completed_pairings_;
};

}  // namespace corvane
