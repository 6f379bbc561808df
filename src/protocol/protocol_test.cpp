#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/fakes.h"

namespace corvane {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

const std::string kId = "0123456789abcdef0123456789abcdef";

// A real device key, so pairing peers pass the device rules.
struct PeerKey {
  PeerKey() {
    std::array<unsigned char, 32> seed{};
    seed.fill(7);
    KeyPair pair(seed);
    public_key = hex_encode(pair.public_key());
    fingerprint = fingerprint_of(pair.public_key());
  }
  std::string public_key;
  std::string fingerprint;
};

std::string peer_json(const PeerKey& key, std::string_view name = "Desk") {
  Json peer;
  peer["fingerprint"] = key.fingerprint;
  peer["publicKey"] = key.public_key;
  peer["displayName"] = name;
  return peer.dump();
}

TEST(ProtocolTest, RequestIdentifiersAndPairingCodes) {
  FakeRandom random;
  const std::string first = new_request_id(random);
  const std::string second = new_request_id(random);
  EXPECT_TRUE(is_request_id(first, true)) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(first, "0102030405060708090a0b0c0d0e0f10");  // high nibble first

  struct IdCase {
    std::string text;
    bool any_case;
    bool lowercase;
  };
  const IdCase ids[] = {
      {kId, true, true},
      {"0123456789ABCDEF0123456789abcdef", true, false},
      {kId.substr(1), false, false},
      {kId + "0", false, false},
      {"0123456789abcdeg0123456789abcdef", false, false},
      {"0123456789abcdef 123456789abcdef", false, false},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(is_request_id(c.text, false), c.any_case) << c.text;
    EXPECT_EQ(is_request_id(c.text, true), c.lowercase) << c.text;
  }

  EXPECT_TRUE(is_pairing_code("01234567"));
  for (std::string_view code :
       {"1234567", "123456789", "1234567a", " 1234567",
        // eight Arabic-Indic digits: digits, but not ASCII
        "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8"}) {
    EXPECT_FALSE(is_pairing_code(code)) << code;
  }
}

TEST(ProtocolTest, WritersProduceCompactJsonInMemberOrder) {
  EXPECT_EQ(
      write_authenticate("ab12", "Zoë's \"PC\"", "ff00"),
      R"({"type":"authenticate","publicKey":"ab12","displayName":"Zoë's \"PC\"","signature":"ff00"})");
  EXPECT_EQ(write_pairing_create(kId), R"({"type":"pairing-create","requestId":")" + kId + R"("})");
  const std::string digest(64, 'c');
  EXPECT_EQ(write_pairing_join(kId, "01234567", digest),
            R"({"type":"pairing-join","requestId":")" + kId +
                R"(","code":"01234567","commitment":")" + digest + R"("})");
  EXPECT_EQ(write_pairing_nonce(kId, digest),
            R"({"type":"pairing-nonce","requestId":")" + kId + R"(","nonce":")" + digest + R"("})");
  EXPECT_EQ(write_pairing_reveal(kId, digest), R"({"type":"pairing-reveal","requestId":")" + kId +
                                                   R"(","nonce":")" + digest + R"("})");
  EXPECT_EQ(write_pairing_verification(kId, "048291"),
            R"({"type":"pairing-verification","requestId":")" + kId +
                R"(","verificationCode":"048291"})");
  EXPECT_EQ(write_pairing_verification_failed(kId, "No \"trust\"."),
            R"({"type":"pairing-verification-failed","requestId":")" + kId +
                R"(","message":"No \"trust\"."})");
  EXPECT_EQ(write_pairing_decision(kId, false),
            R"({"type":"pairing-decision","requestId":")" + kId + R"(","approved":false})");

  const PeerSignal offer{PeerSignalType::kOffer, kId, "v=0\r\n", false};
  EXPECT_EQ(
      write_relay(" AbC ", offer),
      R"({"type":"relay","targetFingerprint":" AbC ","message":{"type":"offer","requestId":")" +
          kId + R"(","sdp":"v=0\r\n"}})");
  const PeerSignal decision{PeerSignalType::kDecision, kId, "", true};
  EXPECT_EQ(peer_signal_json(decision).dump(),
            R"({"type":"decision","requestId":")" + kId + R"(","approved":true})");
  const PeerSignal stop{PeerSignalType::kSessionStop, kId, "", false};
  EXPECT_EQ(peer_signal_json(stop).dump(),
            R"({"type":"session-stop","requestId":")" + kId + R"("})");
}

TEST(ProtocolTest, ReadsPeerSignalsWithExactlyTheirMembers) {
  struct Case {
    std::string json;
    std::optional<PeerSignal> signal;
    std::string error;
  };
  const std::string id = R"("requestId":")" + kId + R"(")";
  const Case cases[] = {
      {R"({"type":"access-request",)" + id + "}",
       PeerSignal{PeerSignalType::kAccessRequest, kId, "", false}, ""},
      {R"({)" + id + R"(,"challenge":"ab","type":"challenge"})",
       PeerSignal{PeerSignalType::kChallenge, kId, "ab", false}, ""},
      {R"({"type":"authentication",)" + id + R"(,"signature":"cd"})",
       PeerSignal{PeerSignalType::kAuthentication, kId, "cd", false}, ""},
      {R"({"type":"decision",)" + id + R"(,"approved":false})",
       PeerSignal{PeerSignalType::kDecision, kId, "", false}, ""},
      {R"({"type":"answer",)" + id + R"(,"sdp":"v=0"})",
       PeerSignal{PeerSignalType::kAnswer, kId, "v=0", false}, ""},
      {R"({"type":"ice-candidate",)" + id + R"(,"candidate":"{}"})",
       PeerSignal{PeerSignalType::kIceCandidate, kId, "{}", false}, ""},
      {R"({"type":"session-stop","requestId":"X"})",
       PeerSignal{PeerSignalType::kSessionStop, "X", "", false}, ""},
      {R"({)" + id + "}", std::nullopt, "missing field `type`"},
      {R"({"type":7,)" + id + "}", std::nullopt, "`type` must be a string"},
      {R"({"type":"Offer",)" + id + R"(,"sdp":"v=0"})", std::nullopt,
       "unknown signal type `Offer`"},
      {R"({"type":"offer",)" + id + "}", std::nullopt, "missing field `sdp`"},
      {R"({"type":"offer","sdp":"v=0"})", std::nullopt, "missing field `requestId`"},
      {R"({"type":"offer","requestId":1,"sdp":"v=0"})", std::nullopt,
       "`requestId` must be a string"},
      {R"({"type":"offer",)" + id + R"(,"sdp":null})", std::nullopt, "`sdp` must be a string"},
      {R"({"type":"decision",)" + id + R"(,"approved":"yes"})", std::nullopt,
       "`approved` must be a boolean"},
      {R"({"type":"offer",)" + id + R"(,"sdp":"v=0","extra":1})", std::nullopt,
       "unknown field `extra` for `offer`"},
      {R"({"type":"session-stop",)" + id + R"(,"sdp":"v=0"})", std::nullopt,
       "unknown field `sdp` for `session-stop`"},
  };
  for (const auto& c : cases) {
    auto read = read_peer_signal(Json::parse(c.json));
    if (c.signal) {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.signal) << c.json;
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

TEST(ProtocolTest, OutgoingChecksRefuseWithTheFirstFailingRule) {
  auto hex = [](std::size_t n) { return std::string(n, 'a'); };
  std::string sdp_max(49152, 'x');
  sdp_max.replace(0, 4, "\r\n\t ");
  std::string candidate_max(2048, 'c');
  struct Case {
    PeerSignalType type;
    std::string request_id;
    std::string text;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {PeerSignalType::kAccessRequest, "0123456789ABCDEF0123456789abcdef", "", ""},
      {PeerSignalType::kAccessRequest, kId.substr(0, 31), "", "invalid request identifier"},
      {PeerSignalType::kSessionStop, kId.substr(0, 31) + "g", "", "invalid request identifier"},
      // the request identifier is checked before the payload
      {PeerSignalType::kOffer, "x", "", "invalid request identifier"},
      {PeerSignalType::kChallenge, kId, hex(4096), ""},
      {PeerSignalType::kChallenge, kId, "AbCdEf", ""},
      {PeerSignalType::kChallenge, kId, hex(4098), "invalid authentication payload"},
      {PeerSignalType::kChallenge, kId, hex(4095), "invalid authentication payload"},
      {PeerSignalType::kAuthentication, kId, "", "invalid authentication payload"},
      {PeerSignalType::kAuthentication, kId, "ag", "invalid authentication payload"},
      {PeerSignalType::kOffer, kId, sdp_max, ""},
      {PeerSignalType::kAnswer, kId, sdp_max + "x", "invalid WebRTC description"},
      {PeerSignalType::kAnswer, kId, "", "invalid WebRTC description"},
      {PeerSignalType::kOffer, kId, "v=0\xc2\x85", "invalid WebRTC description"},  // U+0085
      {PeerSignalType::kOffer, kId, "v=0\x7f", "invalid WebRTC description"},
      {PeerSignalType::kOffer, kId, std::string("v=0\0", 4), "invalid WebRTC description"},
      {PeerSignalType::kOffer, kId, "s=Zo\xc3\xab \xc2\xa0", ""},  // U+00EB, U+00A0
      {PeerSignalType::kIceCandidate, kId, candidate_max, ""},
      {PeerSignalType::kIceCandidate, kId, candidate_max + "c", "invalid ICE candidate"},
      {PeerSignalType::kIceCandidate, kId, "", "invalid ICE candidate"},
      {PeerSignalType::kIceCandidate, kId, "a\tb", "invalid ICE candidate"},
      {PeerSignalType::kIceCandidate, kId, "a\rb", "invalid ICE candidate"},
      {PeerSignalType::kIceCandidate, kId, "a\nb", "invalid ICE candidate"},
      {PeerSignalType::kIceCandidate, kId, "a\xc2\x9f", "invalid ICE candidate"},
  };
  for (const auto& c : cases) {
    auto checked = check_outgoing_signal(PeerSignal{c.type, c.request_id, c.text, false});
    const std::string label =
        std::string(peer_signal_type_name(c.type)) + " " + std::to_string(c.text.size()) + " bytes";
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.has_value()) << label << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value()) << label;
      EXPECT_EQ(checked.error(), SignalingError::failed(c.failure)) << label;
      EXPECT_EQ(checked.error().text(), "signaling connection failed: " + c.failure);
    }
  }
}

TEST(ProtocolTest, ReadsServerMessagesAndNeverGuesses) {
  auto challenge = read_server_message(R"({"type":"challenge","nonce":"ab","extra":[1]})");
  ASSERT_TRUE(challenge && std::holds_alternative<ChallengeMessage>(*challenge));
  EXPECT_EQ(std::get<ChallengeMessage>(*challenge).nonce, "ab");

  auto error = read_server_message(R"({"code":"device-already-connected","type":"error"})");
  ASSERT_TRUE(error && std::holds_alternative<ServiceErrorMessage>(*error));
  EXPECT_EQ(std::get<ServiceErrorMessage>(*error).code, "device-already-connected");

  auto bare = read_server_message(R"({"type":"authenticated","fingerprint":"AB"})");
  ASSERT_TRUE(bare && std::holds_alternative<AuthenticatedMessage>(*bare));
  EXPECT_EQ(std::get<AuthenticatedMessage>(*bare).fingerprint, "AB");
  EXPECT_TRUE(std::get<AuthenticatedMessage>(*bare).ice_servers.empty());

  auto full = read_server_message(
      R"({"type":"authenticated","fingerprint":"ab","iceServers":[)"
      R"({"urls":["stun:stun.example"]},)"
      R"({"urls":["turn:turn.example:3478"],"username":"u","credential":"c","expiresAt":1800000100},)"
      R"({"urls":["stun:s"],"username":null,"credential":null,"expiresAt":null}]})");
  ASSERT_TRUE(full && std::holds_alternative<AuthenticatedMessage>(*full));
  const auto& servers = std::get<AuthenticatedMessage>(*full).ice_servers;
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], (SignalingIceServer{{"stun:stun.example"}, {}, {}, {}}));
  EXPECT_EQ(servers[1], (SignalingIceServer{{"turn:turn.example:3478"}, "u", "c", 1800000100}));
  EXPECT_EQ(servers[2], (SignalingIceServer{{"stun:s"}, {}, {}, {}}));

  for (
      std::string_view text : {
          "challenge",                                       // not JSON
          R"(["challenge"])",                                // not an object
          R"({"type":"hello","nonce":"ab"})",                // unknown type
          R"({"type":"challenge"})",                         // missing nonce
          R"({"type":"challenge","nonce":5})",               // wrong type
          R"({"type":"challenge","nonce":"a","type":"x"})",  // repeated member
          R"({"type":"error","code":null})",
          R"({"type":"authenticated"})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":null})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":{}})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"urls":["stun:s"],"extra":1}]})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"username":"u"}]})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"urls":"stun:s"}]})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"urls":[1]}]})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"urls":["turn:t:1"],"expiresAt":-1}]})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"urls":["turn:t:1"],"expiresAt":1.5}]})",
          R"({"type":"authenticated","fingerprint":"ab","iceServers":[{"urls":["turn:t:1"],"username":7}]})",
      }) {
    EXPECT_FALSE(read_server_message(text).has_value()) << text;
  }
}

TEST(ProtocolTest, IceServerUrlRule) {
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');  // 253 bytes
  struct Case {
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"stun:stunhost", true},
      {"stuns:stunhost:5349", true},
      {"turn:relayhost:3478?transport=udp", true},
      {"turns:relayhost:5349?transport=tcp", true},
      {"stun:192.0.2.1:3478", true},
      {"stun:[2001:db8::1]:3478", true},
      {"stun:[::ffff:192.0.2.1]", true},
      {"turn:[::1]:+3478", true},
      {"stun:h:00080", true},
      {"stun:" + long_host, true},
      {"stun:" + long_host + "d", false},
      {"stun:" + std::string(64, 'a'), false},
      {"turn:relayhost", false},                    // TURN needs a port
      {"stun:stunhost:3478?transport=udp", false},  // query only on TURN
      {"turn:relayhost:3478?transport=sctp", false},
      {"turn:relayhost:3478?", false},
      {"TURN:relayhost:3478", false},  // scheme is lower case
      {"stun:stunhost:0", false},
      {"stun:stunhost:65536", false},
      {"stun:stunhost:", false},
      {"stun:stunhost:+", false},
      {"stun:stunhost:-", false},
      {"stun:stunhost:-1", false},
      {"stun:[fe80::1", false},
      {"stun:[fe80::1]x", false},
      {"stun:[fe80::g]", false},
      {"stun:a:b:c", false},
      {"stun:-host", false},
      {"stun:host-", false},
      {"stun:.host", false},
      {"stun:host.", false},
      {"stun:a..b", false},
      {"stun:a_b", false},
      {"stun:", false},
      {"stun:host name", false},
      {"stun:host#x", false},
      {"stun:h\x7f", false},
      {"http:host", false},
      {"stunhost", false},
      {"stun:" + std::string(508, 'a'), false},  // 513 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_ice_url(c.url), c.valid) << c.url;
}

TEST(ProtocolTest, IceServerListIsAcceptedOrRefusedWhole) {
  const SignalingIceServer stun{{"stun:s"}, {}, {}, {}};
  const SignalingIceServer turn{{"turn:t:3478"}, "user", "secret", 1800000100};
  auto with = [](SignalingIceServer s, auto change) {
    change(s);
    return s;
  };
  struct Case {
    std::string label;
    std::vector<SignalingIceServer> servers;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"eight", std::vector<SignalingIceServer>(8, stun), true},
      {"nine", std::vector<SignalingIceServer>(9, stun), false},
      {"stun and turn", {stun, turn}, true},
      {"no url", {with(stun, [](auto& s) { s.urls.clear(); })}, false},
      {"eight urls", {with(stun, [](auto& s) { s.urls.assign(8, "stun:s"); })}, true},
      {"nine urls", {with(stun, [](auto& s) { s.urls.assign(9, "stun:s"); })}, false},
      {"bad url", {stun, with(stun, [](auto& s) { s.urls.push_back("stun:s:0"); })}, false},
      {"turn without expiry", {with(turn, [](auto& s) { s.expires_at.reset(); })}, false},
      {"turn without user", {with(turn, [](auto& s) { s.username.reset(); })}, false},
      {"turn with empty credential", {with(turn, [](auto& s) { s.credential = ""; })}, false},
      {"turn user 256", {with(turn, [](auto& s) { s.username = std::string(256, 'u'); })}, true},
      {"turn user 257", {with(turn, [](auto& s) { s.username = std::string(257, 'u'); })}, false},
      {"credential 1024",
       {with(turn, [](auto& s) { s.credential = std::string(1024, 'c'); })},
       true},
      {"credential 1025",
       {with(turn, [](auto& s) { s.credential = std::string(1025, 'c'); })},
       false},
      {"control in user", {with(turn, [](auto& s) { s.username = "a\tb"; })}, false},
      {"c1 control in credential",
       {with(turn, [](auto& s) { s.credential = "a\xc2\x80"; })},
       false},
      {"stun with user", {with(stun, [](auto& s) { s.username = "u"; })}, false},
      {"stun with expiry", {with(stun, [](auto& s) { s.expires_at = 1; })}, false},
      {"mixed needs credentials",
       {with(stun, [](auto& s) { s.urls.push_back("turns:t:5349"); })},
       false},
      {"mixed with credentials",
       {with(turn, [](auto& s) { s.urls.insert(s.urls.begin(), "stun:s"); })},
       true},
  };
  for (const auto& c : cases) {
    auto checked = check_ice_servers(c.servers);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.label;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "signaling server sent invalid ICE server configuration");
    }
  }
}

TEST(ProtocolTest, ConnectionInfoWritesEveryIceMember) {
  const SignalingConnectionInfo info{
      "WSS://Example/signal",
      "ABcd",
      {{{"stun:s"}, {}, {}, {}}, {{"turn:t:1", "turns:t:2"}, "u", "c", 1800000100}}};
  EXPECT_EQ(
      connection_info_json(info).dump(),
      R"({"endpoint":"WSS://Example/signal","fingerprint":"ABcd","iceServers":[)"
      R"({"urls":["stun:s"],"username":null,"credential":null,"expiresAt":null},)"
      R"({"urls":["turn:t:1","turns:t:2"],"username":"u","credential":"c","expiresAt":1800000100}]})");
}

TEST(ProtocolTest, PairingFrameSyntax) {
  const PeerKey key;
  const std::string peer = peer_json(key);
  const std::string id = R"("requestId":")" + kId + R"(")";
  const std::string upper_id = R"("requestId":"0123456789ABCDEF0123456789abcdef")";
  auto at = [](std::int64_t offset) { return std::to_string(kNow + offset); };
  const std::string bad_code = "Invalid pairing code response from signaling service.";
  const std::string bad_request = "Invalid pairing identity received from signaling service.";
  const std::string bad_result = "Invalid pairing result received from signaling service.";
  const std::string bad_error = "Invalid pairing error from signaling service.";
  const std::string bad_nonce = "Invalid pairing nonce received from signaling service.";
  const std::string bad_reveal = "Invalid pairing reveal received from signaling service.";
  const std::string digest = R"(")" + std::string(64, 'a') + R"(")";
  const std::string upper_digest = R"(")" + std::string(63, 'a') + R"(A")";
  const std::string short_digest = R"(")" + std::string(62, 'a') + R"(")";
  struct Case {
    std::string json;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"type":"pairing-code",)" + id + R"(,"code":"01234567","expiresAt":)" + at(330) +
           R"(,"note":"extra members are fine"})",
       ""},
      {R"({"type":"pairing-code",)" + id + R"(,"code":"01234567","expiresAt":)" + at(331) + "}",
       bad_code},
      {R"({"type":"pairing-code",)" + id + R"(,"code":"01234567","expiresAt":)" + at(0) + "}",
       bad_code},
      {R"({"type":"pairing-code",)" + id + R"(,"code":"01234567","expiresAt":1.8e9})", bad_code},
      {R"({"type":"pairing-code",)" + id + R"(,"code":"01234567","expiresAt":"1800000001"})",
       bad_code},
      {R"({"type":"pairing-code",)" + id + R"(,"code":"0123456","expiresAt":)" + at(1) + "}",
       bad_code},
      {R"({"type":"pairing-code",)" + upper_id + R"(,"code":"01234567","expiresAt":)" + at(1) + "}",
       bad_code},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(90) +
           "}",
       ""},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(91) +
           "}",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(90) +
           R"(,"extra":1})",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer_json(key, "   ") +
           R"(,"expiresAt":)" + at(90) + "}",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":{"fingerprint":")" + key.fingerprint +
           R"(","publicKey":")" + key.public_key + R"(","displayName":"Desk","x":1},"expiresAt":)" +
           at(90) + "}",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":{"fingerprint":")" + std::string(64, '0') +
           R"(","publicKey":")" + key.public_key + R"(","displayName":"Desk"},"expiresAt":)" +
           at(90) + "}",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(90) +
           R"(,"commitment":)" + digest + "}",
       ""},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(90) +
           R"(,"commitment":)" + upper_digest + "}",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(90) +
           R"(,"commitment":)" + short_digest + "}",
       bad_request},
      {R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer + R"(,"expiresAt":)" + at(90) +
           R"(,"commitment":null})",
       bad_request},
      {R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + digest + R"(,"peer":)" + peer + "}",
       ""},
      {R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + upper_digest + R"(,"peer":)" + peer +
           "}",
       bad_nonce},
      {R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + short_digest + R"(,"peer":)" + peer +
           "}",
       bad_nonce},
      {R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + digest + "}", bad_nonce},
      {R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + digest + R"(,"peer":)" +
           peer_json(key, "   ") + "}",
       bad_nonce},
      {R"({"type":"pairing-nonce",)" + upper_id + R"(,"nonce":)" + digest + R"(,"peer":)" + peer +
           "}",
       bad_nonce},
      {R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + digest + R"(,"peer":)" + peer +
           R"(,"extra":1})",
       bad_nonce},
      {R"({"type":"pairing-reveal",)" + id + R"(,"nonce":)" + digest + "}", ""},
      {R"({"type":"pairing-reveal",)" + id + R"(,"nonce":)" + upper_digest + "}", bad_reveal},
      {R"({"type":"pairing-reveal",)" + id + R"(,"nonce":)" + digest + R"(,"peer":)" + peer + "}",
       bad_reveal},
      {R"({"type":"pairing-reveal",)" + id + "}", bad_reveal},
      {R"({"type":"pairing-result",)" + id + R"(,"status":"approved","peer":)" + peer + "}", ""},
      {R"({"type":"pairing-result",)" + id + R"(,"status":"approved","peer":null})", ""},
      {R"({"type":"pairing-result",)" + id + R"(,"status":"rejected"})", ""},
      {R"({"type":"pairing-result",)" + id +
           R"(,"status":"approved","peer":{"fingerprint":"x",)"
           R"("publicKey":"y","displayName":"z"}})",
       ""},  // well-formed; acceptability is the state's
      {R"({"type":"pairing-result",)" + id + R"(,"status":"done"})", bad_result},
      {R"({"type":"pairing-result",)" + id + R"(,"status":"expired","note":1})", bad_result},
      {R"({"type":"pairing-result",)" + id + R"(,"status":"approved","peer":{"fingerprint":"x"}})",
       bad_result},
      {R"({"type":"pairing-result",)" + upper_id + R"(,"status":"rejected"})", bad_result},
      {R"({"type":"pairing-error",)" + id + R"(,"code":"pairing-expired","more":true})", ""},
      {R"({"type":"pairing-error","code":"pairing-expired"})", bad_error},
      {R"({"type":"pairing-error","requestId":5})", bad_error},
  };
  for (const auto& c : cases) {
    auto frame = read_pairing_frame(c.json, kNow);
    if (c.refusal.empty()) {
      EXPECT_TRUE(frame.has_value()) << c.json << ": " << frame.error();
    } else {
      ASSERT_FALSE(frame.has_value()) << c.json;
      EXPECT_EQ(frame.error(), c.refusal) << c.json;
    }
  }

  auto request = read_pairing_frame(R"({"type":"pairing-request",)" + id + R"(,"peer":)" + peer +
                                        R"(,"expiresAt":)" + at(60) + "}",
                                    kNow);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, (PairingFrame{PairingFrameKind::kRequest, kId, "", kNow + 60, "",
                                    PairingPeer{key.fingerprint, key.public_key, "Desk"}}));
  auto nonce = read_pairing_frame(
      R"({"type":"pairing-nonce",)" + id + R"(,"nonce":)" + digest + R"(,"peer":)" + peer + "}",
      kNow);
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(*nonce, (PairingFrame{PairingFrameKind::kNonce, kId, "", 0, "",
                                  PairingPeer{key.fingerprint, key.public_key, "Desk"}, "",
                                  std::string(64, 'a')}));
}

}  // namespace
}  // namespace corvane
