// What a logged-in device's messages do: the message rate, pairing
// operations handed to the shared state, and the relay to another device
// wherever its connection lives.
#include "device_identity/identity.h"
#include "server/net/connection.h"

namespace corvane::signal {
namespace {

char lower_hex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Relay targets are compared after trimming and ignoring case. The common
// case (exactly 64 hex digits) is lowered in place without allocating.
bool normalize_target(std::string_view target, std::array<char, 64>& out) {
  if (target.size() != 64) {
    const std::string normalized = normalize_fingerprint(target);
    if (normalized.size() != 64) return false;
    target = normalized;
    for (std::size_t i = 0; i < 64; ++i) {
      if (!is_hex(target[i])) return false;
      out[i] = lower_hex(target[i]);
    }
    return true;
  }
  for (std::size_t i = 0; i < 64; ++i) {
    if (!is_hex(target[i])) return false;
    out[i] = lower_hex(target[i]);
  }
  return true;
}

}  // namespace

void Connection::on_message(std::size_t size) {
  switch (phase_) {
    case Phase::kLogin:
      authenticate(size);
      return;
    case Phase::kOpen:
      break;
    default:
      return;  // nothing is expected while the login is being registered
  }
  const SteadyTime t = now();
  const double rate = options().messages_per_second;
  if (!bucket_.take(rate, rate, t)) {
    refused(metrics::Refusal::kRateLimited);
    // One notice per second: answering every message of a flood would
    // let the flood double itself.
    if (t - last_rate_notice_ >= std::chrono::seconds(1)) {
      last_rate_notice_ = t;
      queue_text(write_error("rate-limited"));
    }
    return;
  }
  auto message = shard_.reader.read(shard_.json_buf.data(), size);
  if (!message) {
    // Answered, and the session goes on: a client that sends something
    // we do not understand learns it without losing its connection.
    const bool unknown = message.error() == ReadError::kUnknownType;
    refused(unknown ? metrics::Refusal::kUnknownMessage : metrics::Refusal::kInvalidMessage);
    queue_text(write_error(unknown ? "unknown-message" : "invalid-message"));
    return;
  }
  switch (message->kind) {
    case ClientMessageKind::kRelay:
      relay(message->target_fingerprint, message->message_json, t);
      return;
    case ClientMessageKind::kAuthenticate:
      refused(metrics::Refusal::kInvalidMessage);
      queue_text(write_error("invalid-message"));  // already logged in
      return;
    case ClientMessageKind::kPairingCreate:
      server().run_state(
          shard_, id_,
          [device = device_, me = ref(), address = address_, id = std::string(message->request_id)](
              SignalState& s, Outbox& out) { s.create_code(device, me, address, id, out); });
      return;
    case ClientMessageKind::kPairingJoin:
      server().run_state(
          shard_, id_,
          [device = device_, me = ref(), address = address_, id = std::string(message->request_id),
           code = std::string(message->code),
           commitment = std::string(message->commitment)](SignalState& s, Outbox& out) {
            s.join(device, me, address, id, code, commitment, out);
          });
      return;
    case ClientMessageKind::kPairingNonce:
      server().run_state(shard_, id_,
                         [device = device_, me = ref(), id = std::string(message->request_id),
                          nonce = std::string(message->nonce)](SignalState& s, Outbox& out) {
                           s.pass_nonce(device, me, id, nonce, out);
                         });
      return;
    case ClientMessageKind::kPairingReveal:
      server().run_state(shard_, id_,
                         [device = device_, me = ref(), id = std::string(message->request_id),
                          nonce = std::string(message->nonce)](SignalState& s, Outbox& out) {
                           s.pass_reveal(device, me, id, nonce, out);
                         });
      return;
    case ClientMessageKind::kPairingDecision:
      server().run_state(shard_, id_,
                         [device = device_, me = ref(), id = std::string(message->request_id),
                          approved = message->approved](SignalState& s, Outbox& out) {
                           s.decide(device, me, id, approved, out);
                         });
      return;
  }
}

void Connection::relay(std::string_view target_text, std::string_view message_json,
                       SteadyTime read_at) {
  std::array<char, 64> target;
  std::optional<ConnRef> to;
  if (normalize_target(target_text, target)) {
    to = state().find(std::string_view(target.data(), target.size()));
  }
  if (!to) {
    refused(metrics::Refusal::kPeerUnavailable);
    queue_text(write_error("peer-unavailable"));
    return;
  }
  shard_.metrics.add(metrics::Counter::kRelayedMessages);
  shard_.metrics.add(metrics::Counter::kRelayedBytes, message_json.size());
  server().relay(shard_, *this, *to, message_json, read_at);
}

}  // namespace corvane::signal
