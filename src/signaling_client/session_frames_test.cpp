#include "signaling_client/session_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fakes.h"
#include "signaling_client/session_description.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

struct RecordingSink final : EventSink {
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    emitted.emplace_back(std::string(event) + " " + std::string(payload));
    if (fail) return std::unexpected(std::string("no listener"));
    return {};
  }
  std::vector<std::string> emitted;
  bool fail = false;
};

const std::string kId = "0123456789abcdef0123456789abcdef";

class FrameHandlerTest : public ::testing::Test {
 protected:
  FrameHandlerTest()
      : frames(clock, [this](const PairingFrame& frame) {
          admitted.push_back(frame);
          FrameHandler::PairingVerdict verdict(refusal);
          verdict.deliver = deliver;
          verdict.notices = notices;
          return verdict;
        }) {
    clock.set_unix_seconds(1'800'000'000);
  }

  FakeClock clock;
  std::vector<PairingFrame> admitted;
  std::optional<std::string> refusal;
  bool deliver = true;
  std::vector<std::string> notices;
  FrameHandler frames;
  RecordingSink sink;
};

TEST_F(FrameHandlerTest, DeliversEveryJsonValueAsParsed) {
  struct Case {
    std::string text;
    std::string payload;
  };
  const Case cases[] = {
      {R"( { "type" : "relay", "fromFingerprint" : "AB", "message" : { "type" : "ice-candidate", "candidate" : "v=0\r\n a" } } )",
       R"({"type":"relay","fromFingerprint":"AB","message":{"type":"ice-candidate","candidate":"v=0\r\n a"}})"},
      {R"({"type":"error","code":"peer-unavailable"})",
       R"({"type":"error","code":"peer-unavailable"})"},
      {R"({"type":"error","code":7})", R"({"type":"error","code":7})"},
      {R"({"type":"something-new","x":[1, 2]})", R"({"type":"something-new","x":[1,2]})"},
      {R"({"no":"type"})", R"({"no":"type"})"},
      {R"({"type":["pairing-code"]})", R"({"type":["pairing-code"]})"},
      {"42", "42"},
      {R"([ "a", {"b": null} ])", R"(["a",{"b":null}])"},
      {"\"Zo\xc3\xab\"", "\"Zo\xc3\xab\""},
      // Integers beyond 64 bits are numbers, passed on digit for digit.
      {R"({"type":"relay","n": 123456789012345678901234567890})",
       R"({"type":"relay","n":123456789012345678901234567890})"},
      {R"([18446744073709551616, -9223372036854775809])",
       R"([18446744073709551616,-9223372036854775809])"},
      {std::string(64, '[') + std::string(64, ']'), std::string(64, '[') + std::string(64, ']')},
  };
  for (const auto& c : cases) {
    sink.emitted.clear();
    EXPECT_EQ(frames.handle_text(c.text, sink), std::nullopt) << c.text;
    EXPECT_EQ(sink.emitted, std::vector<std::string>{"signaling-message " + c.payload}) << c.text;
  }
  EXPECT_TRUE(admitted.empty());
}

TEST_F(FrameHandlerTest, EndsTheSessionWithoutDeliveringWhatItRefuses) {
  struct Case {
    std::string text;
    SessionEnd end;
  };
  const SessionEnd malformed{SessionEndCause::kMalformedFrame, {}};
  const Case cases[] = {
      {"plain words", malformed},
      {"", malformed},
      {R"({"type":"relay"} {})", malformed},
      {R"({"type":"relay")", malformed},
      {"\"\xff\"", malformed},                                   // not UTF-8
      {R"({"type":"relay","type":"pairing-code"})", malformed},  // which type?
      {R"({"type":"error","code":"connection-replaced"})", {SessionEndCause::kReplaced, {}}},
      {R"({"code":"connection-replaced","type":"error","extra":1})",
       {SessionEndCause::kReplaced, {}}},
      {R"({"type":"pairing-code","requestId":")" + kId +
           R"(","code":"01234567","expiresAt":1800000000})",
       {SessionEndCause::kPairingRefused, "Invalid pairing code response from signaling service."}},
      {R"({"type":"pairing-error"})",
       {SessionEndCause::kPairingRefused, "Invalid pairing error from signaling service."}},
      {std::string(65, '[') + std::string(65, ']'), malformed},
      {std::string(100000, '[') + std::string(100000, ']'), malformed},
      // A wide integer leaves the other rules as they are.
      {R"({"type":"error","code":"connection-replaced","n":123456789012345678901})",
       {SessionEndCause::kReplaced, {}}},
      {R"({"type":"relay","type":"x","n":123456789012345678901})", malformed},
      {R"({"type":"relay","n":123456789012345678901)", malformed},
      // A number beyond the range of a double is refused, as JSON readers may.
      {R"({"type":"error","code":"peer-unavailable","n":1e5000000000000000000})", malformed},
      {R"({"type":"pairing-code","requestId":")" + kId +
           R"(","code":"01234567","expiresAt":123456789012345678901})",
       {SessionEndCause::kPairingRefused, "Invalid pairing code response from signaling service."}},
  };
  for (const auto& c : cases) {
    sink.emitted.clear();
    EXPECT_EQ(frames.handle_text(c.text, sink), c.end) << c.text;
    EXPECT_TRUE(sink.emitted.empty()) << c.text;
  }
  EXPECT_TRUE(admitted.empty());  // refused by syntax before the state is asked
}

TEST_F(FrameHandlerTest, PairingFramesPassTheStateChecksBeforeDelivery) {
  const std::string frame =
      R"({"type":"pairing-error","requestId":")" + kId + R"(","code":"pairing-expired"})";
  EXPECT_EQ(frames.handle_text(frame, sink), std::nullopt);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].kind, PairingFrameKind::kError);
  EXPECT_EQ(admitted[0].request_id, kId);
  EXPECT_EQ(sink.emitted, std::vector<std::string>{"signaling-message " + frame});

  refusal = "Unsolicited pairing code from signaling service.";
  sink.emitted.clear();
  const std::string code = R"({"type":"pairing-code","requestId":")" + kId +
                           R"(","code":"01234567","expiresAt":1800000330})";
  EXPECT_EQ(frames.handle_text(code, sink),
            (SessionEnd{SessionEndCause::kPairingRefused, *refusal}));
  EXPECT_TRUE(sink.emitted.empty());
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[1].expires_at, 1800000330u);

  // The time window follows the injected clock.
  clock.advance(std::chrono::seconds(1));
  refusal.reset();
  EXPECT_EQ(frames.handle_text(code, sink), std::nullopt);
  clock.advance(std::chrono::seconds(329));
  EXPECT_EQ(frames.handle_text(code, sink),
            (SessionEnd{SessionEndCause::kPairingRefused,
                        "Invalid pairing code response from signaling service."}));
}

TEST_F(FrameHandlerTest, TheCoresOwnPairingNoticesFollowTheFrameOrReplaceIt) {
  const std::string reveal = R"({"type":"pairing-reveal","requestId":")" + kId + R"(","nonce":")" +
                             std::string(64, 'b') + R"("})";
  notices = {R"({"type":"pairing-verification","requestId":")" + kId +
             R"(","verificationCode":"000042"})"};
  EXPECT_EQ(frames.handle_text(reveal, sink), std::nullopt);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].nonce, std::string(64, 'b'));
  EXPECT_EQ(sink.emitted, (std::vector<std::string>{"signaling-message " + reveal,
                                                    "signaling-message " + notices[0]}));

  // A result the state will not let the interface complete is not passed on.
  sink.emitted.clear();
  deliver = false;
  notices = {R"({"type":"pairing-verification-failed","requestId":")" + kId +
             R"(","message":"m"})"};
  const std::string result =
      R"({"type":"pairing-result","requestId":")" + kId + R"(","status":"rejected"})";
  EXPECT_EQ(frames.handle_text(result, sink), std::nullopt);
  EXPECT_EQ(sink.emitted, std::vector<std::string>{"signaling-message " + notices[0]});

  // A refusal ends the session before anything is told.
  sink.emitted.clear();
  refusal = "Unsolicited or repeated pairing reveal from signaling service.";
  EXPECT_EQ(frames.handle_text(reveal, sink),
            (SessionEnd{SessionEndCause::kPairingRefused, *refusal}));
  EXPECT_TRUE(sink.emitted.empty());
}

TEST_F(FrameHandlerTest, AFailedDeliveryDoesNotEndTheSession) {
  sink.fail = true;
  EXPECT_EQ(frames.handle_text(R"({"type":"relay"})", sink), std::nullopt);
  EXPECT_EQ(sink.emitted.size(), 1u);
}

// A relayed offer or answer reaches the interface only with its sender's
// signature over it for this device (test peer 2, talking to peer 1).
TEST(FrameHandlerDescriptionTest, DescriptionsPassOnlyWithTheSendersSignature) {
  FakeClock clock;
  auto key = [](int n) {
    PublicKey out{};
    auto bytes = hex_decode(testing::test_peer(n).public_key).value();
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  };
  FrameHandler frames(
      clock, [](const PairingFrame&) { return std::optional<std::string>(); }, {},
      [&](std::string_view from, PeerSignalType type, std::string_view request_id,
          std::string_view sdp, std::string_view signature) {
        return normalize_fingerprint(from) == testing::test_peer(1).fingerprint &&
               verify_session_description(key(1), key(2), type, request_id, sdp, signature);
      });
  const std::string from = testing::test_peer(1).fingerprint;
  const KeyPair sender = testing::test_peer_keys(1);
  auto signed_by_sender = [&](PeerSignalType type, const std::string& sdp) {
    auto statement = build_session_description_statement(key_hash_of(sender.public_key()),
                                                         key_hash_of(key(2)), type, kId, sdp)
                         .value();
    return hex_encode(sender.sign(statement));
  };
  const std::string offer_signature = signed_by_sender(PeerSignalType::kOffer, "v=0\r\n");
  auto relay = [&](const std::string& message) {
    return R"({"type":"relay","fromFingerprint":")" + from + R"(","message":)" + message + "}";
  };
  auto offer = [&](const std::string& sdp, const std::string& signature_member) {
    return R"({"type":"offer","requestId":")" + kId + R"(","sdp":")" + sdp + "\"" +
           signature_member + "}";
  };
  const std::string good_member = R"(,"sdpSignature":")" + offer_signature + "\"";
  const std::string unverified =
      "signaling-message "
      R"({"type":"session-description-unverified","fromFingerprint":")" +
      from + R"(","requestId":")" + kId + R"(","signal":")";

  const struct {
    const char* name;
    std::string frame;
    std::string emitted;  // empty: nothing reaches the interface
  } cases[] = {
      {"signed offer", relay(offer("v=0\\r\\n", good_member)),
       "signaling-message " + relay(offer("v=0\\r\\n", good_member))},
      {"one character changed", relay(offer("v=1\\r\\n", good_member)), unverified + "offer\"}"},
      {"no signature", relay(offer("v=0\\r\\n", "")), unverified + "offer\"}"},
      {"offer's signature on an answer",
       relay(R"({"type":"answer","requestId":")" + kId + R"(","sdp":"v=0\r\n")" + good_member +
             "}"),
       unverified + "answer\"}"},
      {"signature not text", relay(offer("v=0\\r\\n", R"(,"sdpSignature":7)")),
       unverified + "offer\"}"},
      {"sdp twice", relay(offer("v=0\\r\\n", good_member + R"(,"sdp":"v=9")")),
       unverified + "offer\"}"},
      {"from someone else",
       R"({"type":"relay","fromFingerprint":")" + testing::test_peer(3).fingerprint +
           R"(","message":)" + offer("v=0\\r\\n", good_member) + "}",
       "signaling-message "
       R"({"type":"session-description-unverified","fromFingerprint":")" +
           testing::test_peer(3).fingerprint + R"(","requestId":")" + kId +
           R"(","signal":"offer"})"},
      {"no request named", relay(R"({"type":"offer","sdp":"v=0")" + good_member + "}"), ""},
      // Messages only the core makes: from the service they could end an
      // attempt or show a verification number of the service's choosing.
      {"the service's own claim",
       R"({"type":"session-description-unverified","fromFingerprint":")" + from +
           R"(","requestId":")" + kId + R"(","signal":"offer"})",
       ""},
      {"a verification number from the service",
       R"({"type":"pairing-verification","requestId":")" + kId +
           R"(","verificationCode":"000000"})",
       ""},
      {"a pairing failure from the service",
       R"({"type":"pairing-verification-failed","requestId":")" + kId + R"(","message":"m"})", ""},
      {"a verification number with a number too wide",
       R"({"type":"pairing-verification","requestId":")" + kId +
           R"(","verificationCode":"000000","n":123456789012345678901234567890})",
       ""},
      {"a number too wide to read",
       relay(R"({"type":"offer","requestId":")" + kId +
             R"(","sdp":"v=0","n":123456789012345678901234567890})"),
       ""},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(frames.handle_text(c.frame, sink), std::nullopt) << c.name;
    EXPECT_EQ(sink.emitted,
              c.emitted.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.emitted})
        << c.name;
  }
}

TEST(SessionEndTest, StatusAndCloseFramePerCause) {
  struct Case {
    SessionEnd end;
    std::optional<std::string> status;
    bool close_frame;
  };
  const Case cases[] = {
      {{SessionEndCause::kServiceClosed, {}},
       R"({"status":"disconnected","message":"Signaling connection was closed; reconnect is not automatic."})",
       false},
      {{SessionEndCause::kSendFailed, {}},
       R"({"status":"disconnected","message":"Could not send signaling message."})",
       false},
      {{SessionEndCause::kMalformedFrame, {}},
       R"({"status":"error","message":"Malformed signaling frame received."})",
       true},
      {{SessionEndCause::kUnsupportedFrame, {}},
       R"({"status":"error","message":"Unsupported signaling frame received."})",
       true},
      {{SessionEndCause::kPairingRefused, "Too many uncompleted approved pairings."},
       R"({"status":"error","message":"Too many uncompleted approved pairings."})",
       true},
      {{SessionEndCause::kReplaced, {}},
       R"({"status":"replaced","message":"A newer app connection for this device replaced this session."})",
       false},
      {{SessionEndCause::kStopped, {}}, std::nullopt, true},
      {{SessionEndCause::kQueueClosed, {}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_end_status(c.end), c.status) << static_cast<int>(c.end.cause);
    EXPECT_EQ(sends_close_frame(c.end.cause), c.close_frame) << static_cast<int>(c.end.cause);
  }
}

}  // namespace
}  // namespace corvane
