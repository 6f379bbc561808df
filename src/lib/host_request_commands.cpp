// The screen-request commands: the viewer's request, the challenge–response
// that proves it comes from a trusted device (both sides), the host user's
// decision, the life of the capture session as the interface reports it,
// and the revocation of a device's trust. The host's state is the
// HostRequestManager's; these commands join it with the identity, the
// registry, the signaling relay and the events.
#include "device_identity/trusted_devices.h"
#include "host_requests/host_request_manager.h"
#include "host_requests/view_screen_statement.h"
#include "lib/command_table.h"
#include "protocol/protocol.h"

namespace corvane {
namespace {

constexpr std::string_view kIncomingScreenRequestEvent = "incoming-screen-request";
constexpr std::string_view kNotificationFailed =
    "request authenticated but UI notification failed: ";
constexpr std::string_view kApprovedAwaitingCapture = "approved-awaiting-capture";
constexpr std::string_view kRejected = "rejected";
constexpr std::string_view kTrustedDeviceRevokedEvent = "trusted-device-revoked";
constexpr std::string_view kRevokeNotificationFailed =
    "device trust was removed but UI notification failed: ";

std::unexpected<std::string> failed(const HostRequestError& error) {
  return std::unexpected(error.text());
}

Json offer_json(const ChallengeOffer& offer) {
  Json out = Json::object();
  out["requestId"] = offer.request_id;
  out["hostFingerprint"] = offer.host_fingerprint;
  out["fingerprint"] = offer.fingerprint;
  out["permission"] = kViewScreenPermission;
  out["signedMessage"] = offer.signed_message;
  out["expiresInSeconds"] = offer.expires_in_seconds;
  return out;
}

Json request_json(const IncomingScreenRequest& request) {
  Json out = Json::object();
  out["requestId"] = request.request_id;
  out["displayName"] = request.display_name;
  out["fingerprint"] = request.fingerprint;
  out["permission"] = kViewScreenPermission;
  return out;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Viewer: ask a trusted computer for its screen. The host answers with a
// challenge that names this identifier.
CommandResult request_remote_screen(AppContext& app, const std::string& target) {
  TrustedDeviceRegistry registry(app.identity.credentials());
  if (auto host = registry.find(target); !host) return std::unexpected(host.error().text());
  std::string request_id = new_request_id(*app.platform.random);
  const PeerSignal access{PeerSignalType::kAccessRequest, request_id, {}, false};
  if (auto sent = app.signaling.send_peer_signal(registry, target, access); !sent) {
    return std::unexpected(sent.error().text());
  }
  if (app.outgoing_requests != nullptr) {
    app.outgoing_requests->note(target, request_id, app.platform.clock->monotonic_now());
  }
  return Json(std::move(request_id));
}

// Host: a trusted viewer asked for the screen; answer it with a challenge.
CommandResult begin_screen_request_authentication(AppContext& app, const std::string& fingerprint,
                                                  const std::string& request_id) {
  // Looked up before the manager's lock is taken: the registry lives in
  // the credential store, and no lock is held while it is read.
  auto viewer = TrustedDeviceRegistry(app.identity.credentials()).find(fingerprint);
  if (!viewer) return std::unexpected(viewer.error().text());
  auto offer = app.requests.begin_authentication(app.identity, *viewer, request_id);
  if (!offer) return failed(offer.error());
  return offer_json(*offer);
}

// Viewer: sign the host's challenge if it is meant for us, answers a
// request this core sent to that host within the last minute, and has not
// been signed before. A signature is consent to be shown a screen, so none
// is made for a request someone else invented.
CommandResult sign_view_screen_challenge(AppContext& app, const std::string& challenge,
                                         const std::string& request_id,
                                         const std::string& host_fingerprint) {
  TrustedDeviceRegistry registry(app.identity.credentials());
  auto signature = corvane::sign_view_screen_challenge(app.identity, registry, challenge,
                                                       request_id, host_fingerprint);
  if (!signature) return std::unexpected(signature.error().text());
  if (app.outgoing_requests == nullptr ||
      !app.outgoing_requests->take(host_fingerprint, request_id,
                                   app.platform.clock->monotonic_now())) {
    return std::unexpected(IdentityError{IdentityErrorKind::kChallengeNotForThisDevice, {}}.text());
  }
  return Json(*signature);
}

// Host: check the viewer's signature; a request that passes waits for the
// user, who learns of it through the event.
CommandResult authenticate_screen_request(AppContext& app, const std::string& fingerprint,
                                          const std::string& request_id,
                                          const std::string& signature) {
  auto request = app.requests.authenticate(fingerprint, request_id, signature);
  if (!request) return failed(request.error());
  Json answer = request_json(*request);
  // Emitted after the manager's lock is released. The request stays
  // pending if the interface cannot be told: it asks for the pending
  // request again when it starts.
  if (auto told = app.events.emit(kIncomingScreenRequestEvent, json_text(answer)); !told) {
    return std::unexpected(std::string(kNotificationFailed) + told.error());
  }
  return answer;
}

CommandResult get_pending_screen_request(AppContext& app) {
  auto pending = app.requests.pending_request();
  if (!pending) return failed(pending.error());
  if (!*pending) return Json(nullptr);
  return request_json(**pending);
}

CommandResult respond_to_screen_request(AppContext& app, const std::string& request_id,
                                        bool approve) {
  if (auto done = app.requests.respond(request_id, approve); !done) return failed(done.error());
  return Json(approve ? kApprovedAwaitingCapture : kRejected);
}

CommandResult null_or_error(const std::expected<void, HostRequestError>& done) {
  if (!done) return failed(done.error());
  return Json(nullptr);
}

// Ending trust ends first whatever this host holds for the device, so a
// computer the user no longer trusts does not keep watching or controlling
// the screen while the registry is being changed. The interface hears of
// the revocation before the registry changes, so it can close the session
// view even if storing fails.
CommandResult revoke_trusted_device(AppContext& app, const std::string& fingerprint) {
  auto dropped = app.requests.forget_device(fingerprint);
  if (!dropped) return failed(dropped.error());

  TrustedDeviceRegistry registry(app.identity.credentials());
  if (*dropped) {
    // Best effort, after the manager's lock is released: the device may be
    // offline, and the revocation must not depend on reaching it.
    const PeerSignal stop{PeerSignalType::kSessionStop, **dropped, {}, false};
    (void)app.signaling.send_peer_signal(registry, fingerprint, stop);
  }

  Json revoked = Json::object();
  revoked["fingerprint"] = fingerprint;
  auto told = app.events.emit(kTrustedDeviceRevokedEvent, json_text(revoked));

  auto devices = registry.remove(fingerprint);
  if (!devices) return std::unexpected(devices.error().text());
  const std::string list = trusted_devices_json(*devices);
  (void)app.events.emit(kTrustedDevicesUpdatedEvent, list);
  if (!told) return std::unexpected(std::string(kRevokeNotificationFailed) + told.error());
  return Json::parse(list);
}

}  // namespace

void register_host_request_commands(CommandTable& table) {
  table.add({"request_remote_screen",
             {{"targetFingerprint", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return request_remote_screen(app, a[0].get<std::string>());
             }});
  table.add({"begin_screen_request_authentication",
             {{"fingerprint", ArgType::kString}, {"requestId", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return begin_screen_request_authentication(app, a[0].get<std::string>(),
                                                          a[1].get<std::string>());
             }});
  table.add({"sign_view_screen_challenge",
             {{"challenge", ArgType::kString},
              {"requestId", ArgType::kString},
              {"hostFingerprint", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return sign_view_screen_challenge(app, a[0].get<std::string>(),
                                                 a[1].get<std::string>(), a[2].get<std::string>());
             }});
  table.add({"authenticate_screen_request",
             {{"fingerprint", ArgType::kString},
              {"requestId", ArgType::kString},
              {"signature", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return authenticate_screen_request(app, a[0].get<std::string>(),
                                                  a[1].get<std::string>(), a[2].get<std::string>());
             }});
  table.add({"get_pending_screen_request", {}, [](AppContext& app, const Args&) {
               return get_pending_screen_request(app);
             }});
  table.add({"respond_to_screen_request",
             {{"requestId", ArgType::kString}, {"approve", ArgType::kBoolean}},
             [](AppContext& app, const Args& a) {
               return respond_to_screen_request(app, a[0].get<std::string>(), a[1].get<bool>());
             }});
  table.add({"start_authorized_capture",
             {{"requestId", ArgType::kString}, {"fingerprint", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return null_or_error(
                   app.requests.start_capture(a[0].get<std::string>(), a[1].get<std::string>()));
             }});
  table.add({"fail_authorized_capture",
             {{"requestId", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return null_or_error(app.requests.fail_capture(a[0].get<std::string>()));
             }});
  table.add({"revoke_authorized_capture",
             {{"requestId", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return null_or_error(app.requests.revoke_capture(a[0].get<std::string>()));
             }});
  table.add({"revoke_trusted_device",
             {{"fingerprint", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return revoke_trusted_device(app, a[0].get<std::string>());
             }});
}

}  // namespace corvane
