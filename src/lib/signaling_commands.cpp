// The signaling commands: connecting with the device's proof, relaying
// peer signals (offers and answers signed with the device key), reading and
// dropping the connection. The relay's check of a host's "answer" against
// the capture session is composed here, where the signaling client and the
// host request manager meet.
#include "device_identity/trusted_devices.h"
#include "lib/command_table.h"
#include "signaling_client/authentication.h"
#include "signaling_client/session_description.h"
#include "protocol/protocol.h"

namespace corvane {
namespace {

constexpr std::string_view kSignalingStatusEvent = "signaling-status";
constexpr std::string_view kStatusUpdateFailed = "connection closed but status update failed: ";

std::unexpected<std::string> failed(const SignalingError& error) {
  return std::unexpected(error.text());
}

CommandResult sign_signaling_challenge(AppContext& app, const std::string& nonce) {
  auto signature = corvane::sign_signaling_challenge(app.identity, nonce);
  if (!signature) return std::unexpected(signature.error().text());
  return Json(*signature);
}

// Runs on the async runtime and answers when the attempt has finished.
void connect_signaling(AppContext& app, std::string endpoint, AsyncDone done) {
  app.signaling.connect(app.runtime, app.identity, app.events, std::move(endpoint),
                        [done = std::move(done)](auto connected) {
                          if (!connected) {
                            done(failed(connected.error()));
                          } else {
                            done(connection_info_json(*connected));
                          }
                        });
}

CommandResult send_signaling_signal(AppContext& app, const std::string& target_fingerprint,
                                    const Json& message) {
  auto signal = read_peer_signal(message);
  if (!signal) {
    return std::unexpected(argument_error("send_signaling_signal", "message", signal.error()));
  }
  // Only a host answers, and only within the session the user approved,
  // to the device it was approved for.
  if (signal->type == PeerSignalType::kAnswer) {
    auto authorized = app.requests.authorize_answer(signal->request_id, target_fingerprint);
    if (!authorized) return std::unexpected(authorized.error().text());
  }
  TrustedDeviceRegistry registry(app.identity.credentials());
  // An offer or answer leaves signed by this device for the trusted target,
  // so that the other core can tell it from one the relay made up.
  if (carries_sdp_signature(signal->type)) {
    if (auto checked = check_outgoing_signal(*signal); !checked) return failed(checked.error());
    auto target = registry.find(target_fingerprint);
    if (!target) return std::unexpected(target.error().text());
    auto signature = sign_session_description(app.identity, target->public_key, *signal);
    if (!signature) return std::unexpected(signature.error().text());
    signal->sdp_signature = std::move(*signature);
  }
  if (auto sent = app.signaling.send_peer_signal(registry, target_fingerprint, *signal); !sent) {
    return failed(sent.error());
  }
  return Json(nullptr);
}

CommandResult get_signaling_connection(AppContext& app) {
  auto info = app.signaling.connection_info();
  if (!info) return failed(info.error());
  if (!*info) return Json(nullptr);
  return connection_info_json(**info);
}

CommandResult disconnect_signaling(AppContext& app) {
  auto closed = app.signaling.disconnect();
  if (!closed) return failed(closed.error());
  if (*closed) {
    if (auto told = app.events.emit(kSignalingStatusEvent, R"({"status":"disconnected"})"); !told) {
      // The connection stays closed; only the interface missed the news.
      return std::unexpected(std::string(kStatusUpdateFailed) + told.error());
    }
  }
  return Json(*closed);
}

}  // namespace

void register_signaling_commands(CommandTable& table) {
  table.add({"sign_signaling_challenge",
             {{"nonce", ArgType::kString}},
             [](AppContext& app, const Args& a) {
               return sign_signaling_challenge(app, a[0].get<std::string>());
             }});
  table.add({"connect_signaling",
             {{"endpoint", ArgType::kString}},
             nullptr,
             [](AppContext& app, Args a, AsyncDone done) {
               connect_signaling(app, a[0].get<std::string>(), std::move(done));
             }});
  table.add({"send_signaling_signal",
             {{"targetFingerprint", ArgType::kString}, {"message", ArgType::kPeerSignal}},
             [](AppContext& app, const Args& a) {
               return send_signaling_signal(app, a[0].get<std::string>(), a[1]);
             }});
  table.add({"get_signaling_connection", {}, [](AppContext& app, const Args&) {
               return get_signaling_connection(app);
             }});
  table.add({"disconnect_signaling", {}, [](AppContext& app, const Args&) {
               return disconnect_signaling(app);
             }});
}

}  // namespace corvane
