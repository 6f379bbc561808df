// The signaling wire protocol as pure functions: the writers of every
// message the core sends, the readers of what the service sends during
// authentication and of the pairing frames afterwards, the peer-signal
// reader and its outgoing checks, and request identifiers.
//
// Brings in the JSON library: include it only from signaling .cpp files and
// the command layer, never from a header other modules include.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/secure_random.h"
#include "protocol/limits.h"
#include "protocol/signaling_types.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// ---- Request identifiers and pairing codes ------------------------------

// 16 bytes from the secure random source as 32 lower-case hex digits.
std::string new_request_id(SecureRandom& random);
// 32 hexadecimal digits; with `lowercase_only` letters must be a-f.
bool is_request_id(std::string_view text, bool lowercase_only);
// Exactly eight ASCII digits.
bool is_pairing_code(std::string_view text);

// ---- Messages the core writes (compact JSON text) -----------------------

std::string write_authenticate(std::string_view public_key, std::string_view display_name,
                               std::string_view signature);
std::string write_relay(std::string_view target_fingerprint, const PeerSignal& signal);
std::string write_pairing_create(std::string_view request_id);
// `commitment`: the joiner's commitment to its nonce (pairing_verification.h).
std::string write_pairing_join(std::string_view request_id, std::string_view code,
                               std::string_view commitment);
std::string write_pairing_decision(std::string_view request_id, bool approved);
// The code owner's nonce and the joiner's revealed nonce, 64 hex digits each.
std::string write_pairing_nonce(std::string_view request_id, std::string_view nonce);
std::string write_pairing_reveal(std::string_view request_id, std::string_view nonce);

// What the core itself tells the interface about a pairing request, as a
// "signaling-message" payload: the six-digit number to compare, or why the
// request ended without trusting anyone.
std::string write_pairing_verification(std::string_view request_id,
                                       std::string_view verification_code);
std::string write_pairing_verification_failed(std::string_view request_id,
                                              std::string_view message);

// ---- Peer signals -------------------------------------------------------

std::string_view peer_signal_type_name(PeerSignalType type);
Json peer_signal_json(const PeerSignal& signal);
// Reads the `message` argument of send_signaling_signal: exactly the
// members of its variant with their JSON types. The error describes the
// first mismatch (it becomes the command's argument error).
std::expected<PeerSignal, std::string> read_peer_signal(const Json& value);
// The checks a signal must pass before it is queued; the error is kFailed
// with one of "invalid request identifier", "invalid authentication
// payload", "invalid WebRTC description", "invalid ICE candidate".
std::expected<void, SignalingError> check_outgoing_signal(const PeerSignal& signal);

// The pieces of those checks for readers that do not build a PeerSignal
// (the service checks what it relays with them): the variant a "type" names,
// the one member it carries besides "type" and "requestId" (empty for
// none), and the refusal detail of check_outgoing_signal for a signal's
// request identifier and text member (nullptr when it passes).
std::optional<PeerSignalType> peer_signal_type_of(std::string_view name);
std::string_view peer_signal_payload_member(PeerSignalType type);
// An offer or answer as relayed carries one more member: the sending
// device's signature over the description, 128 lower-case hex digits. The
// page's own signals never do (the core adds it).
inline constexpr std::string_view kSdpSignatureMember = "sdpSignature";
inline constexpr std::size_t kSdpSignatureHexDigits = 128;
bool carries_sdp_signature(PeerSignalType type);
bool is_sdp_signature(std::string_view text);
const char* peer_signal_refusal(PeerSignalType type, std::string_view request_id,
                                std::string_view text);

// ---- What the service sends during authentication -----------------------

struct ChallengeMessage {
  std::string nonce;
};
struct AuthenticatedMessage {
  std::string fingerprint;
  std::vector<SignalingIceServer> ice_servers;
};
struct ServiceErrorMessage {
  std::string code;
};
using ServerMessage = std::variant<ChallengeMessage, AuthenticatedMessage, ServiceErrorMessage>;

// Nothing when the text is not JSON, the type is unknown, or a member is
// missing or of the wrong type (the message is then never guessed at).
std::optional<ServerMessage> read_server_message(std::string_view text);

// The URL rule for STUN and TURN servers.
bool is_valid_ice_url(std::string_view url);
// The whole list is accepted or refused with kInvalidIceServers.
std::expected<void, SignalingError> check_ice_servers(
    const std::vector<SignalingIceServer>& servers);

// SignalingConnectionInfo as the interface receives it: every ICE server
// with all four members, absent ones as null.
Json connection_info_json(const SignalingConnectionInfo& info);

// ---- Pairing frames after authentication ---------------------------------

enum class PairingFrameKind { kCode, kRequest, kResult, kError, kNonce, kReveal };

// A pairing frame that passed the syntax checks. Only the members of its
// kind are filled.
struct PairingFrame {
  PairingFrameKind kind;
  std::string request_id;
  std::string code;                 // pairing-code
  std::uint64_t expires_at = 0;     // pairing-code, pairing-request
  std::string status;               // pairing-result
  std::optional<PairingPeer> peer;  // pairing-request, pairing-nonce; pairing-result when not null
  std::string commitment;           // pairing-request; empty when the joiner sent none
  std::string nonce;                // pairing-nonce, pairing-reveal
  bool operator==(const PairingFrame&) const = default;
};

// The pairing kind named by a frame's "type", if it is one.
std::optional<PairingFrameKind> pairing_frame_kind(std::string_view type);

// The syntax check of one pairing frame given as JSON text (`now` in Unix
// seconds). The error is the refusal text that ends the session. Text that
// is not a pairing frame at all is refused with the text of the kind its
// "type" names, or with the malformed-frame text when it has none.
std::expected<PairingFrame, std::string> read_pairing_frame(std::string_view text,
                                                            std::int64_t now);

// ---- Relayed messages after authentication --------------------------------

// What the interface gets instead of a relayed offer or answer whose
// signature does not verify: a message of the core's own, {"type":
// "session-description-unverified", "fromFingerprint", "requestId",
// "signal": "offer" | "answer"}, so that the page can end that attempt.
inline constexpr std::string_view kUnverifiedDescriptionType = "session-description-unverified";

// Whether `type` names a message the core itself makes for the interface
// (the note above, the pairing verification number and its failure). The
// interface believes these because only the core sends them: a frame of
// such a type from the service is never passed on.
bool is_core_message_type(std::string_view type);

// The sender named by a relayed message ({"type":"relay","fromFingerprint":
// ...}) exactly as the service wrote it, or by the core's note of a relayed
// description it could not verify; nothing for any other message.
std::optional<std::string> relay_sender(std::string_view message_json);

}  // namespace corvane
