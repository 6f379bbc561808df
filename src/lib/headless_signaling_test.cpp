// The app as a user's script drives it: `corvane --headless` in its own
// process, with its identity and registry in the real Secret Service (run
// under tests/with-keyring), connects to the scriptable signaling service
// on loopback and relays a signal to a trusted device.
#include <gtest/gtest.h>

#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "lib/testing/headless_app.h"
#include "platform/linux/linux_platform.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

using corvane::testing::HeadlessApp;
using corvane::testing::Json;
using corvane::testing::TestSignalServer;

TEST(HeadlessSignalingTest, ConnectsToTheServiceAndRelaysToATrustedDevice) {
  (void)corvane::testing::process_test_ca();  // the app inherits SSL_CERT_FILE
  TestSignalServer server(corvane::testing::loopback_certificate());
  auto store = CreateSecretServiceStore();
  const TrustedDeviceInfo desk = corvane::testing::test_peer(1);
  ASSERT_TRUE(store->write(kTrustedDevicesAccount, trusted_devices_json({desk})).has_value());

  HeadlessApp app;
  app.send(1, "connect_signaling", {{"endpoint", server.endpoint()}});
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  auto fingerprint = peer->authenticate();
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  const Json connected = app.answer(1);
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  EXPECT_EQ(connected["value"]["fingerprint"], *fingerprint);

  const Json offer{
      {"type", "offer"}, {"requestId", "0123456789abcdef0123456789abcdef"}, {"sdp", "v=0\r\n"}};
  app.send(2, "send_signaling_signal",
           {{"targetFingerprint", desk.fingerprint}, {"message", offer}});
  EXPECT_EQ(app.answer(2), (Json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
  // The offer leaves signed with the key kept in the Secret Service.
  const Json relay = Json::parse(peer->next().value_or("text:null").substr(5));
  Json signed_offer = offer;
  signed_offer["sdpSignature"] = relay["message"].value("sdpSignature", "");
  EXPECT_EQ(relay, (Json{{"type", "relay"},
                         {"targetFingerprint", desk.fingerprint},
                         {"message", signed_offer}}));
  app.send(5, "get_device_identity", Json::object());
  const std::string own = app.answer(5)["value"]["publicKey"];
  EXPECT_TRUE(corvane::testing::independently_verified_description(
      own, desk.public_key, "offer", offer["requestId"].get<std::string>(), "v=0\r\n",
      signed_offer["sdpSignature"].get<std::string>()));

  const Json relayed{{"type", "relay"},
                     {"fromFingerprint", desk.fingerprint},
                     {"message", {{"type", "session-stop"}, {"requestId", offer["requestId"]}}}};
  peer->send_text(relayed.dump());
  EXPECT_EQ(app.event(), (Json{{"event", "signaling-message"}, {"payload", relayed}}));

  app.send(3, "disconnect_signaling", Json::object());
  EXPECT_EQ(app.answer(3), (Json{{"id", 3}, {"ok", true}, {"value", true}}));
  ASSERT_EQ(app.events.size(), 2u);  // announced before the answer
  EXPECT_EQ(app.events.front()["payload"]["status"], "connected");
  EXPECT_EQ(app.events.back(),
            (Json{{"event", "signaling-status"}, {"payload", {{"status", "disconnected"}}}}));
}

}  // namespace
}  // namespace corvane
