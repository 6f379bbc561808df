#include "host_requests/host_request_manager.h"

#include <algorithm>

#include "common/utf8.h"
#include "device_identity/trusted_devices.h"

namespace corvane {
namespace {

using Kind = HostRequestErrorKind;
using namespace host_session;

std::unexpected<HostRequestError> fail(Kind kind) {
  return std::unexpected(HostRequestError::of(kind));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A request identifier as relayed by a viewer: surrounding white space and
// letter case do not matter; the result is exactly 32 lower-case hex digits.
std::optional<std::string> normalize_request_id(std::string_view text) {
  std::string out(trim_white_space(text));
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  if (out.size() != 2 * std::tuple_size_v<RequestIdBytes> ||
      !std::all_of(out.begin(), out.end(), is_lower_hex)) {
    return std::nullopt;
  }
  return out;
}

// The peer of any state but Idle.
const VerifiedDevice* peer_of(const HostSessionState& session) {
  return std::visit(
      [](const auto& s) -> const VerifiedDevice* {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Idle>) {
          return nullptr;
        } else {
          return &s.peer;
        }
      },
      session);
}

// The request or session identifier of any state but Idle.
const std::string* identifier_of(const HostSessionState& session) {
  if (auto* s = std::get_if<Pending>(&session)) return &s->request_id;
  if (auto* s = std::get_if<ApprovedAwaitingCapture>(&session)) return &s->request_id;
  if (auto* s = std::get_if<ActiveCapture>(&session)) return &s->session_id;
  return nullptr;
}

IncomingScreenRequest incoming_request_of(const std::string& request_id,
                                          const VerifiedDevice& peer) {
  return {request_id, peer.display_name, peer.fingerprint()};
}

}  // namespace

HostRequestManager::HostRequestManager(Clock& clock, SecureRandom& random,
                                       ReleaseHeldInput release_held_input)
    : clock_(clock), random_(random), release_held_input_(std::move(release_held_input)) {}

void HostRequestManager::release_held_input() {
  if (release_held_input_) release_held_input_();
}

bool HostRequestManager::is_idle(const State& state) {
  return std::holds_alternative<Idle>(state.session);
}

std::expected<void, HostRequestError> HostRequestManager::open_pending_request(
    State& state, std::string request_id, const VerifiedDevice& peer) {
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) {
    return fail(Kind::kInvalidRequestId);
  }
  if (!is_idle(state)) return fail(Kind::kRequestPending);
  state.session = Pending{std::move(request_id), peer};
  return {};
}

std::expected<ActiveCapture*, HostRequestError> HostRequestManager::find_active_session(
    State& state, std::string_view request_id, std::string_view fingerprint) {
  auto* active = std::get_if<ActiveCapture>(&state.session);
  if (active == nullptr) return fail(Kind::kNoApprovedCapture);
  if (active->session_id != request_id) return fail(Kind::kOtherSession);
  if (!fingerprint_matches(active->peer.fingerprint(), fingerprint)) {
    return fail(Kind::kInputNotAuthorized);
  }
  return active;
}

std::expected<ChallengeOffer, HostRequestError> HostRequestManager::begin_authentication(
    DeviceIdentityStore& identity, const VerifiedDevice& viewer, std::string_view request_id) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);

  const auto now = clock_.monotonic_now();
  State& s = **state;
  // An unanswered challenge keeps other viewers out for its lifetime only;
  // after that it is dropped, and the viewer that let it lapse waits.
  if (s.challenge && now - s.challenge->challenge.issued_at > kChallengeLifetime) {
    s.backoff.refused(s.challenge->viewer_fingerprint, now);
    s.challenge.reset();
  }
  const std::string viewer_fingerprint = viewer.fingerprint();
  // A refusal while the viewer waits does not lengthen the wait: a device
  // that asks again too soon is told no, not shut out for longer.
  if (s.backoff.waiting(viewer_fingerprint, now)) return fail(Kind::kBusy);
  if (!is_idle(s) || s.challenge) {
    s.backoff.refused(viewer_fingerprint, now);
    return fail(Kind::kBusy);
  }

  // The identity lock nests inside this one, and only here.
  PublicKey own_key{};
  std::string own_fingerprint;
  auto loaded = identity.with_identity([&](const LoadedIdentity& own) {
    own_key = own.public_key;
    own_fingerprint = own.fingerprint;
  });
  if (!loaded) return std::unexpected(HostRequestError::from(loaded.error()));

  auto normalized = normalize_request_id(request_id);
  if (!normalized) return fail(Kind::kBadRequestIdFormat);
  auto id_bytes = hex_decode(*normalized);
  if (!id_bytes || id_bytes->size() != std::tuple_size_v<RequestIdBytes>) {
    return fail(Kind::kChallengeMaterialUnavailable);
  }

  IssuedChallenge challenge;
  challenge.issued_at = now;
  challenge.host_key_hash = key_hash_of(own_key);
  challenge.viewer_key_hash = key_hash_of(viewer.public_key);
  std::copy(id_bytes->begin(), id_bytes->end(), challenge.request_id.begin());
  random_.fill(challenge.nonce);

  const ViewScreenStatement statement = build_view_screen_statement(
      challenge.host_key_hash, challenge.viewer_key_hash, challenge.request_id, challenge.nonce);
  ChallengeOffer offer{*normalized, own_fingerprint, viewer.fingerprint(), hex_encode(statement)};
  (*state)->challenge = ChallengeSlot{offer.fingerprint, *normalized, viewer, challenge};
  return offer;
}

std::expected<IncomingScreenRequest, HostRequestError> HostRequestManager::authenticate(
    std::string_view fingerprint, std::string_view request_id, std::string_view signature_hex) {
  // Checked before the lock, so a garbled answer leaves the challenge for
  // the real one.
  auto signature_bytes = hex_decode(signature_hex);
  if (!signature_bytes || signature_bytes->size() != std::tuple_size_v<Signature>) {
    return fail(Kind::kBadSignatureFormat);
  }
  Signature signature;
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());

  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);

  // Only the challenged viewer's answer to its own request can use the
  // challenge up; anyone else's would let any device that can reach us
  // spoil every request.
  std::optional<ChallengeSlot>& current = (*state)->challenge;
  if (!current) return fail(Kind::kNoActiveChallenge);
  if (!fingerprint_matches(current->viewer_fingerprint, fingerprint)) {
    return fail(Kind::kChallengeForAnotherDevice);
  }
  if (trim_white_space(request_id) != current->request_id) {
    return fail(Kind::kResponseForAnotherRequest);
  }
  // Out of the slot whatever follows: one attempt per challenge.
  std::optional<ChallengeSlot> slot = std::exchange(current, std::nullopt);

  IssuedChallenge& challenge = slot->challenge;
  if (challenge.used) return fail(Kind::kChallengeUsed);
  challenge.used = true;
  if (clock_.monotonic_now() - challenge.issued_at > kChallengeLifetime) {
    return fail(Kind::kChallengeExpired);
  }
  // The registry checked the key when it was read; it is checked again
  // because the statement is verified against exactly these bytes.
  if (!verify_device(slot->viewer.display_name, slot->viewer.public_key)) {
    return fail(Kind::kInvalidPeerKey);
  }
  const ViewScreenStatement statement = build_view_screen_statement(
      challenge.host_key_hash, challenge.viewer_key_hash, challenge.request_id, challenge.nonce);
  if (!verify_signature(slot->viewer.public_key, statement, signature)) {
    return fail(Kind::kBadSignature);
  }

  if (auto opened = open_pending_request(**state, slot->request_id, slot->viewer); !opened) {
    return std::unexpected(opened.error());
  }
  return incoming_request_of(slot->request_id, slot->viewer);
}

std::expected<std::optional<IncomingScreenRequest>, HostRequestError>
HostRequestManager::pending_request() {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  if (auto* pending = std::get_if<Pending>(&(*state)->session)) {
    return incoming_request_of(pending->request_id, pending->peer);
  }
  return std::nullopt;
}

std::expected<void, HostRequestError> HostRequestManager::respond(std::string_view request_id,
                                                                  bool approve) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  auto* pending = std::get_if<Pending>(&(*state)->session);
  if (pending == nullptr) return fail(Kind::kNoPendingRequest);
  if (pending->request_id != request_id) return fail(Kind::kOtherPendingRequest);
  if (approve) {
    (*state)->backoff.approved(pending->peer.fingerprint());
    (*state)->session =
        ApprovedAwaitingCapture{std::move(pending->request_id), std::move(pending->peer)};
  } else {
    (*state)->backoff.refused(pending->peer.fingerprint(), clock_.monotonic_now());
    (*state)->session = Idle{};
  }
  return {};
}

std::expected<void, HostRequestError> HostRequestManager::start_capture(
    std::string_view request_id, std::string_view fingerprint) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  auto* approved = std::get_if<ApprovedAwaitingCapture>(&(*state)->session);
  if (approved == nullptr) return fail(Kind::kNoApprovedCapture);
  if (approved->request_id != request_id) return fail(Kind::kOtherPendingRequest);
  if (!fingerprint_matches(approved->peer.fingerprint(), fingerprint)) {
    // The interface is about to stream to a device the user did not
    // approve; the approval is void rather than left for a retry.
    (*state)->session = Idle{};
    return fail(Kind::kChallengeForAnotherDevice);
  }
  (*state)->session =
      ActiveCapture{std::move(approved->request_id), std::move(approved->peer), std::nullopt};
  return {};
}

std::expected<void, HostRequestError> HostRequestManager::fail_capture(
    std::string_view request_id) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  auto* approved = std::get_if<ApprovedAwaitingCapture>(&(*state)->session);
  if (approved == nullptr) return fail(Kind::kNoApprovedCapture);
  if (approved->request_id != request_id) return fail(Kind::kOtherPendingRequest);
  (*state)->session = Idle{};
  return {};
}

std::expected<void, HostRequestError> HostRequestManager::revoke_capture(
    std::string_view request_id) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  auto* active = std::get_if<ActiveCapture>(&(*state)->session);
  if (active == nullptr) return fail(Kind::kNoApprovedCapture);
  if (active->session_id != request_id) return fail(Kind::kOtherSession);
  (*state)->session = Idle{};
  release_held_input();
  return {};
}

std::expected<void, HostRequestError> HostRequestManager::authorize_answer(
    std::string_view request_id, std::string_view fingerprint) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  // The answer is what starts the media flowing: it may only go to the
  // device whose session the user approved.
  if (!find_active_session(**state, request_id, fingerprint)) {
    return fail(Kind::kAnswerNotAuthorized);
  }
  return {};
}

std::expected<void, HostRequestError> HostRequestManager::with_active_session(
    std::string_view request_id, std::string_view fingerprint, const SessionUse& use) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  auto active = find_active_session(**state, request_id, fingerprint);
  if (!active) return std::unexpected(active.error());
  return use(**active);
}

std::expected<void, HostRequestError> HostRequestManager::with_current_grant(const GrantUse& use) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  const auto* active = std::get_if<ActiveCapture>(&(*state)->session);
  use(active != nullptr ? active->grant : std::nullopt);
  return {};
}

std::expected<std::optional<std::string>, HostRequestError> HostRequestManager::forget_device(
    std::string_view fingerprint) {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);

  std::optional<std::string> dropped;
  auto& challenge = (*state)->challenge;
  if (challenge && fingerprint_matches(challenge->viewer_fingerprint, fingerprint)) {
    dropped = std::move(challenge->request_id);
    challenge.reset();
  }
  HostSessionState& session = (*state)->session;
  if (const VerifiedDevice* peer = peer_of(session);
      peer != nullptr && fingerprint_matches(peer->fingerprint(), fingerprint)) {
    // The viewer knows the request by this identifier, not the challenge's.
    dropped = *identifier_of(session);
    session = Idle{};
  }
  if (dropped) release_held_input();
  return dropped;
}

std::expected<std::optional<std::string>, HostRequestError> HostRequestManager::current_peer() {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  const State& s = **state;
  std::optional<std::string> peer = std::visit(
      [](const auto& session) -> std::optional<std::string> {
        if constexpr (requires { session.peer; }) {
          return session.peer.fingerprint();
        } else {
          return std::nullopt;
        }
      },
      s.session);
  if (!peer && s.challenge && !s.challenge->challenge.used &&
      clock_.monotonic_now() - s.challenge->challenge.issued_at <= kChallengeLifetime) {
    peer = s.challenge->viewer_fingerprint;
  }
  return peer;
}

std::expected<HostSessionState, HostRequestError> HostRequestManager::session_state() {
  auto state = state_.lock();
  if (!state) return fail(Kind::kStateUnavailable);
  return (*state)->session;
}

}  // namespace corvane
