// Reading what devices send (strictly) and writing what the client
// expects: the service's own messages go through the client's readers.
#include "server/wire/messages.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "protocol/protocol.h"
#include "server/wire/websocket_frames.h"

namespace corvane::signal {
namespace {

const std::string kFp(64, 'a');
const std::string kRid = "0123456789abcdef0123456789abcdef";

class MessageReaderTest : public ::testing::Test {
 protected:
  std::expected<ClientMessage, ReadError> read(const std::string& text) {
    buffer_ = text;
    buffer_.append(kMessagePadding, '\0');
    return reader_.read(buffer_.data(), text.size());
  }
  MessageReader reader_{kMaxSignalingMessageBytes};
  std::string buffer_;
};

TEST_F(MessageReaderTest, AcceptsEachMessageWithExactlyItsMembers) {
  auto relay =
      read(R"({"type":"relay","targetFingerprint":"AB","message": {"type":"offer","requestId":")" +
           kRid + R"(","sdp":"x\ny"} })");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->kind, ClientMessageKind::kRelay);
  EXPECT_EQ(relay->target_fingerprint, "AB");
  // The sender's bytes.
  EXPECT_EQ(relay->message_json, R"({"type":"offer","requestId":")" + kRid + R"(","sdp":"x\ny"})");

  auto auth =
      read(R"({"displayName":"PC","type":"authenticate","signature":"00","publicKey":"11"})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->display_name, "PC");
  EXPECT_EQ(auth->signature, "00");

  auto join = read(R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"01234567"})");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->code, "01234567");
  EXPECT_EQ(join->commitment, "");
  const std::string digest(64, 'e');
  auto committed = read(R"({"commitment":")" + digest + R"(","type":"pairing-join","requestId":")" +
                        kRid + R"(","code":"01234567"})");
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->commitment, digest);
  for (const std::string type : {"pairing-nonce", "pairing-reveal"}) {
    auto step = read(R"({"type":")" + type + R"(","requestId":")" + kRid + R"(","nonce":")" +
                     digest + R"("})");
    ASSERT_TRUE(step) << type;
    EXPECT_EQ(step->kind, type == "pairing-nonce" ? ClientMessageKind::kPairingNonce
                                                  : ClientMessageKind::kPairingReveal);
    EXPECT_EQ(step->nonce, digest);
    EXPECT_EQ(step->request_id, kRid);
  }
  auto decision =
      read(R"({"type":"pairing-decision","requestId":")" + kRid + R"(","approved":false})");
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->approved);
  EXPECT_TRUE(read(R"({"type":"pairing-create","requestId":")" + kRid + R"("})"));
}

TEST_F(MessageReaderTest, RelayMessageWithEscapedNamesIsStillForwardedWhole) {
  const std::string candidate =
      R"({"type":"ice-candidate","candidate":"a}\"]","requestId":")" + kRid + R"("})";
  auto m = read(R"({"type":"relay","message":)" + candidate + R"(,"targetFingerprint":"x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_json, candidate);
  auto escaped =
      read(R"({"type":"relay","targetFingerprint":"x","mess\u0061ge":{"type":"session-stop",)"
           R"("requestId":")" +
           kRid + R"("}})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->message_json, R"({"type":"session-stop","requestId":")" + kRid + R"("})");
}

// A relayed message must be one of the peer signals, with exactly its
// members and each within the limits the sending app checks.
TEST_F(MessageReaderTest, RelayedMessageMustBeAPeerSignal) {
  const std::string id = R"("requestId":")" + kRid + "\"";
  const std::string upper_id = R"("requestId":")" + std::string(32, 'F') + "\"";
  auto relay = [](const std::string& message) {
    return R"({"type":"relay","targetFingerprint":"x","message":)" + message + "}";
  };
  const std::vector<std::string> accepted = {
      R"({"type":"access-request",)" + id + "}",
      R"({"type":"challenge",)" + id + R"(,"challenge":")" + std::string(4096, 'a') + "\"}",
      R"({"type":"authentication",)" + upper_id + R"(,"signature":"0A"})",
      R"({"type":"decision",)" + id + R"(,"approved":false})",
      R"({"type":"offer",)" + id + R"(,"sdp":"v=0\r\n\ta=x é"})",
      R"({"type":"answer",)" + id + R"(,"sdp":")" + std::string(kMaxSdpBytes, 's') + "\"}",
      R"({"type":"ice-candidate",)" + id + R"(,"candidate":")" +
          std::string(kMaxCandidateBytes, 'c') + "\"}",
      R"({"type":"session-stop",)" + id + "}",
      R"({"type":"offer",)" + id + R"(,"sdp":"v=0","sdpSignature":")" + std::string(128, 'a') +
          "\"}",
      R"({"type":"answer","sdpSignature":")" + std::string(128, '0') + R"(","sdp":"v=0",)" + id +
          "}",
  };
  for (const auto& m : accepted) EXPECT_TRUE(read(relay(m))) << m.substr(0, 80);

  const std::vector<std::string> refused = {
      "{}",
      R"({"n":1})",
      R"({"type":"hello",)" + id + "}",
      R"({"type":7,)" + id + "}",
      R"({"type":"access-request"})",
      R"({"type":"access-request","requestId":"0123"})",
      R"({"type":"access-request","requestId":7})",
      R"({"type":"access-request",)" + id + R"(,"extra":1})",
      R"({"type":"session-stop",)" + id + "," + id + "}",
      R"({"type":"offer",)" + id + "}",
      R"({"type":"offer",)" + id + R"(,"sdp":""})",
      R"({"type":"offer",)" + id + R"(,"sdp":7})",
      R"({"type":"offer",)" + id + R"(,"sdp":"a\u0000b"})",
      R"({"type":"answer",)" + id + R"(,"sdp":"\u0085"})",
      R"({"type":"answer",)" + id + R"(,"sdp":")" + std::string(kMaxSdpBytes + 1, 's') + "\"}",
      R"({"type":"offer",)" + id + R"(,"candidate":"x"})",
      R"({"type":"ice-candidate",)" + id + R"(,"candidate":"a\tb"})",
      R"({"type":"ice-candidate",)" + id + R"(,"candidate":")" +
          std::string(kMaxCandidateBytes + 1, 'c') + "\"}",
      R"({"type":"challenge",)" + id + R"(,"challenge":"abc"})",
      R"({"type":"challenge",)" + id + R"(,"challenge":"zz"})",
      R"({"type":"authentication",)" + id + R"(,"signature":")" + std::string(4098, 'a') + "\"}",
      R"({"type":"decision",)" + id + R"(,"approved":"yes"})",
      R"({"type":"decision",)" + id + "}",
      // The description's signature: only on offers and answers, exactly
      // 128 lower-case hex digits, once.
      R"({"type":"ice-candidate",)" + id + R"(,"candidate":"c","sdpSignature":")" +
          std::string(128, 'a') + "\"}",
      R"({"type":"session-stop",)" + id + R"(,"sdpSignature":")" + std::string(128, 'a') + "\"}",
      R"({"type":"offer",)" + id + R"(,"sdp":"v=0","sdpSignature":")" + std::string(128, 'A') +
          "\"}",
      R"({"type":"offer",)" + id + R"(,"sdp":"v=0","sdpSignature":")" + std::string(126, 'a') +
          "\"}",
      R"({"type":"offer",)" + id + R"(,"sdp":"v=0","sdpSignature":7})",
      R"({"type":"offer",)" + id + R"(,"sdpSignature":")" + std::string(128, 'a') + "\"}",
      R"({"type":"answer",)" + id + R"(,"sdp":"v=0","sdpSignature":")" + std::string(128, 'a') +
          R"(","sdpSignature":")" + std::string(128, 'b') + "\"}",
  };
  for (const auto& m : refused) {
    auto r = read(relay(m));
    ASSERT_FALSE(r) << m.substr(0, 80);
    EXPECT_EQ(r.error(), ReadError::kInvalidMembers) << m.substr(0, 80);
  }
}

// The size limit holds the largest legal relay: a description of the
// longest length, every byte of it escaped as \u00XX by the sender's JSON
// writer.
TEST_F(MessageReaderTest, LargestLegalRelayFitsTheMessageLimit) {
  std::string sdp;
  const std::string_view line = "a=x\r\n\t";
  for (std::size_t i = 0; i < kMaxSdpBytes; ++i) {
    char escaped[7];
    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                  static_cast<unsigned char>(line[i % line.size()]));
    sdp += escaped;
  }
  const std::string message = R"({"type":"relay","targetFingerprint":")" + std::string(64, 'A') +
                              R"(","message":{"type":"answer","requestId":")" + kRid +
                              R"(","sdpSignature":")" + std::string(128, 'f') + R"(","sdp":")" +
                              sdp + "\"}}";
  ASSERT_LE(message.size(), kMaxSignalingMessageBytes);
  EXPECT_TRUE(read(message));
  // One more description byte breaks the description's own limit.
  const std::string longer = message.substr(0, message.size() - 3) + "\\u0061\"}}";
  EXPECT_LE(longer.size(), kMaxSignalingMessageBytes);
  EXPECT_FALSE(read(longer));
}

TEST_F(MessageReaderTest, RefusesWhatIsNotExactlyAMessage) {
  struct Case {
    std::string text;
    ReadError error;
  };
  const std::vector<Case> cases = {
      {"not json", ReadError::kNotJson},
      {"{\"type\":\"relay\"", ReadError::kNotJson},
      {"{\"type\":\"a\xff\"}", ReadError::kNotJson},
      {"[1,2]", ReadError::kUnknownType},
      {R"({"type":"hello"})", ReadError::kUnknownType},
      {R"({"kind":"relay"})", ReadError::kUnknownType},
      {R"({"type":"relay","targetFingerprint":"x","message":[]})", ReadError::kInvalidMembers},
      {R"({"type":"relay","targetFingerprint":1,"message":{}})", ReadError::kInvalidMembers},
      {R"({"type":"relay","targetFingerprint":"x","message":{"type":"session-stop","requestId":")" +
           kRid + R"("},"extra":1})",
       ReadError::kInvalidMembers},
      {R"({"type":"relay","targetFingerprint":"x","targetFingerprint":"y","message":{}})",
       ReadError::kInvalidMembers},
      {R"({"type":"authenticate","publicKey":"1","displayName":"x"})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-create","requestId":")" + std::string(32, 'A') + R"("})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-create","requestId":"0123"})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"1234567"})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"1234567a"})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-decision","requestId":")" + kRid + R"(","approved":"yes"})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"01234567","commitment":")" +
           std::string(63, 'e') + R"(E"})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid +
           R"(","code":"01234567","commitment":null})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"01234567","note":")" +
           std::string(64, 'e') + R"("})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-nonce","requestId":")" + kRid + R"(","nonce":")" + std::string(62, 'e') +
           R"("})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-reveal","requestId":")" + kRid + R"(","nonce":")" +
           std::string(64, 'e') + R"(","peer":{}})",
       ReadError::kInvalidMembers},
      {R"({"type":"pairing-reveal","requestId":")" + std::string(32, 'A') + R"(","nonce":")" +
           std::string(64, 'e') + R"("})",
       ReadError::kInvalidMembers},
  };
  for (const auto& c : cases) {
    auto m = read(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(MessageTextTest, FindsEveryBidiControl) {
  for (const char* text : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D",
                           "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    EXPECT_TRUE(has_bidi_control(std::string("PC ") + text + "x")) << text;
    EXPECT_TRUE(has_bidi_control(text)) << text;
  }
  for (const char* text :
       {"Office PC", "Büro \u00e9\u4e2d", "\u200D\u2060\u2029\u206A", "\u061B", ""}) {
    EXPECT_FALSE(has_bidi_control(text)) << text;
  }
}

TEST(MessageWriterTest, TheClientReadsWhatTheServiceWrites) {
  EXPECT_TRUE(std::holds_alternative<ChallengeMessage>(
      *read_server_message(write_challenge(std::string(64, '0')))));
  auto authenticated = read_server_message(write_authenticated(
      kFp,
      R"([{"urls":["stun:s.example"]},{"urls":["turn:t.example:3478"],"username":"1:a","credential":"c","expiresAt":1}])"));
  ASSERT_TRUE(authenticated);
  const auto& a = std::get<AuthenticatedMessage>(*authenticated);
  EXPECT_EQ(a.fingerprint, kFp);
  ASSERT_EQ(a.ice_servers.size(), 2u);
  EXPECT_EQ(a.ice_servers[1].username, "1:a");
  EXPECT_EQ(std::get<ServiceErrorMessage>(*read_server_message(write_error("rate-limited"))).code,
            "rate-limited");

  const std::int64_t now = 1'800'000'000;
  EXPECT_TRUE(read_pairing_frame(write_pairing_code(kRid, "00000001", now + 300), now));
  EXPECT_TRUE(read_pairing_frame(write_pairing_error(kRid, "invalid-code"), now));
  auto rejected = read_pairing_frame(write_pairing_result(kRid, "rejected", nullptr), now);
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->peer);
  const std::string digest(64, 'd');
  auto reveal = read_pairing_frame(write_pairing_reveal(kRid, digest), now);
  ASSERT_TRUE(reveal);
  EXPECT_EQ(reveal->nonce, digest);
}

TEST(MessageWriterTest, RelayFrameIsOneTextFrameWithTheSenderAndTheMessage) {
  std::string out;
  const std::string message(200, 'x');
  append_relay_frame(out, kFp, "\"" + message + "\"");
  EXPECT_EQ(out.size(), relay_frame_size(kFp, "\"" + message + "\""));
  const std::string payload =
      R"({"type":"relay","fromFingerprint":")" + kFp + R"(","message":")" + message + "\"}";
  std::string expected;
  append_frame(expected, Opcode::kText, payload);
  EXPECT_EQ(out, expected);
}

TEST(MessageWriterTest, StringsAreEscaped) {
  std::string out;
  append_json_string(out, "a\"b\\c\n\x01é");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\u000a\\u0001é\"");
}

}  // namespace
}  // namespace corvane::signal
