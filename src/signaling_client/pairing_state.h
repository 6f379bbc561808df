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
// The service is not trusted with the identities either: the joiner commits
// to a nonce, the code owner answers with its own, the joiner reveals, and
// both compute a six-digit number from both keys and both nonces
// (protocol/pairing_verification.h). The owner cannot approve before its
// number is known, and each side trusts only the key that went into its
// number. A service that swaps a key makes the two numbers differ.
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

#include "platform/secure_random.h"
#include "protocol/pairing_verification.h"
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
inline constexpr const char* kTooManyUncompletedPairings =
    "Too many uncompleted approved pairings.";
inline constexpr const char* kUnsolicitedPairingNonce =
    "Unsolicited or repeated pairing nonce from signaling service.";
inline constexpr const char* kUnsolicitedPairingReveal =
    "Unsolicited or repeated pairing reveal from signaling service.";

// Texts of a request that ends without trusting anyone while the session
// goes on; the interface gets them in a "pairing-verification-failed".
inline constexpr const char* kUnverifiedPairingRequest =
    "The pairing request could not be verified. No device was trusted.";
inline constexpr const char* kUnverifiedPairingIdentity =
    "The signaling service returned an identity other than the one verified. No device was "
    "trusted.";

// What the session does with a pairing frame that passed its syntax checks.
struct PairingAdmission {
  // The text that ends the session; nothing else happens then.
  std::optional<std::string> refusal;
  // Whether the frame itself goes on to the interface.
  bool deliver = true;
  // Messages to queue for the service, in order, after the lock is gone.
  std::vector<std::string> to_service;
  // The core's own "signaling-message" payloads, after the frame.
  std::vector<std::string> to_interface;
};

class PairingState {
 public:
  // ---- Steps of the pairing commands ----------------------------------------

  // A "pairing-create" about to be sent; kFailed when kMaxAwaitedPairingCodes
  // codes are already awaited.
  std::expected<void, SignalingError> add_create_request(const std::string& request_id);
  void withdraw_create_request(const std::string& request_id);

  // A "pairing-join" about to be sent with this device's `nonce`; answers
  // the commitment it carries. kFailed "not connected" while no connection
  // has told us this device's key.
  std::expected<std::string, SignalingError> add_join_request(const std::string& request_id,
                                                              const PairingNonce& nonce);
  void withdraw_join_request(const std::string& request_id);

  // The user's answer to an announced request, about to be sent. Unknown,
  // lapsed (which also forgets the request) and already answered requests
  // are kPairingNotApproved; so is an approval before the verification
  // number is known.
  std::expected<void, SignalingError> answer(const std::string& request_id, bool approved,
                                             std::int64_t now);
  void withdraw_answer(const std::string& request_id);

  // The first announced request that has not lapsed at `now`, oldest
  // first; answered requests included while they are stored, but not those
  // the core itself ended because they could not be verified.
  std::optional<PendingPairingRequest> pending(std::int64_t now) const;

  // The peer of an approved result, taken out; nothing when there is none.
  std::optional<PairingPeer> take_completed(std::string_view request_id);

  // Drops every request in flight; completed pairings survive.
  void reset();

  // ---- The session's side ---------------------------------------------------

  // The key of the device the registered connection authenticated; set
  // when a connection is registered, before its first frame is read.
  void set_own_public_key(std::string public_key);

  // The state checks of a frame that passed its syntax checks, and what
  // follows from it. `random` draws the code owner's nonce.
  PairingAdmission admit(const PairingFrame& frame, std::int64_t now, SecureRandom& random);

 private:
  // A request this device joined with: the nonce it committed to and the
  // code owner whose key and nonce went into the number.
  struct JoinRecord {
    PairingNonce nonce{};
    std::string own_public_key;
    std::optional<PairingPeer> owner;
  };
  // The code owner's side of the verification of an announced request.
  struct OwnerCheck {
    std::string commitment;  // empty when the joiner sent none
    std::optional<PairingNonce> own_nonce;
    bool revealed = false;
    // Ended by the core itself: answered with a rejection, never offered.
    bool unverifiable = false;
  };

  std::optional<std::string> check_request(const PairingFrame& frame);
  PairingAdmission admit_request(const PairingFrame& frame, SecureRandom& random);
  PairingAdmission admit_nonce(const PairingFrame& frame);
  PairingAdmission admit_reveal(const PairingFrame& frame);
  PairingAdmission admit_result(const PairingFrame& frame);
  // Answers the request with a rejection on the user's behalf.
  PairingAdmission end_unverifiable(const std::string& request_id);
  // Forgets `request_id` as a join, incoming, answered and approved request.
  void forget(const std::string& request_id);
  std::vector<PendingPairingRequest>::iterator find_incoming(std::string_view request_id);

  std::string own_public_key_;
  std::set<std::string, std::less<>> create_requests_;
  std::map<std::string, JoinRecord, std::less<>> join_requests_;
  // In arrival order, so the oldest request is offered first.
  std::vector<PendingPairingRequest> incoming_requests_;
  std::map<std::string, OwnerCheck, std::less<>> owner_checks_;
  std::set<std::string, std::less<>> answered_requests_;
  // The identity the user saw when approving: an approved result must name
  // that same device.
  std::map<std::string, PairingPeer, std::less<>> approved_requests_;
  std::map<std::string, PairingPeer, std::less<>> completed_pairings_;
};

}  // namespace corvane
