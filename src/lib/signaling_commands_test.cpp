#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include "device_identity/trusted_devices.h"
#include "lib/testing/test_app.h"
#include "signaling_client/authentication.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

using corvane::testing::FailingSink;
using corvane::testing::TestApp;
using corvane::testing::TestSignalServer;

const std::string kRequestId = "0123456789abcdef0123456789abcdef";

std::string text(const CommandOutcome& outcome) {
  return Json::parse(outcome.json).get<std::string>();
}

class SignalingCommandsTest : public ::testing::Test {
 protected:
  SignalingCommandsTest() {
    (void)corvane::testing::process_test_ca();
    t.app.events().add_listener([this](std::string_view event, std::string_view payload) {
      events.record(event, payload);
    });
  }

  // connect_signaling through the dispatcher while the service logs in.
  std::pair<CommandOutcome, std::shared_ptr<TestSignalServer::Peer>> connect() {
    auto answer = std::async(std::launch::async, [this] {
      return t.call("connect_signaling", Json{{"endpoint", server.endpoint()}}.dump());
    });
    auto peer = server.accept();
    if (peer) {
      EXPECT_TRUE(peer->authenticate().has_value());
    }
    return {answer.get(), peer};
  }

  std::string signal(const std::string& target, const Json& message) {
    return t
        .call("send_signaling_signal",
              Json{{"targetFingerprint", target}, {"message", message}}.dump())
        .json;
  }

  TestSignalServer server{corvane::testing::loopback_certificate()};
  corvane::testing::EventRecorder events;
  TestApp t;
};

TEST_F(SignalingCommandsTest, SignsTheChallengeStatementWithTheDeviceKey) {
  const std::string nonce = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  auto outcome = t.call("sign_signaling_challenge", Json{{"nonce", nonce}}.dump());
  ASSERT_TRUE(outcome.ok) << outcome.json;
  const std::string signature_hex = Json::parse(outcome.json).get<std::string>();
  EXPECT_EQ(signature_hex.size(), 128u);

  auto own = t.app.context().identity.own_device();
  auto key = hex_decode(own->public_key);
  auto signature = hex_decode(signature_hex);
  auto nonce_bytes = hex_decode(nonce);
  PublicKey public_key;
  std::copy(key->begin(), key->end(), public_key.begin());
  Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  std::array<unsigned char, 68> statement{};
  const std::string prefix = "Corvane signaling authentication v1";
  std::copy(prefix.begin(), prefix.end(), statement.begin());
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), statement.begin() + 36);
  EXPECT_TRUE(verify_signature(public_key, statement, sig));
  EXPECT_EQ(signature_hex, hex_encode(sig));  // lower case

  for (const std::string& bad :
       {std::string(63, 'a'), std::string(66, 'a'), std::string(62, 'a') + "zz", std::string()}) {
    EXPECT_EQ(text(t.call("sign_signaling_challenge", Json{{"nonce", bad}}.dump())),
              "authentication challenge is invalid or not intended for this device")
        << bad;
  }
}

TEST_F(SignalingCommandsTest, ConnectRelayAndDisconnect) {
  EXPECT_EQ(t.call("get_signaling_connection").json, "null");
  auto [connected, peer] = connect();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(connected.ok) << connected.json;
  const Json info = Json::parse(connected.json);
  EXPECT_EQ(info["endpoint"], server.endpoint());
  EXPECT_EQ(info["iceServers"], Json::array());
  EXPECT_EQ(Json::parse(t.call("get_signaling_connection").json), info);
  EXPECT_EQ(events.wait_for("signaling-status"),
            Json({{"status", "connected"}, {"info", info}}).dump());

  const auto desk = corvane::testing::test_peer(1);
  corvane::testing::trust(t.fakes.credentials, {desk});
  const Json offer{{"type", "offer"}, {"requestId", kRequestId}, {"sdp", "v=0\r\n"}};
  EXPECT_EQ(signal(desk.fingerprint, offer), "null");
  // The offer leaves signed with this device's key for the desk.
  const Json relay = Json::parse(peer->next().value_or("text:null").substr(5));
  Json signed_offer = offer;
  signed_offer["sdpSignature"] = relay["message"].value("sdpSignature", "");
  EXPECT_EQ(relay, Json({{"type", "relay"},
                         {"targetFingerprint", desk.fingerprint},
                         {"message", signed_offer}}));
  EXPECT_TRUE(corvane::testing::independently_verified_description(
      t.app.context().identity.own_device()->public_key, desk.public_key, "offer", kRequestId,
      "v=0\r\n", signed_offer.value("sdpSignature", "")));

  // Refusals, in the order the command checks them.
  EXPECT_EQ(Json::parse(signal(desk.fingerprint, {{"type", "offer"}, {"requestId", kRequestId}})),
            "invalid args `message` for command `send_signaling_signal`: missing field `sdp`");
  const Json answer{{"type", "answer"}, {"requestId", kRequestId}, {"sdp", "v=0\r\n"}};
  EXPECT_EQ(Json::parse(signal(desk.fingerprint, answer)),
            "screen session is not authorized for this device");
  EXPECT_EQ(Json::parse(signal(corvane::testing::test_peer(2).fingerprint, offer)),
            "device is not trusted");
  EXPECT_EQ(
      Json::parse(signal(desk.fingerprint, {{"type", "offer"}, {"requestId", "x"}, {"sdp", "v"}})),
      "signaling connection failed: invalid request identifier");

  EXPECT_EQ(t.call("disconnect_signaling").json, "true");
  EXPECT_EQ(events.wait_for("signaling-status", 1), R"({"status":"disconnected"})");
  EXPECT_EQ(t.call("disconnect_signaling").json, "false");
  EXPECT_EQ(t.call("get_signaling_connection").json, "null");
  EXPECT_EQ(Json::parse(signal(desk.fingerprint, offer)),
            "signaling connection failed: not connected");
  EXPECT_EQ(events.count("signaling-status"), 2u);
}

// A device that is not trusted gets exactly one thing: the refusal of the
// request it has just sent, so that its user is not left waiting.
TEST_F(SignalingCommandsTest, OnlyARefusalOfItsOwnRecentRequestGoesToAnUntrustedDevice) {
  auto [connected, peer] = connect();
  ASSERT_TRUE(connected.ok) << connected.json;
  const std::string stranger = corvane::testing::test_peer(3).fingerprint;
  const std::string other_request = "fedcba9876543210fedcba9876543210";
  auto request_from = [&](const std::string& from, const std::string& request_id) {
    const std::size_t before = events.count("signaling-message");
    peer->send_text(Json({{"type", "relay"},
                          {"fromFingerprint", from},
                          {"message", {{"type", "access-request"}, {"requestId", request_id}}}})
                        .dump());
    ASSERT_TRUE(events.wait_for("signaling-message", before));
  };
  auto decision = [](const std::string& request_id, bool approved) {
    return Json{{"type", "decision"}, {"requestId", request_id}, {"approved", approved}};
  };
  const std::string untrusted = Json("device is not trusted").dump();

  request_from(stranger, kRequestId);
  struct Case {
    const char* what;
    std::string target;
    Json message;
  };
  for (const Case& refused : {
           Case{"an approval", stranger, decision(kRequestId, true)},
           Case{"another request", stranger, decision(other_request, false)},
           Case{"another kind of signal",
                stranger,
                {{"type", "offer"}, {"requestId", kRequestId}, {"sdp", "v=0\r\n"}}},
           Case{"another untrusted device", corvane::testing::test_peer(4).fingerprint,
                decision(kRequestId, false)},
       }) {
    EXPECT_EQ(signal(refused.target, refused.message), untrusted) << refused.what;
  }
  // The refusal itself, once; the fingerprint's case does not matter.
  std::string upper = stranger;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(signal(upper, decision(kRequestId, false)), "null");
  EXPECT_EQ(peer->next(), "text:" + Json({{"type", "relay"},
                                          {"targetFingerprint", upper},
                                          {"message", decision(kRequestId, false)}})
                                        .dump());
  EXPECT_EQ(signal(stranger, decision(kRequestId, false)), untrusted);

  // A request nobody refused in time can no longer be answered.
  request_from(stranger, other_request);
  t.fakes.clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(signal(stranger, decision(other_request, false)), untrusted);
}

TEST_F(SignalingCommandsTest, ConnectFailuresAnswerTheirText) {
  EXPECT_EQ(text(t.call("connect_signaling", R"({"endpoint":"ws://127.0.0.1:1/signal"})")),
            "signaling endpoint must be a valid wss:// URL without embedded credentials");
  EXPECT_EQ(text(t.call("connect_signaling", R"({"endpoint":1})")),
            "invalid args `endpoint` for command `connect_signaling`: expected a string");

  auto answer = std::async(std::launch::async, [this] {
    return t.call("connect_signaling", Json{{"endpoint", server.endpoint()}}.dump());
  });
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"error","code":"device-already-connected"})");
  EXPECT_EQ(text(answer.get()),
            "signaling server rejected device authentication: device-already-connected");
  EXPECT_EQ(events.count("signaling-status"), 0u);
}

TEST_F(SignalingCommandsTest, ADisconnectTheInterfaceMissesStillDisconnects) {
  auto [connected, peer] = connect();
  ASSERT_TRUE(connected.ok) << connected.json;
  AppContext& real = t.app.context();
  FailingSink sink;
  AppContext failing{.platform = real.platform,
                     .identity = real.identity,
                     .requests = real.requests,
                     .input = real.input,
                     .signaling = real.signaling,
                     .events = sink,
                     .window = real.window,
                     .runtime = real.runtime};
  const CommandTable table = core_command_table();
  auto outcome = table.find("disconnect_signaling")->body(failing, Args{});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "connection closed but status update failed: the window has no listener");
  EXPECT_EQ(t.call("get_signaling_connection").json, "null");
  // Without a connection there is nothing to announce, so nothing fails.
  EXPECT_EQ(table.find("disconnect_signaling")->body(failing, Args{}), Json(false));
}

}  // namespace
}  // namespace corvane
