// The service's side of the wire protocol: reading what a device sends
// (strictly: exactly the members each message has, no repeated names) and
// writing what the service sends. Every message is one JSON object in one
// WebSocket text message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::signal {

// A logged-in device as the service authenticated it.
struct DeviceRecord {
  std::string fingerprint;   // 64 lower-case hex, computed by the service
  std::string public_key;    // 64 lower-case hex
  std::string display_name;  // trimmed, passed the device rules
  bool operator==(const DeviceRecord&) const = default;
};

enum class ClientMessageKind {
  kAuthenticate,
  kRelay,
  kPairingCreate,
  kPairingJoin,
  kPairingDecision,
  kPairingNonce,   // the code owner's nonce, for the joiner
  kPairingReveal,  // the joiner's revealed nonce, for the code owner
};

// Views into the reader's buffers; valid until the next read.
struct ClientMessage {
  ClientMessageKind kind;
  std::string_view public_key;
  std::string_view display_name;
  std::string_view signature;
  std::string_view target_fingerprint;
  std::string_view message_json;  // relay: the `message` object as JSON text
  std::string_view request_id;
  std::string_view code;
  // pairing-join: the joiner's commitment, checked for its form only
  // (empty when an older app sent none); pairing-nonce, pairing-reveal:
  // the nonce. Both are 64 lower-case hex digits.
  std::string_view commitment;
  std::string_view nonce;
  bool approved = false;
};

enum class ReadError {
  kNotJson,         // includes text that is not UTF-8
  kUnknownType,     // an object, but not a message a device sends
  kInvalidMembers,  // a known type with missing, extra, repeated or ill-typed members
};

// Bytes that must be readable after a message handed to MessageReader::read.
inline constexpr std::size_t kMessagePadding = 64;

class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message_size);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // `data` must be followed by kMessagePadding readable bytes.
  std::expected<ClientMessage, ReadError> read(const char* data, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The raw text of the top-level member `name` of a JSON object that has
// already been validated, or an empty view when it cannot be located
// without decoding (escaped names).
std::string_view find_member_text(std::string_view object_json, std::string_view name);

// True when `text` (UTF-8) holds a Unicode bidirectional control (the
// marks, embeddings, overrides and isolates): in a display name they could
// make another device's name read as something else.
bool has_bidi_control(std::string_view text);

// ---- What the service writes --------------------------------------------

void append_json_string(std::string& out, std::string_view text);

std::string write_challenge(std::string_view nonce_hex);
std::string write_authenticated(std::string_view fingerprint, std::string_view ice_servers_json);
std::string write_error(std::string_view code);
std::string write_pairing_code(std::string_view request_id, std::string_view code,
                               std::int64_t expires_at);
// `commitment` is passed on as the joiner sent it; none when empty.
std::string write_pairing_request(std::string_view request_id, const DeviceRecord& peer,
                                  std::int64_t expires_at, std::string_view commitment = {});
// The owner's nonce for the joiner, with the owner as the service
// authenticated it; the joiner's reveal for the owner.
std::string write_pairing_nonce(std::string_view request_id, std::string_view nonce,
                                const DeviceRecord& owner);
std::string write_pairing_reveal(std::string_view request_id, std::string_view nonce);
// `peer` only with "approved".
std::string write_pairing_result(std::string_view request_id, std::string_view status,
                                 const DeviceRecord* peer);
std::string write_pairing_error(std::string_view request_id, std::string_view code);

// Appends the whole WebSocket frame of a relayed message:
// {"type":"relay","fromFingerprint":…,"message":…}. `message_json` must be
// a valid JSON object.
void append_relay_frame(std::string& out, std::string_view from_fingerprint,
                        std::string_view message_json);
// The size of that frame.
std::size_t relay_frame_size(std::string_view from_fingerprint, std::string_view message_json);

}  // namespace corvane::signal
