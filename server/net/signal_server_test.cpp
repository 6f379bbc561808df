// The service over real TLS WebSockets on loopback, driven message by
// message with the Beast test client: logins, the one-connection-per-device
// rule, the relay, pairing end to end, the transport's refusals and the
// abuse limits.
#include "server/net/signal_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "device_identity/identity.h"
#include "protocol/protocol.h"
#include "server/state/ice_servers.h"
#include "server/testing/server_fixture.h"

namespace corvane::signal {
namespace {

using ::testing::HasSubstr;
using namespace corvane::signal::testing;
using SignalServerTest = ServerFixture;

TEST_F(SignalServerTest, LoginConfirmsTheComputedFingerprintAndMintsTurnCredentials) {
  start();
  TestDevice device("  Office PC  ");
  WsTestClient client(port());
  ASSERT_EQ(client.connect(), 101);
  auto reply = client.login(device);
  ASSERT_TRUE(reply);
  EXPECT_EQ(client.nonce().size(), 64u);
  EXPECT_EQ(json_string(*reply, "type"), "authenticated");
  EXPECT_EQ(json_string(*reply, "fingerprint"), device.fingerprint());

  const std::string servers = json_member(*reply, "iceServers");
  EXPECT_THAT(servers, HasSubstr(R"({"urls":["stun:stun.corvane.test:3478"]})"));
  // The TURN entry: "{expiry}:{fingerprint}" and base64(HMAC-SHA1).
  const auto user_at = servers.find("\"username\":\"") + 12;
  const std::string user = servers.substr(user_at, servers.find('"', user_at) - user_at);
  EXPECT_THAT(user, HasSubstr(":" + device.fingerprint()));
  const auto expiry = std::stoll(user.substr(0, user.find(':')));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now + 3600), 5);
  EXPECT_THAT(servers,
              HasSubstr("\"credential\":\"" + turn_password("turn-secret-for-tests", user) + "\""));
  EXPECT_THAT(servers, HasSubstr("\"expiresAt\":" + std::to_string(expiry)));

  // Two logins never see the same nonce.
  WsTestClient other(port());
  ASSERT_EQ(other.connect(), 101);
  ASSERT_TRUE(other.login(TestDevice()));
  EXPECT_NE(other.nonce(), client.nonce());
}

TEST_F(SignalServerTest, BadLoginsAreRefusedAndClosed) {
  start();
  TestDevice device;
  TestDevice other;
  // A key of small order: a valid encoding that must never be an identity.
  const std::string small_order_key =
      "0100000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> message;
  };
  const std::vector<Case> cases = {
      {"signature by another key",
       [&](const std::string& nonce) {
         std::string m = device.authenticate_message(nonce);
         const std::string theirs = other.sign_login(nonce);
         return m.replace(m.find(device.sign_login(nonce)), 128, theirs);
       }},
      {"signature over another nonce",
       [&](const std::string&) { return device.authenticate_message(std::string(64, 'a')); }},
      {"small-order public key",
       [&](const std::string& nonce) {
         std::string m = device.authenticate_message(nonce);
         return m.replace(m.find(device.public_key_hex()), 64, small_order_key);
       }},
      {"display name of 65 characters",
       [&](const std::string& nonce) {
         TestDevice named(std::string(65, 'x'));
         return named.authenticate_message(nonce);
       }},
      {"display name with a tab",
       [&](const std::string& nonce) { return TestDevice("a\tb").authenticate_message(nonce); }},
      {"blank display name",
       [&](const std::string& nonce) { return TestDevice("   ").authenticate_message(nonce); }},
      {"display name with a right-to-left override",
       [&](const std::string& nonce) {
         return TestDevice("Office \u202Egnp.exe").authenticate_message(nonce);
       }},
      {"display name with a left-to-right isolate",
       [&](const std::string& nonce) {
         return TestDevice("Office \u2066PC").authenticate_message(nonce);
       }},
      {"extra member",
       [&](const std::string& nonce) {
         std::string m = device.authenticate_message(nonce);
         return m.insert(m.size() - 1, R"(,"fingerprint":"x")");
       }},
      {"missing signature",
       [&](const std::string&) {
         return R"({"type":"authenticate","publicKey":")" + device.public_key_hex() +
                R"(","displayName":"x"})";
       }},
      {"truncated signature",
       [&](const std::string& nonce) {
         std::string m = device.authenticate_message(nonce);
         return m.erase(m.find(device.sign_login(nonce)), 2);
       }},
      {"not JSON", [&](const std::string&) { return std::string("hello"); }},
      {"relay before login",
       [&](const std::string&) { return relay_to(device.fingerprint(), R"({"type":"x"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient client(port());
    ASSERT_EQ(client.connect(), 101);
    auto challenge = client.read();
    ASSERT_TRUE(challenge);
    const std::string nonce = json_string(*challenge, "nonce");
    client.send(c.message(nonce));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"type":"error","code":"authentication-failed"})");
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(client.closed());
  }
  EXPECT_EQ(server_->stats().devices, 0u);
}

TEST_F(SignalServerTest, SilentLoginTimesOut) {
  ServerOptions o = options();
  o.login_timeout = 300ms;
  start(std::move(o));
  WsTestClient client(port());
  ASSERT_EQ(client.connect(), 101);
  ASSERT_TRUE(client.read());  // the challenge
  auto reply = client.read(3s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"type":"error","code":"authentication-failed"})");
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(client.closed());
}

TEST_F(SignalServerTest, RelayCarriesTheAuthenticatedSenderAndFindsTargetsLoosely) {
  start();
  TestDevice alice("Alice"), bob("Bob");
  auto a = login(alice);
  auto b = login(bob);

  const std::string signal =
      R"({"type":"offer","requestId":"00112233445566778899aabbccddeeff","sdp":"v=0\r\n"})";
  // Target in capitals with surrounding spaces.
  a->send(relay_to("  " + upper(bob.fingerprint()) + " ", signal));
  auto got = b->read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"type":"relay","fromFingerprint":")" + alice.fingerprint() +
                      R"(","message":)" + signal + "}");

  // And back, many in order.
  for (int i = 0; i < 50; ++i) b->send(relay_to(alice.fingerprint(), signal_n(i)));
  for (int i = 0; i < 50; ++i) {
    auto m = a->read();
    ASSERT_TRUE(m);
    EXPECT_EQ(json_member(*m, "message"), signal_n(i));
    EXPECT_EQ(json_string(*m, "fromFingerprint"), bob.fingerprint());
  }

  // Unknown targets, a message that is not a peer signal, and a sender
  // naming itself are refused; the connection stays usable.
  a->send(relay_to(TestDevice().fingerprint(), signal_n(1)));
  EXPECT_EQ(a->read(), R"({"type":"error","code":"peer-unavailable"})");
  a->send(relay_to("not-a-fingerprint", signal_n(1)));
  EXPECT_EQ(a->read(), R"({"type":"error","code":"peer-unavailable"})");
  a->send(relay_to(bob.fingerprint(), R"("text")"));
  EXPECT_EQ(a->read(), R"({"type":"error","code":"invalid-message"})");
  a->send(relay_to(bob.fingerprint(), R"({"type":"offer","sdp":"v=0"})"));
  EXPECT_EQ(a->read(), R"({"type":"error","code":"invalid-message"})");
  a->send(R"({"type":"relay","targetFingerprint":")" + bob.fingerprint() +
          R"(","fromFingerprint":")" + TestDevice().fingerprint() + R"(","message":)" +
          signal_n(1) + "}");
  EXPECT_EQ(a->read(), R"({"type":"error","code":"invalid-message"})");
  a->send(R"({"type":"relay","targetFingerprint":"x","targetFingerprint":")" + bob.fingerprint() +
          R"(","message":)" + signal_n(1) + "}");
  EXPECT_EQ(a->read(), R"({"type":"error","code":"invalid-message"})");
  a->send(relay_to(bob.fingerprint(), signal_n(7)));
  auto after = b->read();
  ASSERT_TRUE(after);
  EXPECT_EQ(json_member(*after, "message"), signal_n(7));
  EXPECT_FALSE(b->read(200ms));  // nothing of the refused ones arrived
}

TEST_F(SignalServerTest, OneLiveConnectionPerDevice) {
  start();
  TestDevice device;
  auto first = login(device);

  // The first connection answers the probe (the client reads, so Beast
  // answers pings): the newcomer is refused.
  std::thread reader([&] { (void)first->read(3s); });
  WsTestClient second(port());
  ASSERT_EQ(second.connect(), 101);
  auto reply = second.login(device);
  reader.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"type":"error","code":"device-already-connected"})");
  EXPECT_FALSE(second.read());

  // Now the first one stays silent (nothing reads it, so no pong): after
  // the probe time the newcomer takes over and the old one is told.
  WsTestClient third(port());
  ASSERT_EQ(third.connect(), 101);
  auto taken = third.login(device);
  ASSERT_TRUE(taken);
  EXPECT_EQ(json_string(*taken, "type"), "authenticated");
  std::optional<std::string> told;
  while (auto m = first->read(3s)) told = m;  // skips the probe's ping
  EXPECT_EQ(told, R"({"type":"error","code":"connection-replaced"})");
  EXPECT_TRUE(first->closed());

  // Relays now reach the new connection.
  auto sender = login(TestDevice());
  sender->send(relay_to(device.fingerprint(), signal_n(3)));
  auto got = third.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(json_member(*got, "message"), signal_n(3));
}

TEST_F(SignalServerTest, TransportRefusals) {
  start();
  EXPECT_EQ(http_get(port(), "/healthz").status, 200);
  EXPECT_EQ(http_get(port(), "/other").status, 404);
  EXPECT_EQ(http_get(port(), "/signal").status, 426);  // not an upgrade

  WsTestClient foreign(port(), {.origin = "https://evil.example"});
  EXPECT_EQ(foreign.connect(), 403);
  WsTestClient allowed(port(), {.origin = "https://APP.corvane.test"});
  EXPECT_EQ(allowed.connect(), 101);
  WsTestClient elsewhere(port(), {.path = "/other"});
  EXPECT_EQ(elsewhere.connect(), 404);

  TestDevice alice, bob;
  auto b = login(bob);
  // The largest legal relay (the longest description, every byte escaped
  // by the sender's JSON writer) passes; a message beyond the limit closes
  // the connection with 1009.
  {
    auto a = login(alice);
    std::string sdp;
    for (std::size_t i = 0; i < kMaxSdpBytes; ++i) sdp += i % 2 == 0 ? "\\u000d" : "\\u000a";
    const std::string signal =
        R"({"type":"offer","requestId":"00112233445566778899aabbccddeeff","sdp":")" + sdp + "\"}";
    a->send(relay_to(bob.fingerprint(), signal));
    EXPECT_EQ(b->read(), R"({"type":"relay","fromFingerprint":")" + alice.fingerprint() +
                             R"(","message":)" + signal + "}");
    a->send(std::string(kMaxSignalingMessageBytes + 1, ' '));
    EXPECT_FALSE(a->read());
    EXPECT_EQ(a->close_code(), 1009);
  }
  {
    auto a = login(alice);
    a->send_binary(R"({"type":"relay"})");
    EXPECT_FALSE(a->read());
    EXPECT_EQ(a->close_code(), 1003);
  }
}

TEST_F(SignalServerTest, MessageFloodIsAnsweredWithRateLimited) {
  ServerOptions o = options();
  o.messages_per_second = 20;
  start(std::move(o));
  TestDevice alice, bob;
  auto a = login(alice);
  auto b = login(bob);
  for (int i = 0; i < 200; ++i) a->send(relay_to(bob.fingerprint(), signal_n(i)));
  EXPECT_EQ(a->read(), R"({"type":"error","code":"rate-limited"})");
  int delivered = 0;
  while (b->read(300ms)) ++delivered;
  EXPECT_GE(delivered, 20);
  EXPECT_LT(delivered, 60);
}

TEST_F(SignalServerTest, LoginAndConnectionLimitsPerAddress) {
  {
    ServerOptions o = options();
    o.limits.logins_per_address_per_minute = 3;
    start(std::move(o));
    for (int i = 0; i < 3; ++i) {
      WsTestClient c(port());
      ASSERT_EQ(c.connect(), 101);
      EXPECT_THAT(c.read().value_or(""), HasSubstr("\"challenge\""));
    }
    WsTestClient fourth(port());
    ASSERT_EQ(fourth.connect(), 101);
    EXPECT_EQ(fourth.read(), R"({"type":"error","code":"rate-limited"})");
    EXPECT_FALSE(fourth.read());
    server_->stop();
  }
  {
    ServerOptions o = options();
    o.limits.connections_per_address = 2;
    start(std::move(o));
    WsTestClient one(port()), two(port()), three(port());
    ASSERT_EQ(one.connect(), 101);
    ASSERT_EQ(two.connect(), 101);
    // Refused at accept, before any TLS.
    EXPECT_EQ(three.connect(), 0);
    EXPECT_THAT(two.read().value_or(""), HasSubstr("\"challenge\""));
  }
}

TEST_F(SignalServerTest, IdleConnectionsArePingedAndSilentOnesClosed) {
  ServerOptions o = options();
  o.ping_interval = 200ms;
  o.idle_timeout = 1s;
  start(std::move(o));
  TestDevice lively, silent;
  auto a = login(lively);
  auto b = login(silent);
  // `a` keeps reading (and so answers pings); `b` reads nothing.
  EXPECT_FALSE(a->read(2500ms));
  EXPECT_FALSE(a->closed());
  EXPECT_FALSE(b->read(100ms));
  // (Its pongs to the buffered pings meet a closed socket, so the close
  // code may not be readable any more: the connection is gone either way.)
  EXPECT_TRUE(b->closed());
  wait_for_devices(1);
}

TEST_F(SignalServerTest, PairingEndToEnd) {
  start();
  TestDevice owner_device("Owner PC"), joiner_device("Joiner PC");
  auto owner = login(owner_device);
  auto joiner = login(joiner_device);
  const std::string create_id = "0123456789abcdef0123456789abcdef";
  const std::string join_id = "fedcba9876543210fedcba9876543210";

  owner->send(R"({"type":"pairing-create","requestId":")" + create_id + R"("})");
  auto code_msg = owner->read();
  ASSERT_TRUE(code_msg);
  EXPECT_EQ(json_string(*code_msg, "type"), "pairing-code");
  EXPECT_EQ(json_string(*code_msg, "requestId"), create_id);
  const std::string code = json_string(*code_msg, "code");
  ASSERT_EQ(code.size(), 8u);

  // A wrong code first.
  const std::string wrong = code == "00000000" ? "00000001" : "00000000";
  joiner->send(R"({"type":"pairing-join","requestId":")" + join_id + R"(","code":")" + wrong +
               R"("})");
  EXPECT_EQ(joiner->read(), R"({"type":"pairing-error","requestId":")" + join_id +
                                R"(","code":"invalid-or-expired-code"})");

  const std::string commitment(64, '7');
  joiner->send(R"({"type":"pairing-join","requestId":")" + join_id + R"(","code":")" + code +
               R"(","commitment":")" + commitment + R"("})");
  auto request = owner->read();
  ASSERT_TRUE(request);
  EXPECT_EQ(json_string(*request, "type"), "pairing-request");
  EXPECT_EQ(json_string(*request, "requestId"), join_id);
  EXPECT_EQ(json_member(*request, "peer"),
            R"({"fingerprint":")" + joiner_device.fingerprint() + R"(","publicKey":")" +
                joiner_device.public_key_hex() + R"(","displayName":"Joiner PC"})");
  EXPECT_EQ(json_string(*request, "commitment"), commitment);

  // The owner's nonce reaches the joiner with the owner's identity; the
  // joiner's reveal reaches the owner.
  const std::string owner_nonce(64, '1'), joiner_nonce(64, '2');
  owner->send(R"({"type":"pairing-nonce","requestId":")" + join_id + R"(","nonce":")" +
              owner_nonce + R"("})");
  auto nonce = joiner->read();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(json_string(*nonce, "type"), "pairing-nonce");
  EXPECT_EQ(json_string(*nonce, "nonce"), owner_nonce);
  EXPECT_EQ(json_member(*nonce, "peer"), R"({"fingerprint":")" + owner_device.fingerprint() +
                                             R"(","publicKey":")" + owner_device.public_key_hex() +
                                             R"(","displayName":"Owner PC"})");
  joiner->send(R"({"type":"pairing-reveal","requestId":")" + join_id + R"(","nonce":")" +
               joiner_nonce + R"("})");
  EXPECT_EQ(owner->read(), R"({"type":"pairing-reveal","requestId":")" + join_id +
                               R"(","nonce":")" + joiner_nonce + R"("})");

  // Nobody but the owner's connection can decide.
  joiner->send(R"({"type":"pairing-decision","requestId":")" + join_id + R"(","approved":true})");
  EXPECT_EQ(joiner->read(), R"({"type":"pairing-error","requestId":")" + join_id +
                                R"(","code":"pairing-not-pending"})");

  owner->send(R"({"type":"pairing-decision","requestId":")" + join_id + R"(","approved":true})");
  auto owner_result = owner->read();
  auto joiner_result = joiner->read();
  ASSERT_TRUE(owner_result && joiner_result);
  EXPECT_EQ(json_string(*owner_result, "status"), "approved");
  EXPECT_EQ(json_string(*joiner_result, "status"), "approved");
  EXPECT_THAT(json_member(*owner_result, "peer"), HasSubstr(joiner_device.fingerprint()));
  EXPECT_THAT(json_member(*joiner_result, "peer"), HasSubstr(owner_device.fingerprint()));
  EXPECT_THAT(json_member(*joiner_result, "peer"), HasSubstr("Owner PC"));

  // The code was used up.
  const std::string again_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  joiner->send(R"({"type":"pairing-join","requestId":")" + again_id + R"(","code":")" + code +
               R"("})");
  EXPECT_EQ(joiner->read(), R"({"type":"pairing-error","requestId":")" + again_id +
                                R"(","code":"invalid-or-expired-code"})");

  // A request identifier the client could not match is not answered with
  // a pairing error.
  joiner->send(R"({"type":"pairing-create","requestId":"ABCDEF0123456789ABCDEF0123456789"})");
  EXPECT_EQ(joiner->read(), R"({"type":"error","code":"invalid-message"})");
}

TEST_F(SignalServerTest, StopSaysGoodbyeToEveryConnection) {
  start();
  auto a = login(TestDevice());
  WsTestClient waiting(port());
  ASSERT_EQ(waiting.connect(), 101);
  ASSERT_TRUE(waiting.read());  // challenge
  std::thread stopper([&] { server_->stop(); });
  EXPECT_FALSE(a->read(2s));
  EXPECT_EQ(a->close_code(), 1001);
  EXPECT_FALSE(waiting.read(2s));
  EXPECT_EQ(waiting.close_code(), 1001);
  stopper.join();
  EXPECT_EQ(server_->stats().connections, 0u);
}

}  // namespace
}  // namespace corvane::signal
