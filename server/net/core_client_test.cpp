// The service against the app's real signaling client (SignalingClient with
// its identity store, TLS verification, session and relay): two cores log
// in, pair through the service from both sides, relay signals both ways,
// and meet "peer-unavailable", "device-already-connected" and
// "connection-replaced" as the app would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/testing/core_app.h"
#include "server/testing/test_tls.h"
#include "signaling_client/session_description.h"

namespace corvane::signal {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Json = nlohmann::json;

class CoreClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client trusts the operating system's roots; tests point them at
    // the service's test certificate.
    ::setenv("SSL_CERT_FILE", testing::test_certificate().cert_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", testing::test_certificate().directory.c_str(), 1);
  }

  void SetUp() override {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.tls_cert_file = testing::test_certificate().cert_file;
    o.tls_key_file = testing::test_certificate().key_file;
    o.threads = 2;
    o.probe_timeout = 1500ms;
    IceSettings ice;
    ice.stun_urls = {"stun:stun.corvane.test:3478"};
    ice.turn_urls = {"turn:turn.corvane.test:3478?transport=udp"};
    ice.turn_secret = "core-client-test-secret";
    o.ice = std::make_shared<const IceServers>(std::move(*IceServers::create(std::move(ice))));
    auto server = Server::create(std::move(o));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->start();
  }

  std::string endpoint(std::uint16_t port) {
    return "wss://localhost:" + std::to_string(port) + "/signal";
  }
  std::string endpoint() { return endpoint(server_->port()); }

  // One pairing with `owner` showing the code and `joiner` typing it,
  // through the client's pairing operations; both end up trusting each
  // other, as complete_device_pairing does it.
  void pair(Core& owner, Core& joiner) {
    auto create_id = owner.client.create_pairing_code();
    ASSERT_TRUE(create_id) << create_id.error().text();
    auto code = owner.events.message_of_type("pairing-code");
    ASSERT_TRUE(code);
    EXPECT_EQ((*code)["requestId"], *create_id);

    auto join_id = joiner.client.join_pairing((*code)["code"].get<std::string>());
    ASSERT_TRUE(join_id) << join_id.error().text();
    auto request = owner.events.message_of_type("pairing-request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["requestId"], *join_id);
    EXPECT_EQ((*request)["peer"]["fingerprint"], joiner.fingerprint());
    EXPECT_EQ((*request)["peer"]["displayName"], joiner.identity.own_device()->display_name);

    // Approving waits for the number both pages show.
    expect_same_verification_number(owner, joiner, *join_id);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(owner.client.answer_pairing_request(*join_id, true));
    for (Core* side : {&owner, &joiner}) {
      auto result = side->events.message_of_type("pairing-result");
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["status"], "approved");
      auto peer = side->client.take_completed_pairing(*join_id);
      ASSERT_TRUE(peer) << peer.error().text();
      Core& other = side == &owner ? joiner : owner;
      EXPECT_EQ(peer->fingerprint, other.fingerprint());
      ASSERT_TRUE(side->registry.add_from_pairing(side->identity, side->events, peer->display_name,
                                                  peer->public_key, peer->fingerprint));
    }
  }

  std::unique_ptr<Server> server_;
};

TEST_F(CoreClientTest, TwoCoresPairBothWaysAndRelayBothWays) {
  Core alice("ALICE-PC"), bob("BOB-PC");
  auto a = alice.connect(endpoint());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->fingerprint, alice.fingerprint());
  ASSERT_EQ(a->ice_servers.size(), 2u);
  EXPECT_TRUE(a->ice_servers[1].username.value_or("").ends_with(":" + alice.fingerprint()));
  auto b = bob.connect(endpoint());
  ASSERT_TRUE(b) << b.error().text();

  pair(alice, bob);
  pair(bob, alice);
  ASSERT_TRUE(alice.registry.find(bob.fingerprint()));
  ASSERT_TRUE(bob.registry.find(alice.fingerprint()));

  const std::string request_id = new_request_id(alice.random);
  ASSERT_TRUE(alice.client.send_peer_signal(
      alice.registry, bob.fingerprint(), {PeerSignalType::kAccessRequest, request_id, {}, false}));
  auto at_bob = bob.events.message_of_type("relay");
  ASSERT_TRUE(at_bob);
  EXPECT_EQ((*at_bob)["fromFingerprint"], alice.fingerprint());
  EXPECT_EQ((*at_bob)["message"], (Json{{"type", "access-request"}, {"requestId", request_id}}));

  // Bob's offer, signed for Alice as his app signs it, crosses the service
  // and reaches Alice's interface; the same offer unsigned does not.
  PeerSignal offer{PeerSignalType::kOffer, request_id, "v=0\r\ns=-\r\n", false};
  ASSERT_TRUE(bob.client.send_peer_signal(bob.registry, alice.fingerprint(), offer));
  auto unverified = alice.events.message_of_type("session-description-unverified");
  ASSERT_TRUE(unverified);
  EXPECT_EQ((*unverified)["fromFingerprint"], bob.fingerprint());
  PublicKey alice_key{};
  const auto alice_key_bytes = hex_decode(alice.identity.own_device()->public_key).value();
  std::copy(alice_key_bytes.begin(), alice_key_bytes.end(), alice_key.begin());
  offer.sdp_signature = sign_session_description(bob.identity, alice_key, offer).value();
  ASSERT_TRUE(bob.client.send_peer_signal(bob.registry, alice.fingerprint(), offer));
  auto at_alice = alice.events.message_of_type("relay");
  ASSERT_TRUE(at_alice);
  EXPECT_EQ((*at_alice)["fromFingerprint"], bob.fingerprint());
  EXPECT_EQ((*at_alice)["message"]["sdp"], "v=0\r\ns=-\r\n");
  EXPECT_EQ((*at_alice)["message"]["sdpSignature"], offer.sdp_signature);

  // Bob leaves: Alice's next signal meets "peer-unavailable", delivered to
  // her interface while her session goes on.
  ASSERT_TRUE(bob.client.disconnect());
  for (int i = 0; i < 200 && server_->stats().devices != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(alice.client.send_peer_signal(alice.registry, bob.fingerprint(),
                                            {PeerSignalType::kSessionStop, request_id, {}, false}));
  auto error = alice.events.message_of_type("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "peer-unavailable");
  EXPECT_TRUE(alice.client.connection_info().value().has_value());
}

TEST_F(CoreClientTest, SecondConnectionOfALiveDeviceIsRefused) {
  Core first("DESK");
  ASSERT_TRUE(first.connect(endpoint()));
  // The same identity (the same stored seed) from a second core.
  Core second("DESK", &first.credentials);
  ASSERT_EQ(second.fingerprint(), first.fingerprint());
  auto refused = second.connect(endpoint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "signaling server rejected device authentication: device-already-connected");
  EXPECT_TRUE(first.client.connection_info().value().has_value());
}

TEST_F(CoreClientTest, StalledConnectionIsReplacedByTheNewLogin) {
  FreezableProxy proxy(server_->port());
  Core stalled("LAPTOP");
  ASSERT_TRUE(stalled.connect(endpoint(proxy.port())));
  proxy.freeze(true);  // the old connection cannot answer the probe

  Core fresh("LAPTOP", &stalled.credentials);
  auto info = fresh.connect(endpoint());
  ASSERT_TRUE(info) << info.error().text();

  proxy.freeze(false);  // the old connection learns what happened
  auto status = stalled.events.take(
      "signaling-status", [](const Json& j) { return j.value("status", "") == "replaced"; });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["message"], "A newer app connection for this device replaced this session.");
  EXPECT_TRUE(fresh.client.connection_info().value().has_value());
}

}  // namespace
}  // namespace corvane::signal
