#include "protocol/protocol.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <array>
#include <limits>

#include "common/json_depth.h"
#include "device_identity/identity.h"
#include "protocol/pairing_verification.h"
#include "protocol/wire_json.h"

namespace corvane {
namespace {

constexpr std::size_t kRequestIdDigits = 32;

// ICE server limits: a list the interface can hand to WebRTC as it is.
constexpr std::size_t kMaxIceServers = 8;
constexpr std::size_t kMaxUrlsPerServer = 8;
constexpr std::size_t kMaxIceUrlBytes = 512;
constexpr std::size_t kMaxTurnUsernameBytes = 256;
constexpr std::size_t kMaxTurnCredentialBytes = 1024;
constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxHostLabelBytes = 63;

constexpr std::int64_t kPairingCodeLifetimeSeconds = kMaxPairingCodeLifetime.count();
constexpr std::int64_t kPairingRequestLifetimeSeconds = kMaxPairingRequestLifetime.count();

constexpr const char* kInvalidPairingCode = "Invalid pairing code response from signaling service.";
constexpr const char* kInvalidPairingRequest =
    "Invalid pairing identity received from signaling service.";
constexpr const char* kInvalidPairingResult =
    "Invalid pairing result received from signaling service.";
constexpr const char* kInvalidPairingError = "Invalid pairing error from signaling service.";
constexpr const char* kInvalidPairingNonce =
    "Invalid pairing nonce received from signaling service.";
constexpr const char* kInvalidPairingReveal =
    "Invalid pairing reveal received from signaling service.";

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_hex_digit(char c, bool lowercase_only) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (!lowercase_only && c >= 'A' && c <= 'F');
}

bool is_hex_text(std::string_view text) {
  for (char c : text) {
    if (!is_hex_digit(c, false)) return false;
  }
  return true;
}

// Characters below U+0020 (except those `allowed`), U+007F and U+0080 to
// U+009F. The text is UTF-8, so U+0080..U+009F are the pairs C2 80..C2 9F.
bool has_control_character(std::string_view text, bool allow_tab_cr_lf) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (; p < end; ++p) {
    const unsigned char b = *p;
    if (b >= 0x20 && b < 0x7F) continue;
    if (b < 0x20) {
      if (allow_tab_cr_lf && (b == '\t' || b == '\n' || b == '\r')) continue;
      return true;
    }
    if (b == 0x7F) return true;
    if (b == 0xC2 && p + 1 < end && p[1] >= 0x80 && p[1] <= 0x9F) return true;
  }
  return false;
}

constexpr std::string_view kPairingVerificationType = "pairing-verification";
constexpr std::string_view kPairingVerificationFailedType = "pairing-verification-failed";

constexpr std::array<std::pair<PeerSignalType, std::string_view>, 8> kSignalNames{{
    {PeerSignalType::kAccessRequest, "access-request"},
    {PeerSignalType::kChallenge, "challenge"},
    {PeerSignalType::kAuthentication, "authentication"},
    {PeerSignalType::kDecision, "decision"},
    {PeerSignalType::kOffer, "offer"},
    {PeerSignalType::kAnswer, "answer"},
    {PeerSignalType::kIceCandidate, "ice-candidate"},
    {PeerSignalType::kSessionStop, "session-stop"},
}};

// The one member a variant carries besides "type" and "requestId".
std::string_view payload_member(PeerSignalType type) {
  switch (type) {
    case PeerSignalType::kChallenge:
      return "challenge";
    case PeerSignalType::kAuthentication:
      return "signature";
    case PeerSignalType::kDecision:
      return "approved";
    case PeerSignalType::kOffer:
    case PeerSignalType::kAnswer:
      return "sdp";
    case PeerSignalType::kIceCandidate:
      return "candidate";
    case PeerSignalType::kAccessRequest:
    case PeerSignalType::kSessionStop:
      return {};
  }
  return {};
}

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// ---- ICE URL rule -------------------------------------------------------

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameBytes) return false;
  if (host.front() == '.' || host.back() == '.') return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxHostLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

bool is_port(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

bool is_ipv6_address(std::string_view text) {
  return boost::urls::grammar::parse(text, boost::urls::ipv6_address_rule).has_value();
}

// ---- simdjson helpers ---------------------------------------------------

using simdjson::dom::element;
using simdjson::dom::object;

std::optional<std::string_view> string_member(object obj, std::string_view key) {
  std::string_view out;
  if (obj.at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

bool is_lowercase_request_id(std::optional<std::string_view> text) {
  return text && is_request_id(*text, true);
}

// A time stamp: an unsigned integer (never a fraction or negative).
std::optional<std::uint64_t> time_stamp(element value) {
  if (!value.is_int64() && !value.is_uint64()) return std::nullopt;
  std::uint64_t out = 0;
  if (value.get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

// now < stamp <= now + lifetime
bool within(std::uint64_t stamp, std::int64_t now, std::int64_t lifetime) {
  if (stamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  const auto at = static_cast<std::int64_t>(stamp);
  return at > now && at - now <= lifetime;
}

// Members of `obj` are exactly `required` plus any of `optional`.
bool has_exactly(object obj, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {}) {
  std::size_t found = 0;
  for (auto [key, value] : obj) {
    bool known = false;
    for (auto name : required) {
      if (key == name) {
        known = true;
        ++found;
      }
    }
    for (auto name : optional) known = known || key == name;
    if (!known) return false;
  }
  return found == required.size();
}

// A PairingPeer's form: exactly the three text members.
std::optional<PairingPeer> read_peer(element value) {
  object obj;
  if (value.get(obj) != simdjson::SUCCESS || wire::has_repeated_member(obj)) return std::nullopt;
  if (!has_exactly(obj, {"fingerprint", "publicKey", "displayName"})) return std::nullopt;
  auto fingerprint = string_member(obj, "fingerprint");
  auto public_key = string_member(obj, "publicKey");
  auto display_name = string_member(obj, "displayName");
  if (!fingerprint || !public_key || !display_name) return std::nullopt;
  return PairingPeer{std::string(*fingerprint), std::string(*public_key),
                     std::string(*display_name)};
}

bool is_acceptable_peer(const PairingPeer& peer) {
  return verify_peer(peer.display_name, peer.public_key, peer.fingerprint).has_value();
}

std::optional<std::optional<std::string>> optional_text(object obj, std::string_view key) {
  element value;
  if (obj.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) {
    return std::optional<std::string>();
  }
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::optional<std::string>(std::string(text));
}

std::optional<SignalingIceServer> read_ice_server(element value) {
  object obj;
  if (value.get(obj) != simdjson::SUCCESS || wire::has_repeated_member(obj)) return std::nullopt;
  if (!has_exactly(obj, {"urls"}, {"username", "credential", "expiresAt"})) return std::nullopt;
  SignalingIceServer server;
  simdjson::dom::array urls;
  if (obj["urls"].get(urls) != simdjson::SUCCESS) return std::nullopt;
  for (element url : urls) {
    std::string_view text;
    if (url.get(text) != simdjson::SUCCESS) return std::nullopt;
    server.urls.emplace_back(text);
  }
  auto username = optional_text(obj, "username");
  auto credential = optional_text(obj, "credential");
  if (!username || !credential) return std::nullopt;
  server.username = std::move(*username);
  server.credential = std::move(*credential);
  element expires;
  if (obj.at_key("expiresAt").get(expires) == simdjson::SUCCESS && !expires.is_null()) {
    auto stamp = time_stamp(expires);
    if (!stamp) return std::nullopt;
    server.expires_at = *stamp;
  }
  return server;
}

}  // namespace

// ---- Request identifiers --------------------------------------------------

std::string new_request_id(SecureRandom& random) {
  std::array<unsigned char, kRequestIdDigits / 2> bytes{};
  random.fill(bytes);
  return hex_encode(bytes);
}

bool is_request_id(std::string_view text, bool lowercase_only) {
  if (text.size() != kRequestIdDigits) return false;
  for (char c : text) {
    if (!is_hex_digit(c, lowercase_only)) return false;
  }
  return true;
}

bool is_pairing_code(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---- Writers ----------------------------------------------------------------

std::string write_authenticate(std::string_view public_key, std::string_view display_name,
                               std::string_view signature) {
  Json message;
  message["type"] = "authenticate";
  message["publicKey"] = public_key;
  message["displayName"] = display_name;
  message["signature"] = signature;
  return dump(message);
}

std::string write_relay(std::string_view target_fingerprint, const PeerSignal& signal) {
  Json message;
  message["type"] = "relay";
  message["targetFingerprint"] = target_fingerprint;
  message["message"] = peer_signal_json(signal);
  return dump(message);
}

std::string write_pairing_create(std::string_view request_id) {
  Json message;
  message["type"] = "pairing-create";
  message["requestId"] = request_id;
  return dump(message);
}

std::string write_pairing_join(std::string_view request_id, std::string_view code,
                               std::string_view commitment) {
  Json message;
  message["type"] = "pairing-join";
  message["requestId"] = request_id;
  message["code"] = code;
  message["commitment"] = commitment;
  return dump(message);
}

std::string write_pairing_decision(std::string_view request_id, bool approved) {
  Json message;
  message["type"] = "pairing-decision";
  message["requestId"] = request_id;
  message["approved"] = approved;
  return dump(message);
}

std::string write_pairing_nonce(std::string_view request_id, std::string_view nonce) {
  Json message;
  message["type"] = "pairing-nonce";
  message["requestId"] = request_id;
  message["nonce"] = nonce;
  return dump(message);
}

std::string write_pairing_reveal(std::string_view request_id, std::string_view nonce) {
  Json message;
  message["type"] = "pairing-reveal";
  message["requestId"] = request_id;
  message["nonce"] = nonce;
  return dump(message);
}

bool is_core_message_type(std::string_view type) {
  return type == kUnverifiedDescriptionType || type == kPairingVerificationType ||
         type == kPairingVerificationFailedType;
}

std::string write_pairing_verification(std::string_view request_id,
                                       std::string_view verification_code) {
  Json message;
  message["type"] = kPairingVerificationType;
  message["requestId"] = request_id;
  message["verificationCode"] = verification_code;
  return dump(message);
}

std::string write_pairing_verification_failed(std::string_view request_id,
                                              std::string_view message_text) {
  Json message;
  message["type"] = kPairingVerificationFailedType;
  message["requestId"] = request_id;
  message["message"] = message_text;
  return dump(message);
}

// ---- Peer signals -------------------------------------------------------------

std::string_view peer_signal_type_name(PeerSignalType type) {
  for (const auto& [t, name] : kSignalNames) {
    if (t == type) return name;
  }
  return {};
}

Json peer_signal_json(const PeerSignal& signal) {
  Json out;
  out["type"] = peer_signal_type_name(signal.type);
  out["requestId"] = signal.request_id;
  const std::string_view member = payload_member(signal.type);
  if (signal.type == PeerSignalType::kDecision) {
    out[std::string(member)] = signal.approved;
  } else if (!member.empty()) {
    out[std::string(member)] = signal.text;
  }
  if (carries_sdp_signature(signal.type) && !signal.sdp_signature.empty()) {
    out[std::string(kSdpSignatureMember)] = signal.sdp_signature;
  }
  return out;
}

std::expected<PeerSignal, std::string> read_peer_signal(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a signal object"));
  auto type_it = value.find("type");
  if (type_it == value.end()) return std::unexpected("missing field " + backquoted("type"));
  if (!type_it->is_string()) return std::unexpected(backquoted("type") + " must be a string");
  const auto& type_name = type_it->get_ref<const std::string&>();
  const std::optional<PeerSignalType> type = peer_signal_type_of(type_name);
  if (!type) return std::unexpected("unknown signal type " + backquoted(type_name));

  const std::string_view payload = payload_member(*type);
  for (const auto& [key, member] : value.items()) {
    if (key != "type" && key != "requestId" && (payload.empty() || key != payload)) {
      return std::unexpected("unknown field " + backquoted(key) + " for " + backquoted(type_name));
    }
  }

  PeerSignal signal{*type, {}, {}, false};
  auto id_it = value.find("requestId");
  if (id_it == value.end()) return std::unexpected("missing field " + backquoted("requestId"));
  if (!id_it->is_string()) return std::unexpected(backquoted("requestId") + " must be a string");
  signal.request_id = id_it->get<std::string>();

  if (!payload.empty()) {
    auto it = value.find(payload);
    if (it == value.end()) return std::unexpected("missing field " + backquoted(payload));
    if (*type == PeerSignalType::kDecision) {
      if (!it->is_boolean()) return std::unexpected(backquoted(payload) + " must be a boolean");
      signal.approved = it->get<bool>();
    } else {
      if (!it->is_string()) return std::unexpected(backquoted(payload) + " must be a string");
      signal.text = it->get<std::string>();
    }
  }
  return signal;
}

std::optional<PeerSignalType> peer_signal_type_of(std::string_view name) {
  for (const auto& [t, n] : kSignalNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string_view peer_signal_payload_member(PeerSignalType type) { return payload_member(type); }

bool carries_sdp_signature(PeerSignalType type) {
  return type == PeerSignalType::kOffer || type == PeerSignalType::kAnswer;
}

bool is_sdp_signature(std::string_view text) {
  if (text.size() != kSdpSignatureHexDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const char* peer_signal_refusal(PeerSignalType type, std::string_view request_id,
                                std::string_view text) {
  if (!is_request_id(request_id, false)) return "invalid request identifier";
  switch (type) {
    case PeerSignalType::kChallenge:
    case PeerSignalType::kAuthentication:
      if (text.size() < 2 || text.size() > kMaxAuthenticationHexDigits || text.size() % 2 != 0 ||
          !is_hex_text(text)) {
        return "invalid authentication payload";
      }
      break;
    case PeerSignalType::kOffer:
    case PeerSignalType::kAnswer:
      if (text.empty() || text.size() > kMaxSdpBytes || has_control_character(text, true)) {
        return "invalid WebRTC description";
      }
      break;
    case PeerSignalType::kIceCandidate:
      if (text.empty() || text.size() > kMaxCandidateBytes || has_control_character(text, false)) {
        return "invalid ICE candidate";
      }
      break;
    case PeerSignalType::kAccessRequest:
    case PeerSignalType::kDecision:
    case PeerSignalType::kSessionStop:
      break;
  }
  return nullptr;
}

std::expected<void, SignalingError> check_outgoing_signal(const PeerSignal& signal) {
  if (const char* refusal = peer_signal_refusal(signal.type, signal.request_id, signal.text)) {
    return std::unexpected(SignalingError::failed(refusal));
  }
  if (!signal.sdp_signature.empty() &&
      (!carries_sdp_signature(signal.type) || !is_sdp_signature(signal.sdp_signature))) {
    return std::unexpected(SignalingError::failed("invalid WebRTC description"));
  }
  return {};
}

// ---- Authentication messages ------------------------------------------------

std::optional<ServerMessage> read_server_message(std::string_view text) {
  if (!json_nesting_within(text)) return std::nullopt;
  simdjson::dom::parser parser;
  element value;
  if (parser.parse(text.data(), text.size(), true).get(value) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return wire::read_server_message(value);
}

bool is_valid_ice_url(std::string_view url) {
  if (url.size() > kMaxIceUrlBytes) return false;
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '#') return false;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  const bool turn = scheme == "turn" || scheme == "turns";
  if (!turn && scheme != "stun" && scheme != "stuns") return false;

  std::string_view authority = url.substr(colon + 1);
  if (const std::size_t q = authority.find('?'); q != std::string_view::npos) {
    const std::string_view query = authority.substr(q + 1);
    if (!turn || (query != "transport=udp" && query != "transport=tcp")) return false;
    authority = authority.substr(0, q);
  }

  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_ipv6_address(authority.substr(1, close - 1))) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t first = authority.find(':');
    std::string_view host = authority;
    if (first != std::string_view::npos) {
      if (authority.find(':', first + 1) != std::string_view::npos) return false;
      host = authority.substr(0, first);
      port = authority.substr(first + 1);
    }
    if (!is_host_name(host)) return false;
  }
  if (port && !is_port(*port)) return false;
  return !turn || port.has_value();
}

std::expected<void, SignalingError> check_ice_servers(
    const std::vector<SignalingIceServer>& servers) {
  const auto refuse = std::unexpected(SignalingError::of(SignalingErrorKind::kInvalidIceServers));
  if (servers.size() > kMaxIceServers) return refuse;
  for (const auto& server : servers) {
    if (server.urls.empty() || server.urls.size() > kMaxUrlsPerServer) return refuse;
    bool turn = false;
    for (const auto& url : server.urls) {
      if (!is_valid_ice_url(url)) return refuse;
      turn = turn || url.starts_with("turn:") || url.starts_with("turns:");
    }
    if (turn) {
      const auto& user = server.username;
      const auto& secret = server.credential;
      if (!user || user->empty() || user->size() > kMaxTurnUsernameBytes ||
          has_control_character(*user, false)) {
        return refuse;
      }
      if (!secret || secret->empty() || secret->size() > kMaxTurnCredentialBytes ||
          has_control_character(*secret, false)) {
        return refuse;
      }
      if (!server.expires_at) return refuse;
    } else if (server.username || server.credential || server.expires_at) {
      return refuse;
    }
  }
  return {};
}

Json connection_info_json(const SignalingConnectionInfo& info) {
  Json servers = Json::array();
  for (const auto& server : info.ice_servers) {
    Json entry;
    entry["urls"] = server.urls;
    entry["username"] = server.username ? Json(*server.username) : Json(nullptr);
    entry["credential"] = server.credential ? Json(*server.credential) : Json(nullptr);
    entry["expiresAt"] = server.expires_at ? Json(*server.expires_at) : Json(nullptr);
    servers.push_back(std::move(entry));
  }
  Json out;
  out["endpoint"] = info.endpoint;
  out["fingerprint"] = info.fingerprint;
  out["iceServers"] = std::move(servers);
  return out;
}

// ---- Pairing frames -----------------------------------------------------------

std::optional<PairingFrameKind> pairing_frame_kind(std::string_view type) {
  if (type == "pairing-code") return PairingFrameKind::kCode;
  if (type == "pairing-request") return PairingFrameKind::kRequest;
  if (type == "pairing-result") return PairingFrameKind::kResult;
  if (type == "pairing-error") return PairingFrameKind::kError;
  if (type == "pairing-nonce") return PairingFrameKind::kNonce;
  if (type == "pairing-reveal") return PairingFrameKind::kReveal;
  return std::nullopt;
}

std::expected<PairingFrame, std::string> read_pairing_frame(std::string_view text,
                                                            std::int64_t now) {
  if (!json_nesting_within(text)) return std::unexpected(std::string(wire::kMalformedFrame));
  simdjson::dom::parser parser;
  object frame;
  if (parser.parse(text.data(), text.size(), true).get(frame) != simdjson::SUCCESS ||
      wire::has_repeated_member(frame)) {
    return std::unexpected(std::string(wire::kMalformedFrame));
  }
  auto type = string_member(frame, "type");
  auto kind = type ? pairing_frame_kind(*type) : std::nullopt;
  if (!kind) return std::unexpected(std::string(wire::kMalformedFrame));
  return wire::check_pairing_frame(*kind, frame, now);
}

std::optional<std::string> relay_sender(std::string_view message_json) {
  if (!json_nesting_within(message_json)) return std::nullopt;
  simdjson::dom::parser parser;
  object message;
  if (parser.parse(message_json.data(), message_json.size(), true).get(message) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  // The core's note of a description it could not verify names its sender
  // the same way, and is as much the sender's doing.
  const auto type = string_member(message, "type");
  if (type != "relay" && type != kUnverifiedDescriptionType) return std::nullopt;
  auto from = string_member(message, "fromFingerprint");
  if (!from) return std::nullopt;
  return std::string(*from);
}

namespace wire {

bool has_repeated_member(simdjson::dom::object object) {
  const std::size_t count = object.size();
  if (count < 2) return false;
  // Frames have a handful of members; a quadratic scan beats sorting there.
  constexpr std::size_t kSmall = 16;
  if (count <= kSmall) {
    std::array<std::string_view, kSmall> seen;
    std::size_t n = 0;
    for (auto [key, value] : object) {
      for (std::size_t i = 0; i < n; ++i) {
        if (seen[i] == key) return true;
      }
      seen[n++] = key;
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (auto [key, value] : object) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::optional<ServerMessage> read_server_message(simdjson::dom::element value) {
  object message;
  if (value.get(message) != simdjson::SUCCESS || has_repeated_member(message)) {
    return std::nullopt;
  }
  auto type = string_member(message, "type");
  if (!type) return std::nullopt;
  if (*type == "challenge") {
    auto nonce = string_member(message, "nonce");
    if (!nonce) return std::nullopt;
    return ChallengeMessage{std::string(*nonce)};
  }
  if (*type == "authenticated") {
    auto fingerprint = string_member(message, "fingerprint");
    if (!fingerprint) return std::nullopt;
    AuthenticatedMessage out{std::string(*fingerprint), {}};
    element servers;
    if (message.at_key("iceServers").get(servers) == simdjson::SUCCESS) {
      simdjson::dom::array list;
      if (servers.get(list) != simdjson::SUCCESS) return std::nullopt;
      for (element entry : list) {
        auto server = read_ice_server(entry);
        if (!server) return std::nullopt;
        out.ice_servers.push_back(std::move(*server));
      }
    }
    return out;
  }
  if (*type == "error") {
    auto code = string_member(message, "code");
    if (!code) return std::nullopt;
    return ServiceErrorMessage{std::string(*code)};
  }
  return std::nullopt;
}

std::expected<PairingFrame, std::string> check_pairing_frame(PairingFrameKind kind,
                                                             simdjson::dom::object frame,
                                                             std::int64_t now) {
  PairingFrame out{kind, {}, {}, 0, {}, std::nullopt, {}, {}};
  auto request_id = string_member(frame, "requestId");
  element value;
  switch (kind) {
    case PairingFrameKind::kCode: {
      const auto refuse = std::unexpected(std::string(kInvalidPairingCode));
      auto code = string_member(frame, "code");
      if (!is_lowercase_request_id(request_id) || !code || !is_pairing_code(*code)) return refuse;
      if (frame.at_key("expiresAt").get(value) != simdjson::SUCCESS) return refuse;
      auto stamp = time_stamp(value);
      if (!stamp || !within(*stamp, now, kPairingCodeLifetimeSeconds)) return refuse;
      out.code = std::string(*code);
      out.expires_at = *stamp;
      break;
    }
    case PairingFrameKind::kRequest: {
      const auto refuse = std::unexpected(std::string(kInvalidPairingRequest));
      // The joiner's commitment is checked for its form only; whether the
      // request can be verified is the pairing state's judgement.
      if (!has_exactly(frame, {"type", "requestId", "peer", "expiresAt"}, {"commitment"})) {
        return refuse;
      }
      if (!is_lowercase_request_id(request_id)) return refuse;
      if (frame.at_key("commitment").get(value) == simdjson::SUCCESS) {
        std::string_view commitment;
        if (value.get(commitment) != simdjson::SUCCESS || !is_pairing_digest_text(commitment)) {
          return refuse;
        }
        out.commitment = std::string(commitment);
      }
      if (frame.at_key("expiresAt").get(value) != simdjson::SUCCESS) return refuse;
      auto stamp = time_stamp(value);
      if (!stamp || !within(*stamp, now, kPairingRequestLifetimeSeconds)) return refuse;
      if (frame.at_key("peer").get(value) != simdjson::SUCCESS) return refuse;
      auto peer = read_peer(value);
      if (!peer || !is_acceptable_peer(*peer)) return refuse;
      out.expires_at = *stamp;
      out.peer = std::move(*peer);
      break;
    }
    case PairingFrameKind::kResult: {
      const auto refuse = std::unexpected(std::string(kInvalidPairingResult));
      if (!has_exactly(frame, {"type", "requestId", "status"}, {"peer"})) return refuse;
      auto status = string_member(frame, "status");
      if (!is_lowercase_request_id(request_id) || !status) return refuse;
      if (*status != "approved" && *status != "rejected" && *status != "expired") return refuse;
      if (frame.at_key("peer").get(value) == simdjson::SUCCESS && !value.is_null()) {
        auto peer = read_peer(value);
        if (!peer) return refuse;
        out.peer = std::move(*peer);
      }
      out.status = std::string(*status);
      break;
    }
    case PairingFrameKind::kError:
      if (!is_lowercase_request_id(request_id)) {
        return std::unexpected(std::string(kInvalidPairingError));
      }
      break;
    case PairingFrameKind::kNonce: {
      const auto refuse = std::unexpected(std::string(kInvalidPairingNonce));
      if (!has_exactly(frame, {"type", "requestId", "nonce", "peer"})) return refuse;
      auto nonce = string_member(frame, "nonce");
      if (!is_lowercase_request_id(request_id) || !nonce || !is_pairing_digest_text(*nonce)) {
        return refuse;
      }
      if (frame.at_key("peer").get(value) != simdjson::SUCCESS) return refuse;
      auto peer = read_peer(value);
      if (!peer || !is_acceptable_peer(*peer)) return refuse;
      out.nonce = std::string(*nonce);
      out.peer = std::move(*peer);
      break;
    }
    case PairingFrameKind::kReveal: {
      const auto refuse = std::unexpected(std::string(kInvalidPairingReveal));
      if (!has_exactly(frame, {"type", "requestId", "nonce"})) return refuse;
      auto nonce = string_member(frame, "nonce");
      if (!is_lowercase_request_id(request_id) || !nonce || !is_pairing_digest_text(*nonce)) {
        return refuse;
      }
      out.nonce = std::string(*nonce);
      break;
    }
  }
  out.request_id = std::string(*request_id);
  return out;
}

}  // namespace wire
}  // namespace corvane
