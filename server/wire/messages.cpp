#include "server/wire/messages.h"

#include <simdjson.h>

#include <array>

#include "protocol/pairing_verification.h"
#include "protocol/protocol.h"
#include "server/wire/websocket_frames.h"

namespace corvane::signal {
namespace {

static_assert(kMessagePadding >= simdjson::SIMDJSON_PADDING);

using simdjson::dom::element;
using simdjson::dom::object;

// Every member of `obj` must be one of `names`, each at most once, and
// every name must be present.
template <std::size_t N>
bool has_exactly(object obj, const std::array<std::string_view, N>& names) {
  std::array<bool, N> seen{};
  std::size_t count = 0;
  for (auto field : obj) {
    bool known = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == names[i]) {
        if (seen[i]) return false;  // repeated name: which one would count?
        seen[i] = true;
        known = true;
        ++count;
        break;
      }
    }
    if (!known) return false;
  }
  return count == N;
}

bool get_string(object obj, std::string_view name, std::string_view& out) {
  return obj.at_key(name).get_string().get(out) == simdjson::SUCCESS;
}

// A relayed message must be one of the peer signals as the sending app
// checks them, so that a device's page only ever receives signals it
// understands, each within its size limit.
bool is_peer_signal(object message) {
  std::string_view type_name;
  if (!get_string(message, "type", type_name)) return false;
  const std::optional<PeerSignalType> type = peer_signal_type_of(type_name);
  if (!type) return false;
  const std::string_view payload = peer_signal_payload_member(*type);
  // An offer or answer carries the sender's signature over it; the
  // receiving app verifies it, this service only checks its form.
  std::string_view sdp_signature;
  const bool signed_description =
      carries_sdp_signature(*type) && get_string(message, kSdpSignatureMember, sdp_signature);
  if (signed_description) {
    if (!is_sdp_signature(sdp_signature) ||
        !has_exactly<4>(message, {"type", "requestId", payload, kSdpSignatureMember})) {
      return false;
    }
  } else if (payload.empty() ? !has_exactly<2>(message, {"type", "requestId"})
                             : !has_exactly<3>(message, {"type", "requestId", payload})) {
    return false;
  }
  std::string_view request_id;
  std::string_view text;
  if (!get_string(message, "requestId", request_id)) return false;
  if (*type == PeerSignalType::kDecision) {
    bool approved = false;
    if (message.at_key(payload).get_bool().get(approved) != simdjson::SUCCESS) return false;
  } else if (!payload.empty() && !get_string(message, payload, text)) {
    return false;
  }
  return peer_signal_refusal(*type, request_id, text) == nullptr;
}

}  // namespace

struct MessageReader::Impl {
  simdjson::dom::parser parser;
  std::string minified;  // relay message text when it cannot be sliced
};

MessageReader::MessageReader(std::size_t max_message_size) : impl_(std::make_unique<Impl>()) {
  // Allocates the parser's whole working memory once per thread; parsing
  // then never allocates.
  if (impl_->parser.allocate(max_message_size) != simdjson::SUCCESS) throw std::bad_alloc();
}

MessageReader::~MessageReader() = default;

std::expected<ClientMessage, ReadError> MessageReader::read(const char* data, std::size_t size) {
  element root;
  if (impl_->parser.parse(data, size, false).get(root) != simdjson::SUCCESS) {
    return std::unexpected(ReadError::kNotJson);
  }
  object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(ReadError::kUnknownType);
  std::string_view type;
  if (!get_string(obj, "type", type)) return std::unexpected(ReadError::kUnknownType);

  ClientMessage m{};
  const auto invalid = std::unexpected(ReadError::kInvalidMembers);
  if (type == "relay") {
    m.kind = ClientMessageKind::kRelay;
    if (!has_exactly<3>(obj, {"type", "targetFingerprint", "message"})) return invalid;
    if (!get_string(obj, "targetFingerprint", m.target_fingerprint)) return invalid;
    object message;
    if (obj.at_key("message").get_object().get(message) != simdjson::SUCCESS) return invalid;
    if (!is_peer_signal(message)) return invalid;
    m.message_json = find_member_text(std::string_view(data, size), "message");
    if (m.message_json.empty()) {
      impl_->minified = simdjson::to_string(message);
      m.message_json = impl_->minified;
    }
    return m;
  }
  if (type == "authenticate") {
    m.kind = ClientMessageKind::kAuthenticate;
    if (!has_exactly<4>(obj, {"type", "publicKey", "displayName", "signature"})) return invalid;
    if (!get_string(obj, "publicKey", m.public_key) ||
        !get_string(obj, "displayName", m.display_name) ||
        !get_string(obj, "signature", m.signature)) {
      return invalid;
    }
    return m;
  }
  if (type == "pairing-create") {
    m.kind = ClientMessageKind::kPairingCreate;
    if (!has_exactly<2>(obj, {"type", "requestId"})) return invalid;
    if (!get_string(obj, "requestId", m.request_id)) return invalid;
  } else if (type == "pairing-join") {
    m.kind = ClientMessageKind::kPairingJoin;
    // The commitment is an addition: an older app joins without one (its
    // code owner then cannot verify the request and rejects it).
    if (obj.size() == 4) {
      if (!has_exactly<4>(obj, {"type", "requestId", "code", "commitment"})) return invalid;
      if (!get_string(obj, "commitment", m.commitment) || !is_pairing_digest_text(m.commitment)) {
        return invalid;
      }
    } else if (!has_exactly<3>(obj, {"type", "requestId", "code"})) {
      return invalid;
    }
    if (!get_string(obj, "requestId", m.request_id) || !get_string(obj, "code", m.code)) {
      return invalid;
    }
    if (!is_pairing_code(m.code)) return invalid;
  } else if (type == "pairing-nonce" || type == "pairing-reveal") {
    m.kind = type == "pairing-nonce" ? ClientMessageKind::kPairingNonce
                                     : ClientMessageKind::kPairingReveal;
    if (!has_exactly<3>(obj, {"type", "requestId", "nonce"})) return invalid;
    if (!get_string(obj, "requestId", m.request_id) || !get_string(obj, "nonce", m.nonce)) {
      return invalid;
    }
    if (!is_pairing_digest_text(m.nonce)) return invalid;
  } else if (type == "pairing-decision") {
    m.kind = ClientMessageKind::kPairingDecision;
    if (!has_exactly<3>(obj, {"type", "requestId", "approved"})) return invalid;
    if (!get_string(obj, "requestId", m.request_id)) return invalid;
    if (obj.at_key("approved").get_bool().get(m.approved) != simdjson::SUCCESS) return invalid;
  } else {
    return std::unexpected(ReadError::kUnknownType);
  }
  // Every pairing answer repeats the request identifier, and the client
  // accepts only lower-case ones: a request we could not answer is refused
  // before anything happens.
  if (!is_request_id(m.request_id, true)) return invalid;
  return m;
}

namespace {

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string that starts at s[i] ('"').
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the value that starts at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

bool has_bidi_control(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == 0xD8 && p[i + 1] == 0x9C) return true;  // U+061C arabic letter mark
    if (p[i] != 0xE2 || i + 2 >= n) continue;
    const unsigned char b1 = p[i + 1], b2 = p[i + 2];
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F)) return true;  // U+200E, U+200F marks
    if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE)
      return true;  // U+202A..U+202E embeddings, overrides
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;  // U+2066..U+2069 isolates
  }
  return false;
}

std::string_view find_member_text(std::string_view s, std::string_view name) {
  std::size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return {};
  i = skip_ws(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = skip_string(s, i);
    const std::string_view raw_key = s.substr(i + 1, key_end - i - 2);
    if (raw_key.find('\\') != std::string_view::npos) return {};
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return {};
    i = skip_ws(s, i + 1);
    const std::size_t value_end = skip_value(s, i);
    if (raw_key == name) return s.substr(i, value_end - i);
    i = skip_ws(s, value_end);
    if (i >= s.size() || s[i] != ',') return {};
    i = skip_ws(s, i + 1);
  }
  return {};
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

namespace {

void append_member(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  append_json_string(out, name);
  out.push_back(':');
  append_json_string(out, value);
}

std::string begin(std::string_view type) {
  std::string out = "{\"type\":";
  append_json_string(out, type);
  return out;
}

void append_peer(std::string& out, const DeviceRecord& peer) {
  out += ",\"peer\":{\"fingerprint\":";
  append_json_string(out, peer.fingerprint);
  append_member(out, "publicKey", peer.public_key);
  append_member(out, "displayName", peer.display_name);
  out.push_back('}');
}

}  // namespace

std::string write_challenge(std::string_view nonce_hex) {
  std::string out = begin("challenge");
  append_member(out, "nonce", nonce_hex);
  return out + "}";
}

std::string write_authenticated(std::string_view fingerprint, std::string_view ice_servers_json) {
  std::string out = begin("authenticated");
  append_member(out, "fingerprint", fingerprint);
  out += ",\"iceServers\":";
  out += ice_servers_json;
  return out + "}";
}

std::string write_error(std::string_view code) {
  std::string out = begin("error");
  append_member(out, "code", code);
  return out + "}";
}

std::string write_pairing_code(std::string_view request_id, std::string_view code,
                               std::int64_t expires_at) {
  std::string out = begin("pairing-code");
  append_member(out, "requestId", request_id);
  append_member(out, "code", code);
  out += ",\"expiresAt\":" + std::to_string(expires_at);
  return out + "}";
}

std::string write_pairing_request(std::string_view request_id, const DeviceRecord& peer,
                                  std::int64_t expires_at, std::string_view commitment) {
  std::string out = begin("pairing-request");
  append_member(out, "requestId", request_id);
  append_peer(out, peer);
  out += ",\"expiresAt\":" + std::to_string(expires_at);
  if (!commitment.empty()) append_member(out, "commitment", commitment);
  return out + "}";
}

std::string write_pairing_nonce(std::string_view request_id, std::string_view nonce,
                                const DeviceRecord& owner) {
  std::string out = begin("pairing-nonce");
  append_member(out, "requestId", request_id);
  append_member(out, "nonce", nonce);
  append_peer(out, owner);
  return out + "}";
}

std::string write_pairing_reveal(std::string_view request_id, std::string_view nonce) {
  std::string out = begin("pairing-reveal");
  append_member(out, "requestId", request_id);
  append_member(out, "nonce", nonce);
  return out + "}";
}

std::string write_pairing_result(std::string_view request_id, std::string_view status,
                                 const DeviceRecord* peer) {
  std::string out = begin("pairing-result");
  append_member(out, "requestId", request_id);
  append_member(out, "status", status);
  if (peer != nullptr) append_peer(out, *peer);
  return out + "}";
}

std::string write_pairing_error(std::string_view request_id, std::string_view code) {
  std::string out = begin("pairing-error");
  append_member(out, "requestId", request_id);
  append_member(out, "code", code);
  return out + "}";
}

namespace {
constexpr std::string_view kRelayHead = R"({"type":"relay","fromFingerprint":")";
constexpr std::string_view kRelayMiddle = R"(","message":)";

std::size_t relay_payload_size(std::string_view from_fingerprint, std::string_view message_json) {
  return kRelayHead.size() + from_fingerprint.size() + kRelayMiddle.size() + message_json.size() +
         1;
}
}  // namespace

std::size_t relay_frame_size(std::string_view from_fingerprint, std::string_view message_json) {
  const std::size_t length = relay_payload_size(from_fingerprint, message_json);
  std::uint8_t header[10];
  return write_frame_header(Opcode::kText, length, header) + length;
}

void append_relay_frame(std::string& out, std::string_view from_fingerprint,
                        std::string_view message_json) {
  static constexpr std::string_view kHead = kRelayHead;
  static constexpr std::string_view kMiddle = kRelayMiddle;
  // Fingerprints are ours (lower-case hex): nothing to escape.
  const std::size_t length = relay_payload_size(from_fingerprint, message_json);
  std::uint8_t header[10];
  const std::size_t n = write_frame_header(Opcode::kText, length, header);
  out.reserve(out.size() + n + length);
  out.append(reinterpret_cast<const char*>(header), n);
  out.append(kHead);
  out.append(from_fingerprint);
  out.append(kMiddle);
  out.append(message_json);
  out.push_back('}');
}

}  // namespace corvane::signal
