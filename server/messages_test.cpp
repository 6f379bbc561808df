// Reading what devices send (strictly) and writing what the client
// expects: the service's own messages go through the client's readers.
#include "server/messages.h"

#include <gtest/gtest.h>

#include "server/websocket_frames.h"
#include "protocol/protocol.h"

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
  MessageReader reader_{64 * 1024};
  std::string buffer_;
};

TEST_F(MessageReaderTest, AcceptsEachMessageWithExactlyItsMembers) {
  auto relay = read(R"({"type":"relay","targetFingerprint":"AB","message": {"type":"offer","sdp":"x\ny"} })");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->kind, ClientMessageKind::kRelay);
  EXPECT_EQ(relay->target_fingerprint, "AB");
  EXPECT_EQ(relay->message_json, R"({"type":"offer","sdp":"x\ny"})");  // the sender's bytes

  auto auth = read(R"({"displayName":"PC","type":"authenticate","signature":"00","publicKey":"11"})");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->display_name, "PC");
  EXPECT_EQ(auth->signature, "00");

  auto join = read(R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"01234567"})");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->code, "01234567");
  auto decision = read(R"({"type":"pairing-decision","requestId":")" + kRid + R"(","approved":false})");
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->approved);
  EXPECT_TRUE(read(R"({"type":"pairing-create","requestId":")" + kRid + R"("})"));
}

TEST_F(MessageReaderTest, RelayMessageWithEscapedNamesIsStillForwardedWhole) {
  auto m = read(R"({"type":"relay","message":{"a":[1,{"b":"}"}]},"targetFingerprint":"x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_json, R"({"a":[1,{"b":"}"}]})");
  auto escaped = read(R"({"type":"relay","targetFingerprint":"x","mess\u0061ge":{"k":"v"}})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->message_json, R"({"k":"v"})");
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
      {R"({"type":"relay","targetFingerprint":"x","message":{},"extra":1})", ReadError::kInvalidMembers},
      {R"({"type":"relay","targetFingerprint":"x","targetFingerprint":"y","message":{}})",
       ReadError::kInvalidMembers},
      {R"({"type":"authenticate","publicKey":"1","displayName":"x"})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-create","requestId":")" + std::string(32, 'A') + R"("})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-create","requestId":"0123"})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"1234567"})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-join","requestId":")" + kRid + R"(","code":"1234567a"})", ReadError::kInvalidMembers},
      {R"({"type":"pairing-decision","requestId":")" + kRid + R"(","approved":"yes"})", ReadError::kInvalidMembers},
  };
  for (const auto& c : cases) {
    auto m = read(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(MessageWriterTest, TheClientReadsWhatTheServiceWrites) {
  EXPECT_TRUE(std::holds_alternative<ChallengeMessage>(
      *read_server_message(write_challenge(std::string(64, '0')))));
  auto authenticated = read_server_message(write_authenticated(
      kFp, R"([{"urls":["stun:s.example"]},{"urls":["turn:t.example:3478"],"username":"1:a","credential":"c","expiresAt":1}])"));
  ASSERT_TRUE(authenticated);
  const auto& a = std::get<AuthenticatedMessage>(*authenticated);
  EXPECT_EQ(a.fingerprint, kFp);
  ASSERT_EQ(a.ice_servers.size(), 2u);
  EXPECT_EQ(a.ice_servers[1].username, "1:a");
  EXPECT_EQ(std::get<ServiceErrorMessage>(*read_server_message(write_error("rate-limited"))).code, "rate-limited");

  const std::int64_t now = 1'800'000'000;
  EXPECT_TRUE(read_pairing_frame(write_pairing_code(kRid, "00000001", now + 300), now));
  EXPECT_TRUE(read_pairing_frame(write_pairing_error(kRid, "invalid-code"), now));
  auto rejected = read_pairing_frame(write_pairing_result(kRid, "rejected", nullptr), now);
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->peer);
}

TEST(MessageWriterTest, RelayFrameIsOneTextFrameWithTheSenderAndTheMessage) {
  std::string out;
  const std::string message(200, 'x');
  append_relay_frame(out, kFp, "\"" + message + "\"");
  const std::string payload = R"({"type":"relay","fromFingerprint":")" + kFp + R"(","message":")" + message + "\"}";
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
