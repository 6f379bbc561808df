// The client against the scriptable service on loopback: connecting and
// authenticating, every way that can fail, and the session afterwards.
#include "signaling_client/signaling_client.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "common/async_runtime.h"
#include "device_identity/device_identity_store.h"
#include "signaling_client/outgoing_queue.h"
#include "protocol/protocol.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

using testing::EventRecorder;
using testing::TestSignalServer;
using Peer = TestSignalServer::Peer;
using ConnectResult = std::expected<SignalingConnectionInfo, SignalingError>;
using namespace std::chrono_literals;

const std::string kInvalidChallenge = "signaling server sent an invalid authentication challenge";
const std::string kClosedDuringAuthentication = "signaling server closed during authentication";
const std::string kRejected = "signaling server rejected device authentication: ";
const std::string kTimedOut = "signaling connection timed out";
const std::string kFailed = "signaling connection failed: ";
const std::string kRequestId = "0123456789abcdef0123456789abcdef";
const std::string kNonce = std::string(64, 'a');

std::string challenge_text(std::string_view nonce = kNonce) {
  return R"({"type":"challenge","nonce":")" + std::string(nonce) + R"("})";
}

// Reads what the client still does until its connection is gone: "close"
// when it said goodbye with a close frame, "end" when it just went.
std::string goodbye(Peer& peer) {
  bool close_frame = false;
  for (auto seen = peer.next(); seen; seen = peer.next()) {
    if (*seen == "close") close_frame = true;
    if (*seen == "end") return close_frame ? "close" : "end";
  }
  return "still open";
}

// Sends a challenge and reads the client's "authenticate".
void challenge(Peer& peer) {
  peer.send_text(challenge_text());
  auto answer = peer.next();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->starts_with(R"(text:{"type":"authenticate")")) << *answer;
}

std::string status(std::string_view status, std::string_view message) {
  return R"({"status":")" + std::string(status) + R"(","message":")" + std::string(message) + "\"}";
}

class SignalingClientTest : public ::testing::Test {
 protected:
  SignalingClientTest() {
    (void)testing::process_test_ca();
    ConnectLimits limits;
    limits.setup = 5s;
    limits.challenge = 5s;
    limits.confirmation = 5s;
    limits.close_grace = 2s;
    client.set_connect_limits(limits);
  }

  std::future<ConnectResult> start(std::string endpoint) {
    auto result = std::make_shared<std::promise<ConnectResult>>();
    auto future = result->get_future();
    client.connect(runtime, identity, events, std::move(endpoint),
                   [result](ConnectResult r) { result->set_value(std::move(r)); });
    return future;
  }

  static ConnectResult finish(std::future<ConnectResult>& pending) {
    if (pending.wait_for(testing::kPatience) != std::future_status::ready) {
      return std::unexpected(SignalingError::failed("test: connect never finished"));
    }
    return pending.get();
  }

  std::string error_of(std::future<ConnectResult>& pending) {
    auto result = finish(pending);
    return result ? "connected" : result.error().text();
  }

  // A connected client and the service's end of its connection.
  std::shared_ptr<Peer> connect(TestSignalServer& on) {
    auto pending = start(on.endpoint());
    auto peer = on.accept();
    if (!peer) return nullptr;
    auto login = peer->authenticate();
    EXPECT_TRUE(login.has_value()) << login.error();
    auto result = finish(pending);
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return peer;
  }

  std::string own_fingerprint() { return identity.own_device()->fingerprint; }

  bool registered() {
    auto info = client.connection_info();
    return info.has_value() && info->has_value();
  }

  TestSignalServer server{testing::loopback_certificate()};
  FakePlatform fakes;
  DeviceIdentityStore identity{fakes.credentials, fakes.random, fakes.device_name};
  EventRecorder events;
  SignalingClient client{fakes.clock, fakes.random};
  AsyncRuntime runtime{2};  // last: its threads stop before the objects they use go
};

TEST_F(SignalingClientTest, ConnectsAuthenticatesAndRelays) {
  const std::string endpoint =
      "WSS://LOCALHOST:" + std::to_string(server.port()) + "/signal?room=1";
  auto pending = start(endpoint);
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/signal?room=1");
  // The standard handshake and nothing else.
  std::vector<std::string> names;
  std::string headers = peer->request_headers();
  for (std::size_t at = 0; at < headers.size();) {
    const std::size_t end = headers.find('\n', at);
    names.push_back(headers.substr(at, headers.find(':', at) - at));
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_NE(headers.find("Host: localhost:" + std::to_string(server.port())), std::string::npos);

  // The service spells the fingerprint in capitals; that is still us.
  std::string shouted = own_fingerprint();
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string ice = R"([{"urls":["stun:stun.example:3478"]},)"
                          R"({"urls":["turn:turn.example:3478?transport=udp"],"username":"u",)"
                          R"("credential":"c","expiresAt":1800000600}])";
  auto login = peer->authenticate({shouted, ice});
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(*login, own_fingerprint());  // the client proved the key it claimed

  auto result = finish(pending);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const SignalingConnectionInfo expected{
      endpoint,
      shouted,
      {{{"stun:stun.example:3478"}, {}, {}, {}},
       {{"turn:turn.example:3478?transport=udp"}, "u", "c", 1800000600}}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(client.connection_info().value(), std::optional(expected));
  Json connected{{"status", "connected"}, {"info", connection_info_json(expected)}};
  EXPECT_EQ(events.wait_for("signaling-status"), connected.dump());

  // A signal to a trusted device goes out as a relay message, in order.
  const auto desk = testing::test_peer(1);
  testing::trust(fakes.credentials, {desk});
  TrustedDeviceRegistry registry(fakes.credentials);
  const PeerSignal offer{PeerSignalType::kOffer, kRequestId, "v=0\r\n", false};
  const PeerSignal stop{PeerSignalType::kSessionStop, kRequestId, "", false};
  ASSERT_TRUE(client.send_peer_signal(registry, " " + desk.fingerprint + " ", offer).has_value());
  ASSERT_TRUE(client.send_peer_signal(registry, desk.fingerprint, stop).has_value());
  EXPECT_EQ(peer->next(), "text:" + write_relay(" " + desk.fingerprint + " ", offer));
  EXPECT_EQ(peer->next(), "text:" + write_relay(desk.fingerprint, stop));

  // Refusals leave nothing queued.
  EXPECT_EQ(
      client.send_peer_signal(registry, testing::test_peer(2).fingerprint, stop).error().text(),
      "device is not trusted");
  const PeerSignal bad{PeerSignalType::kIceCandidate, kRequestId, "a\nb", false};
  EXPECT_EQ(client.send_peer_signal(registry, desk.fingerprint, bad).error().text(),
            kFailed + "invalid ICE candidate");
  ASSERT_TRUE(client.send_raw(R"({"type":"marker"})").has_value());
  EXPECT_EQ(peer->next(), R"(text:{"type":"marker"})");
}

TEST_F(SignalingClientTest, EveryRefusalDuringAuthenticationHasItsText) {
  struct Case {
    std::string label;
    std::function<void(Peer&)> script;
    std::string error;
  };
  const std::string mine = own_fingerprint();
  auto then = [](std::function<void(Peer&)> step) {
    return [step](Peer& peer) {
      challenge(peer);
      step(peer);
    };
  };
  auto text = [](std::string message) {
    return [message](Peer& peer) { peer.send_text(message); };
  };
  const std::vector<Case> cases = {
      {"authenticated first", text(R"({"type":"authenticated","fingerprint":")" + mine + "\"}"),
       kInvalidChallenge},
      {"binary first", [](Peer& p) { p.send_binary(challenge_text()); }, kInvalidChallenge},
      {"ping first", [](Peer& p) { p.ping("hello"); }, kInvalidChallenge},
      {"pong first", [](Peer& p) { p.pong("hello"); }, kInvalidChallenge},
      {"close first", [](Peer& p) { p.close(); }, kInvalidChallenge},
      {"words first", text("hello"), kInvalidChallenge},
      {"unknown type first", text(R"({"type":"welcome","nonce":"aa"})"), kInvalidChallenge},
      {"challenge without nonce", text(R"({"type":"challenge"})"), kInvalidChallenge},
      {"refusal first", text(R"({"type":"error","code":"device-already-connected"})"),
       kRejected + "device-already-connected"},
      {"gone before challenge", [](Peer& p) { p.drop(); }, kClosedDuringAuthentication},
      {"nonce of 63 digits", text(challenge_text(std::string(63, 'a'))),
       "authentication challenge is invalid or not intended for this device"},
      {"nonce of 66 digits", text(challenge_text(std::string(66, 'a'))),
       "authentication challenge is invalid or not intended for this device"},
      {"nonce not hex", text(challenge_text(std::string(63, 'a') + "g")),
       "authentication challenge is invalid or not intended for this device"},
      {"second challenge", then(text(challenge_text())), kClosedDuringAuthentication},
      {"binary confirmation", then([](Peer& p) { p.send_binary("{}"); }),
       kClosedDuringAuthentication},
      {"ping confirmation", then([](Peer& p) { p.ping(""); }), kClosedDuringAuthentication},
      {"close confirmation", then([](Peer& p) { p.close(); }), kClosedDuringAuthentication},
      {"gone before confirmation", then([](Peer& p) { p.drop(); }), kClosedDuringAuthentication},
      {"confirmation without fingerprint", then(text(R"({"type":"authenticated"})")),
       kRejected + "invalid server response"},
      {"words confirmation", then(text("hello")), kRejected + "invalid server response"},
      {"refusal confirmation", then(text(R"({"type":"error","code":"rate-limited"})")),
       kRejected + "rate-limited"},
      {"another device",
       then(text(R"({"type":"authenticated","fingerprint":")" + std::string(64, '0') + "\"}")),
       "signaling server authenticated a different device identity"},
      {"fingerprint with spaces",
       then(text(R"({"type":"authenticated","fingerprint":" )" + mine + "\"}")),
       "signaling server authenticated a different device identity"},
      {"bad ICE servers",
       then(text(
           R"({"type":"authenticated","fingerprint":")" + mine +
           R"(","iceServers":[{"urls":["stun:s"]},{"urls":["turn:t"],"username":"u","credential":"c","expiresAt":1}]})")),
       "signaling server sent invalid ICE server configuration"},
      {"ICE server with a foreign member",
       then(text(R"({"type":"authenticated","fingerprint":")" + mine +
                 R"(","iceServers":[{"urls":["stun:s"],"priority":1}]})")),
       kRejected + "invalid server response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pending = start(server.endpoint());
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    c.script(*peer);
    EXPECT_EQ(error_of(pending), c.error);
    EXPECT_FALSE(registered());
    // The attempt's connection is dropped, never kept half-open.
    EXPECT_NE(goodbye(*peer), "still open");
  }
  EXPECT_EQ(events.count("signaling-status"), 0u);
}

TEST_F(SignalingClientTest, EachWaitHasItsTimeLimit) {
  // One short limit at a time, so a slow machine cannot make a different
  // stage run out first.
  auto limits_with = [](auto shorten) {
    ConnectLimits limits;
    shorten(limits);
    return limits;
  };
  client.set_connect_limits(limits_with([](ConnectLimits& l) { l.setup = 300ms; }));
  TestSignalServer silent(testing::loopback_certificate(), {.complete_handshakes = false});
  auto setup = start(silent.endpoint());
  EXPECT_EQ(error_of(setup), kTimedOut);

  client.set_connect_limits(limits_with([](ConnectLimits& l) { l.challenge = 300ms; }));
  auto no_challenge = start(server.endpoint());
  auto first = server.accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(error_of(no_challenge), kTimedOut);

  client.set_connect_limits(limits_with([](ConnectLimits& l) { l.confirmation = 300ms; }));
  auto no_confirmation = start(server.endpoint());
  auto second = server.accept();
  ASSERT_TRUE(second);
  challenge(*second);
  EXPECT_EQ(error_of(no_confirmation), kTimedOut);
  EXPECT_FALSE(registered());
}

TEST_F(SignalingClientTest, TheServiceMustProveItsName) {
  testing::TestCa stranger;
  TestSignalServer untrusted(stranger.issue({"localhost"}, {"127.0.0.1"}));
  TestSignalServer misnamed(testing::process_test_ca().issue({"elsewhere.test"}, {"127.0.0.2"}));
  for (const std::string& endpoint :
       {untrusted.endpoint(), misnamed.endpoint(), misnamed.endpoint("localhost")}) {
    SCOPED_TRACE(endpoint);
    auto pending = start(endpoint);
    const std::string error = error_of(pending);
    EXPECT_TRUE(error.starts_with(kFailed)) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  }

  std::string closed_port;
  {
    TestSignalServer gone(testing::loopback_certificate());
    closed_port = gone.endpoint();
  }
  auto refused = start(closed_port);
  EXPECT_TRUE(error_of(refused).starts_with(kFailed));

  for (const char* endpoint :
       {"ws://127.0.0.1:1/", "wss://user@127.0.0.1:1/", "wss://127.0.0.1:1/#"}) {
    auto invalid = start(endpoint);
    EXPECT_EQ(error_of(invalid),
              "signaling endpoint must be a valid wss:// URL without embedded credentials");
  }
  EXPECT_FALSE(registered());
}

TEST_F(SignalingClientTest, OneConnectionAtATime) {
  auto peer = connect(server);
  ASSERT_TRUE(peer);
  auto again = start(server.endpoint());
  EXPECT_EQ(error_of(again), "a signaling connection is already active");
  ASSERT_TRUE(client.send_raw("{}").has_value());  // the first one is untouched
  EXPECT_EQ(peer->next(), "text:{}");
}

TEST_F(SignalingClientTest, OfTwoRacingAttemptsTheLaterToRegisterLoses) {
  auto first = start(server.endpoint());
  auto first_peer = server.accept();
  auto second = start(server.endpoint());
  auto second_peer = server.accept();
  ASSERT_TRUE(first_peer && second_peer);
  challenge(*first_peer);
  challenge(*second_peer);
  const std::string confirmation =
      R"({"type":"authenticated","fingerprint":")" + own_fingerprint() + "\"}";
  second_peer->send_text(confirmation);
  ASSERT_TRUE(finish(second).has_value());
  first_peer->send_text(confirmation);
  EXPECT_EQ(error_of(first), "a signaling connection is already active");
  EXPECT_EQ(goodbye(*first_peer), "end");  // its own connection is dropped

  ASSERT_TRUE(client.send_raw("{}").has_value());
  EXPECT_EQ(second_peer->next(), "text:{}");
  EXPECT_EQ(events.count("signaling-status"), 1u);
}

TEST_F(SignalingClientTest, AnUndeliverableConnectedEventUndoesTheConnection) {
  events.refuse("signaling-status", "the window is gone");
  auto pending = start(server.endpoint());
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->authenticate().has_value());
  EXPECT_EQ(error_of(pending),
            "signaling event could not be delivered to the app: the window is gone");
  EXPECT_FALSE(registered());
  EXPECT_EQ(goodbye(*peer), "end");
  // No session runs: nothing the service sends reaches the interface.
  EXPECT_EQ(events.count("signaling-message"), 0u);
  EXPECT_EQ(client.disconnect(), false);
}

TEST_F(SignalingClientTest, DeliversWhatTheServiceSendsAndAnswersPings) {
  auto peer = connect(server);
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"relay","fromFingerprint":"AB","message":{"type":"session-stop"}})");
  peer->ping("are you there");
  EXPECT_EQ(peer->next(), "pong:are you there");
  peer->send_text("[1, 2]");
  peer->send_text(R"({"type":"error","code":"peer-unavailable"})");
  peer->send_text(R"({"type":"who-knows"})");
  EXPECT_EQ(events.wait_for("signaling-message", 3), R"({"type":"who-knows"})");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"signaling-status", events.wait_for("signaling-status").value()},
      {"signaling-message",
       R"({"type":"relay","fromFingerprint":"AB","message":{"type":"session-stop"}})"},
      {"signaling-message", "[1,2]"},
      {"signaling-message", R"({"type":"error","code":"peer-unavailable"})"},
      {"signaling-message", R"({"type":"who-knows"})"},
  };
  EXPECT_EQ(events.all(), expected);  // the ping reached nobody
  EXPECT_TRUE(registered());
}

TEST_F(SignalingClientTest, EveryEndingReportsItselfAndFreesTheSlot) {
  struct Case {
    std::string label;
    std::function<void(Peer&)> act;
    std::string status;
    // What the service sees last: "close" when the client said goodbye
    // with a close frame, "end" when it just went; empty: not checked.
    std::string goodbye;
  };
  const std::string closed =
      status("disconnected", "Signaling connection was closed; reconnect is not automatic.");
  const std::string unsupported = status("error", "Unsupported signaling frame received.");
  const std::string malformed = status("error", "Malformed signaling frame received.");
  const std::vector<Case> cases = {
      {"service closes", [](Peer& p) { p.close(); }, closed, ""},
      {"service goes", [](Peer& p) { p.drop(); }, closed, ""},
      {"words", [](Peer& p) { p.send_text("plain words"); }, malformed, "close"},
      {"binary", [](Peer& p) { p.send_binary("{}"); }, unsupported, "close"},
      {"unasked pong", [](Peer& p) { p.pong("x"); }, unsupported, "close"},
      {"replaced", [](Peer& p) { p.send_text(R"({"type":"error","code":"connection-replaced"})"); },
       status("replaced", "A newer app connection for this device replaced this session."), "end"},
      {"bad pairing frame",
       [](Peer& p) { p.send_text(R"({"type":"pairing-result","requestId":"x"})"); },
       status("error", "Invalid pairing result received from signaling service."), "close"},
      // The service's faults end the session as errors, which the page
      // does not answer with a reconnect.
      {"not UTF-8", [](Peer& p) { p.send_text("\"\xff\""); }, malformed, "close"},
      // The client stops reading in the middle of the message; the rest
      // still in flight may reset the connection before the service reads
      // the close frame, so only the ending is checked.
      {"too large", [](Peer& p) { p.send_text("\"" + std::string(1024 * 1024, 'a') + "\""); },
       malformed, ""},
      {"deep nesting",
       [](Peer& p) { p.send_text(std::string(100000, '[') + std::string(100000, ']')); }, malformed,
       "close"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    auto peer = connect(server);
    ASSERT_TRUE(peer);
    c.act(*peer);
    // Statuses alternate: "connected", then this ending.
    EXPECT_EQ(events.wait_for("signaling-status", 2 * i + 1), c.status);
    if (!c.goodbye.empty()) {
      EXPECT_EQ(goodbye(*peer), c.goodbye);
    }
    EXPECT_FALSE(registered());
    EXPECT_EQ(client.disconnect(), false);
    EXPECT_EQ(client.send_raw("{}").error().text(), kFailed + "not connected");
  }
  EXPECT_EQ(events.count("signaling-message"), 0u);
}

TEST_F(SignalingClientTest, DisconnectStopsTheSessionWithACloseFrame) {
  auto peer = connect(server);
  ASSERT_TRUE(peer);
  EXPECT_EQ(client.disconnect(), true);
  EXPECT_FALSE(registered());
  EXPECT_EQ(goodbye(*peer), "close");
  EXPECT_EQ(client.disconnect(), false);
  EXPECT_EQ(client.send_raw("{}").error().text(), kFailed + "not connected");
  // The stopped session says nothing; the command tells the interface.
  EXPECT_EQ(events.count("signaling-status"), 1u);

  // A new connection afterwards works as the first did.
  auto again = connect(server);
  ASSERT_TRUE(again);
  ASSERT_TRUE(client.send_raw("{}").has_value());
  EXPECT_EQ(again->next(), "text:{}");
}

TEST_F(SignalingClientTest, AFullQueueRefusesAtOnceAndLosesNothingItAccepted) {
  auto peer = connect(server);
  ASSERT_TRUE(peer);
  const auto desk = testing::test_peer(1);
  testing::trust(fakes.credentials, {desk});
  TrustedDeviceRegistry registry(fakes.credentials);
  // The service reads nothing, so the socket's buffers fill and then the
  // queue; the first refusal must come, and say why.
  std::string sdp(49000, 's');
  std::vector<std::string> accepted;
  std::optional<SignalingError> refusal;
  for (int i = 0; i < 100000 && !refusal; ++i) {
    sdp.replace(0, 12, std::to_string(100000000000 + i));
    PeerSignal offer{PeerSignalType::kOffer, kRequestId, sdp, false};
    auto sent = client.send_peer_signal(registry, desk.fingerprint, offer);
    if (sent) {
      accepted.push_back(write_relay(desk.fingerprint, offer));
    } else {
      refusal = sent.error();
    }
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->text(), kFailed + "no available capacity");
  EXPECT_GE(accepted.size(), OutgoingQueue::kCapacity);
  for (const auto& message : accepted) {
    auto seen = peer->next();
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(*seen, "text:" + message);
  }
  EXPECT_TRUE(registered());
}

TEST_F(SignalingClientTest, ASessionEndingLateLeavesANewerConnectionAlone) {
  auto old_peer = connect(server);
  ASSERT_TRUE(old_peer);
  // Hold the old session inside its delivery of a message, disconnect,
  // connect anew, and only then let the old session see its stop.
  events.hold_when("hold-me");
  old_peer->send_text(R"({"type":"hold-me"})");
  ASSERT_TRUE(events.wait_held());
  EXPECT_EQ(client.disconnect(), true);
  auto new_peer = connect(server);
  ASSERT_TRUE(new_peer);
  events.release();
  EXPECT_EQ(goodbye(*old_peer), "close");

  EXPECT_TRUE(registered());
  ASSERT_TRUE(client.send_raw("{}").has_value());
  EXPECT_EQ(new_peer->next(), "text:{}");
}

}  // namespace
}  // namespace corvane
