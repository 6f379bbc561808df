// The pairing commands: the code owner asks for a code and answers the
// request the service announces, the joiner sends the code, and both sides
// complete an approved pairing by trusting the peer. Completing is composed
// here, where the signaling client's pairing state meets the registry.
#include "device_identity/trusted_devices.h"
#include "lib/command_table.h"

namespace corvane {
namespace {

std::unexpected<std::string> failed(const SignalingError& error) {
  return std::unexpected(error.text());
}

CommandResult create_device_pairing_code(AppContext& app) {
  auto request_id = app.signaling.create_pairing_code();
  if (!request_id) return failed(request_id.error());
  return Json(*request_id);
}

CommandResult request_device_pairing(AppContext& app, const std::string& code) {
  auto request_id = app.signaling.join_pairing(code);
  if (!request_id) return failed(request_id.error());
  return Json(*request_id);
}

CommandResult respond_to_device_pairing(AppContext& app, const std::string& request_id,
                                        bool approved) {
  if (auto sent = app.signaling.answer_pairing_request(request_id, approved); !sent) {
    return failed(sent.error());
  }
  return Json(nullptr);
}

CommandResult get_pending_device_pairing_request(AppContext& app) {
  auto pending = app.signaling.pending_pairing_request();
  if (!pending) return failed(pending.error());
  if (!*pending) return Json(nullptr);
  const PendingPairingRequest& request = **pending;
  Json peer = Json::object();
  peer["fingerprint"] = request.peer.fingerprint;
  peer["publicKey"] = request.peer.public_key;
  peer["displayName"] = request.peer.display_name;
  Json answer = Json::object();
  answer["requestId"] = request.request_id;
  answer["peer"] = std::move(peer);
  answer["expiresAt"] = request.expires_at;
  // Known once the requester revealed its nonce; the dialog cannot approve
  // before.
  answer["verificationCode"] =
      request.verification_code.empty() ? Json(nullptr) : Json(request.verification_code);
  return answer;
}

CommandResult complete_device_pairing(AppContext& app, const std::string& request_id) {
  // Taken out first: a pairing is completed at most once, even when
  // trusting the peer fails.
  auto peer = app.signaling.take_completed_pairing(request_id);
  if (!peer) return failed(peer.error());
  TrustedDeviceRegistry registry(app.identity.credentials());
  auto devices = registry.add_from_pairing(app.identity, app.events, peer->display_name,
                                           peer->public_key, peer->fingerprint);
  if (!devices) return std::unexpected(devices.error().text());
  return Json::parse(trusted_devices_json(*devices));
}

}  // namespace

void register_pairing_commands(CommandTable& table) {
  table.add({"create_device_pairing_code", {}, [](AppContext& app, const Args&) {
               return create_device_pairing_code(app);
             }});
  table.add(
      {"request_device_pairing", {{"code", ArgType::kString}}, [](AppContext& app, const Args& a) {
         return request_device_pairing(app, a[0].get<std::string>());
       }});
  table.add({"respond_to_device_pairing",
             {{"requestId", ArgType::kString}, {"approved", ArgType::kBoolean}},
             [](AppContext& app, const Args& a) {
               return respond_to_device_pairing(app, a[0].get<std::string>(), a[1].get<bool>());
             }});
  table.add({"get_pending_device_pairing_request", {}, [](AppContext& app, const Args&) {
               return get_pending_device_pairing_request(app);
             }});
  table.add({"complete_device_pairing",
             {{"requestId", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return complete_device_pairing(app, a[0].get<std::string>());
             }});
}

}  // namespace corvane
