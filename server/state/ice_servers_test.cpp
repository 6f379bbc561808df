#include "server/state/ice_servers.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"

namespace corvane::signal {
namespace {

TEST(IceServersTest, TurnPasswordIsBase64HmacSha1) {
  // RFC 2202-style vector, computed independently with `openssl dgst -sha1 -hmac key`.
  EXPECT_EQ(turn_password("key", "The quick brown fox jumps over the lazy dog"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST(IceServersTest, EveryLoginGetsItsOwnTimeLimitedCredential) {
  IceSettings s;
  s.stun_urls = {"stun:stun.example", "stuns:stun.example:5349"};
  s.turn_urls = {"turn:turn.example:3478?transport=tcp"};
  s.turn_secret = "secret";
  s.turn_ttl = std::chrono::seconds(600);
  auto servers = IceServers::create(s);
  ASSERT_TRUE(servers) << servers.error();
  const std::string fp(64, 'b');
  const std::string json = servers->json_for(fp, 1'700'000'000);
  const std::string user = "1700000600:" + fp;
  EXPECT_EQ(json, R"([{"urls":["stun:stun.example","stuns:stun.example:5349"]},)"
                  R"({"urls":["turn:turn.example:3478?transport=tcp"],"username":")" +
                      user + R"(","credential":")" + turn_password("secret", user) +
                      R"(","expiresAt":1700000600}])");
  // What the client would make of it.
  auto message = read_server_message(R"({"type":"authenticated","fingerprint":"x","iceServers":)" +
                                     json + "}");
  ASSERT_TRUE(message);
  EXPECT_TRUE(check_ice_servers(std::get<AuthenticatedMessage>(*message).ice_servers));

  auto none = IceServers::create({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->json_for(fp, 1), "[]");
}

TEST(IceServersTest, RefusesAListTheClientWouldRefuse) {
  auto with = [](std::vector<std::string> stun, std::vector<std::string> turn,
                 std::string secret = "s") {
    IceSettings s;
    s.stun_urls = std::move(stun);
    s.turn_urls = std::move(turn);
    s.turn_secret = std::move(secret);
    return IceServers::create(std::move(s)).has_value();
  };
  EXPECT_TRUE(with({"stun:a.example"}, {"turn:b.example:3478"}));
  EXPECT_FALSE(with({"turn:b.example:3478"}, {}));  // a TURN URL given as STUN
  EXPECT_FALSE(with({}, {"stun:a.example"}));       // and the other way round
  EXPECT_FALSE(with({}, {"turn:b.example"}));       // TURN needs a port
  EXPECT_FALSE(with({"STUN:a.example"}, {}));       // scheme in capitals
  EXPECT_FALSE(with({"stun:a.example:3478?transport=udp"}, {}));
  EXPECT_FALSE(with({}, {"turn:b.example:3478"}, ""));  // no secret
  std::vector<std::string> many(65, "stun:a.example");  // 9 servers of 8
  EXPECT_FALSE(with(many, {}));
  many.resize(64);
  EXPECT_TRUE(with(many, {}));
}

}  // namespace
}  // namespace corvane::signal
