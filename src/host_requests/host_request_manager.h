// HostRequestManager: the host's side of screen requests — the one
// authentication challenge, the pending request, the approved capture
// session and its remote-input grant — behind one lock.
//
// A host serves one viewer at a time. A request becomes visible to the user
// only after the viewer has signed a one-time challenge naming both
// devices, and a session exists only after the user approved it and the
// interface reported the capture. Every step checks the request (or
// session) identifier and the peer, so signals of an older or foreign
// request cannot move the state.
//
// Lock order: this lock may be held while the device identity lock is
// taken (issuing a challenge reads the host's own key), never the other way
// round. Nothing here waits on the network or emits events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/guarded.h"
#include "device_identity/device_identity_store.h"
#include "device_identity/identity.h"
#include "host_requests/host_request_error.h"
#include "host_requests/request_backoff.h"
#include "host_requests/view_screen_statement.h"
#include "platform/clock.h"
#include "platform/displays_input.h"
#include "platform/secure_random.h"

namespace corvane {

// Long enough for a viewer to sign across the relay, short enough that an
// unanswered challenge does not hold off the next viewer for long.
inline constexpr std::chrono::seconds kChallengeLifetime{30};
// Request and session identifiers are 1..128 bytes.
inline constexpr std::size_t kMaxRequestIdBytes = 128;

// The monitor remote control is bound to, in virtual-desktop coordinates.
using RemoteInputGrant = DisplayRect;

// The host's side of one issued challenge: everything needed to rebuild
// the statement the viewer must have signed.
struct IssuedChallenge {
  std::chrono::steady_clock::time_point issued_at;
  KeyHash host_key_hash{};
  KeyHash viewer_key_hash{};
  RequestIdBytes request_id{};
  ChallengeNonce nonce{};
  bool used = false;
};

// What begin_screen_request_authentication answers; the interface relays
// `signed_message` to the viewer as the "challenge" signal.
struct ChallengeOffer {
  std::string request_id;        // normalised: 32 lower-case hex digits
  std::string host_fingerprint;  // this device
  std::string fingerprint;       // the viewer, from the registry's key
  std::string signed_message;    // the statement, 318 lower-case hex digits
  std::int64_t expires_in_seconds = kChallengeLifetime.count();
};

// An authenticated request as the interface sees it (permission is always
// "view-screen").
struct IncomingScreenRequest {
  std::string request_id;
  std::string display_name;
  std::string fingerprint;
  bool operator==(const IncomingScreenRequest&) const = default;
};

namespace host_session {
struct Idle {};
struct Pending {
  std::string request_id;
  VerifiedDevice peer;
};
struct ApprovedAwaitingCapture {
  std::string request_id;
  VerifiedDevice peer;
};
struct ActiveCapture {
  std::string session_id;  // the request identifier
  VerifiedDevice peer;
  std::optional<RemoteInputGrant> grant;  // remote control, once granted
  // Control was granted, but the screen shared now is no single monitor
  // (a window, or a size several monitors share): no input until the host
  // shares one again, when the grant moves to it. Never set with `grant`.
  bool grant_suspended = false;
};
}  // namespace host_session

using HostSessionState =
    std::variant<host_session::Idle, host_session::Pending, host_session::ApprovedAwaitingCapture,
                 host_session::ActiveCapture>;

class HostRequestManager {
 public:
  // Lets go of every key and mouse button remote input still holds down.
  // Called with this manager's lock held whenever a session ends, so that
  // nothing stays pressed on the host's desktop after the viewer is gone.
  using ReleaseHeldInput = std::function<void()>;

  // `clock` times the challenges, `random` draws their nonces. Both must
  // outlive the manager.
  HostRequestManager(Clock& clock, SecureRandom& random, ReleaseHeldInput release_held_input = {});
  HostRequestManager(const HostRequestManager&) = delete;
  HostRequestManager& operator=(const HostRequestManager&) = delete;

  // --- Authentication of a view request (host side) ---

  // Issues a one-time challenge to `viewer` (as the registry verified it)
  // for `request_id` (trimmed, letters folded to lower case, then exactly 32
  // hex digits). Refused as busy while a request or session exists, while
  // the previous challenge is at most kChallengeLifetime old, or while the
  // viewer waits out its RequestBackoff; a busy refusal, a rejection and a
  // challenge left to lapse make that viewer wait. Reads this device's
  // identity under the manager's lock.
  std::expected<ChallengeOffer, HostRequestError> begin_authentication(
      DeviceIdentityStore& identity, const VerifiedDevice& viewer, std::string_view request_id);

  // Checks the viewer's answer to the current challenge and, when it
  // verifies, makes the request pending. Only the challenged viewer, for
  // the challenged request, can use the challenge up: an answer from
  // anyone else, or for another request, is refused and leaves it in
  // place. The viewer's own attempt with a well-formed signature consumes
  // it, whether it passes or not, so a challenge can be tried once only.
  std::expected<IncomingScreenRequest, HostRequestError> authenticate(
      std::string_view fingerprint, std::string_view request_id, std::string_view signature_hex);

  // --- The host user's decision and the capture ---

  // The pending request, or nothing in any other state.
  std::expected<std::optional<IncomingScreenRequest>, HostRequestError> pending_request();
  // Approves (to ApprovedAwaitingCapture) or rejects (to Idle) the pending
  // request named exactly by `request_id`.
  std::expected<void, HostRequestError> respond(std::string_view request_id, bool approve);
  // The interface started capturing for the approved request: the session
  // becomes active. A `fingerprint` that is not the approved peer ends the
  // approval instead: the interface is about to stream to someone else.
  std::expected<void, HostRequestError> start_capture(std::string_view request_id,
                                                      std::string_view fingerprint);
  // The capture could not be started after approval: back to Idle.
  std::expected<void, HostRequestError> fail_capture(std::string_view request_id);
  // The host ends the session: back to Idle, held input released.
  std::expected<void, HostRequestError> revoke_capture(std::string_view request_id);

  // --- Checks other modules ask for (composed in the command layer) ---

  // Whether an "answer" for `request_id` may be relayed to `fingerprint`:
  // only for the active capture session and to its peer.
  std::expected<void, HostRequestError> authorize_answer(std::string_view request_id,
                                                         std::string_view fingerprint);

  // Runs `use` on the active capture session named by `request_id` and
  // `fingerprint`, with the lock held (remote-input grant, revoke and
  // injection run here so that injected events keep the commands' order).
  using SessionUse =
      std::function<std::expected<void, HostRequestError>(host_session::ActiveCapture&)>;
  std::expected<void, HostRequestError> with_active_session(std::string_view request_id,
                                                            std::string_view fingerprint,
                                                            const SessionUse& use);

  // Runs `use` with the lock held, on the remote-input grant of the active
  // session (nullopt when no session holds one). For work on held input
  // that no command names a session for: the keyboard focus leaving the
  // granted monitor, the process ending.
  using GrantUse = std::function<void(const std::optional<RemoteInputGrant>&)>;
  std::expected<void, HostRequestError> with_current_grant(const GrantUse& use);

  // The host side of revoking `fingerprint`'s trust: drops a challenge
  // issued to it and any request or session with it, releasing held input
  // if anything was dropped. Answers the identifier of what was dropped
  // (the request or session in preference to the challenge), so the caller
  // can tell the device that its session stopped.
  std::expected<std::optional<std::string>, HostRequestError> forget_device(
      std::string_view fingerprint);

  // The fingerprint of the device this host is dealing with: the peer of
  // the request or session, or else the viewer of a challenge that can
  // still be answered. Nothing when idle. Front doors use it to tell the
  // current viewer's messages from strangers' when they must drop some.
  std::expected<std::optional<std::string>, HostRequestError> current_peer();

  // A copy of the current request or session state.
  std::expected<HostSessionState, HostRequestError> session_state();

 private:
  struct ChallengeSlot {
    std::string viewer_fingerprint;  // computed from the registry's key
    std::string request_id;          // normalised
    VerifiedDevice viewer;
    IssuedChallenge challenge;
  };
  struct State {
    std::optional<ChallengeSlot> challenge;
    HostSessionState session;
    RequestBackoff backoff;
  };

  // Under the lock: Idle becomes Pending with `request_id` and `peer`.
  static std::expected<void, HostRequestError> open_pending_request(State& state,
                                                                    std::string request_id,
                                                                    const VerifiedDevice& peer);
  static bool is_idle(const State& state);
  // Under the lock: the active session for `request_id` and `fingerprint`.
  static std::expected<host_session::ActiveCapture*, HostRequestError> find_active_session(
      State& state, std::string_view request_id, std::string_view fingerprint);
  void release_held_input();

  Clock& clock_;
  SecureRandom& random_;
  ReleaseHeldInput release_held_input_;
  Guarded<State> state_;
};

}  // namespace corvane
