// A view request followed across two cores in one process, a viewer and a
// host, each with its own credential store and identity. The test relays
// each answer to the other side the way the two interfaces do.
#include <gtest/gtest.h>

#include <mutex>

#include "device_identity/trusted_devices.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/testing/test_app.h"

namespace corvane {
namespace {

using testing::TestApp;
using namespace test_vector;
using namespace std::chrono_literals;

std::string fingerprint_from(std::string_view public_hex) {
  auto bytes = hex_decode(public_hex).value();
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return fingerprint_of(key);
}

std::string text(const CommandOutcome& outcome) {
  return Json::parse(outcome.json).get<std::string>();
}

// Records the events one core emits.
struct EventLog {
  explicit EventLog(TestApp& app) {
    app.app.events().add_listener([this](std::string_view event, std::string_view payload) {
      std::lock_guard hold(mutex);
      seen.push_back(std::string(event) + " " + std::string(payload));
    });
  }
  std::vector<std::string> events() {
    std::lock_guard hold(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

struct TwoComputers {
  TwoComputers() {
    viewer.fakes.credentials.plant(kIdentityAccount, kViewerSeed);
    host.fakes.credentials.plant(kIdentityAccount, kHostSeed);
    trust(viewer, {{"Host PC", kHostPublic}});
    trust(host, {{"Viewer PC", kViewerPublic}, {"Other PC", kOtherPublic}});
  }
  static void trust(TestApp& app,
                    std::vector<std::pair<std::string, std::string_view>> devices) {
    TrustedDevices list;
    for (auto& [name, key] : devices) {
      list.push_back({name, std::string(key), fingerprint_from(key)});
    }
    app.fakes.credentials.plant(kTrustedDevicesAccount, trusted_devices_json(list));
  }

  CommandOutcome begin(const std::string& fingerprint, const std::string& request_id) {
    return host.call("begin_screen_request_authentication",
                     Json{{"fingerprint", fingerprint}, {"requestId", request_id}}.dump());
  }
  CommandOutcome sign(const Json& offer, const std::string& request_id) {
    return viewer.call("sign_view_screen_challenge",
                       Json{{"challenge", offer["signedMessage"]},
                            {"requestId", request_id},
                            {"hostFingerprint", offer["hostFingerprint"]}}
                           .dump());
  }
  CommandOutcome authenticate(const std::string& fingerprint, const std::string& request_id,
                              const std::string& signature) {
    return host.call("authenticate_screen_request", Json{{"fingerprint", fingerprint},
                                                         {"requestId", request_id},
                                                         {"signature", signature}}
                                                        .dump());
  }
  // A whole round as the interfaces run it; answers the last step.
  CommandOutcome round(const std::string& request_id = kRequestId) {
    auto offer = begin(viewer_fingerprint, request_id);
    if (!offer.ok) return offer;
    const Json challenge = Json::parse(offer.json);
    auto signature = sign(challenge, challenge["requestId"]);
    if (!signature.ok) return signature;
    return authenticate(challenge["fingerprint"], challenge["requestId"], text(signature));
  }

  TestApp viewer;
  TestApp host;
  EventLog host_events{host};
  const std::string viewer_fingerprint = fingerprint_from(kViewerPublic);
  const std::string host_fingerprint = fingerprint_from(kHostPublic);
  const std::string other_fingerprint = fingerprint_from(kOtherPublic);
};

TEST(HostRequestCommandsTest, ARequestTravelsFromAccessRequestToActiveCaptureAndBack) {
  TwoComputers c;
  // The access request's identifier, as relayed, in capitals.
  auto offer = c.begin(c.viewer_fingerprint, "00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(offer.ok) << offer.json;
  const Json challenge = Json::parse(offer.json);
  EXPECT_EQ(offer.json.substr(0, offer.json.find("\"signedMessage\":")),
            std::string(R"({"requestId":")") + kRequestId + R"(","hostFingerprint":")" +
                c.host_fingerprint + R"(","fingerprint":")" + c.viewer_fingerprint +
                R"(","permission":"view-screen",)");
  EXPECT_EQ(challenge["signedMessage"].get<std::string>().size(), 318u);
  EXPECT_EQ(challenge["expiresInSeconds"], 30);

  auto signature = c.sign(challenge, kRequestId);
  ASSERT_TRUE(signature.ok) << signature.json;
  ASSERT_EQ(text(signature).size(), 128u);

  auto incoming = c.authenticate(c.viewer_fingerprint, kRequestId, text(signature));
  ASSERT_TRUE(incoming.ok) << incoming.json;
  const std::string request = std::string(R"({"requestId":")") + kRequestId +
                              R"(","displayName":"Viewer PC","fingerprint":")" +
                              c.viewer_fingerprint + R"(","permission":"view-screen"})";
  EXPECT_EQ(incoming.json, request);
  EXPECT_EQ(c.host_events.events(),
            std::vector<std::string>{"incoming-screen-request " + request});
  EXPECT_EQ(c.host.call("get_pending_screen_request").json, request);

  auto approved = c.host.call("respond_to_screen_request",
                              Json{{"requestId", kRequestId}, {"approve", true}}.dump());
  EXPECT_EQ(approved.json, "\"approved-awaiting-capture\"");
  EXPECT_EQ(c.host.call("get_pending_screen_request").json, "null");
  auto started = c.host.call("start_authorized_capture",
                             Json{{"requestId", kRequestId},
                                  {"fingerprint", c.viewer_fingerprint}}.dump());
  EXPECT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "null");
  // Active: no viewer can be challenged until the session ends.
  EXPECT_EQ(text(c.begin(c.other_fingerprint, "ffeeddccbbaa99887766554433221100")),
            "a request or authentication challenge is already in progress");

  auto stopped = c.host.call("revoke_authorized_capture",
                             Json{{"requestId", kRequestId}}.dump());
  EXPECT_EQ(stopped.json, "null");
  EXPECT_TRUE(c.begin(c.other_fingerprint, "ffeeddccbbaa99887766554433221100").ok);
}

// Every way a round can be refused, and on which side. None of them raises
// "incoming-screen-request" or leaves a pending request.
TEST(HostRequestCommandsTest, RefusedRoundsRaiseNoRequest) {
  const std::string other_id = "ffeeddccbbaa99887766554433221100";
  const struct {
    std::string name;
    std::function<CommandOutcome(TwoComputers&)> run;
    std::string error;
  } cases[] = {
      {"viewer not trusted by the host",
       [](TwoComputers& c) {
         TwoComputers::trust(c.host, {{"Other PC", kOtherPublic}});
         return c.round();
       },
       "device is not trusted"},
      {"host not trusted by the viewer",
       [](TwoComputers& c) {
         TwoComputers::trust(c.viewer, {{"Other PC", kOtherPublic}});
         return c.round();
       },
       "device is not trusted"},
      {"busy with another viewer's challenge",
       [&](TwoComputers& c) {
         EXPECT_TRUE(c.begin(c.other_fingerprint, other_id).ok);
         c.host.fakes.clock.advance(30s);
         return c.round();
       },
       "a request or authentication challenge is already in progress"},
      {"challenge made out to another viewer",
       [&](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.other_fingerprint, kRequestId).json);
         return c.sign(offer, kRequestId);
       },
       "authentication challenge is invalid or not intended for this device"},
      {"identifier changed on the way to the viewer",
       [&](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
         return c.sign(offer, other_id);
       },
       "authentication challenge is invalid or not intended for this device"},
      {"statement tampered with on the way to the viewer",
       [](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
         std::string statement = offer["signedMessage"];
         statement.back() = statement.back() == '0' ? '1' : '0';  // last nonce byte
         offer["signedMessage"] = statement;
         auto signature = c.sign(offer, kRequestId);
         EXPECT_TRUE(signature.ok) << signature.json;
         return c.authenticate(c.viewer_fingerprint, kRequestId, text(signature));
       },
       "device authentication signature is invalid"},
      {"answer from another trusted device",
       [](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
         return c.authenticate(c.other_fingerprint, kRequestId, text(c.sign(offer, kRequestId)));
       },
       "authentication challenge belongs to a different trusted device"},
      {"answer for another request",
       [&](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
         return c.authenticate(c.viewer_fingerprint, other_id, text(c.sign(offer, kRequestId)));
       },
       "authentication response belongs to a different request"},
      {"answer after 30.5 seconds",
       [](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
         auto signature = text(c.sign(offer, kRequestId));
         c.host.fakes.clock.advance(30500ms);
         return c.authenticate(c.viewer_fingerprint, kRequestId, signature);
       },
       "device authentication challenge has expired"},
      {"answer without a challenge",
       [](TwoComputers& c) {
         return c.authenticate(c.viewer_fingerprint, kRequestId, kViewerSignature);
       },
       "no active authentication challenge"},
      {"answer cut short",
       [](TwoComputers& c) {
         auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
         return c.authenticate(c.viewer_fingerprint, kRequestId,
                               text(c.sign(offer, kRequestId)).substr(0, 64));
       },
       "device authentication signature must be 128 hexadecimal characters"},
  };
  for (const auto& row : cases) {
    TwoComputers c;
    auto outcome = row.run(c);
    EXPECT_FALSE(outcome.ok) << row.name;
    EXPECT_EQ(outcome.json, Json(row.error).dump()) << row.name;
    EXPECT_EQ(c.host.call("get_pending_screen_request").json, "null") << row.name;
    EXPECT_TRUE(c.host_events.events().empty()) << row.name;
  }
}

TEST(HostRequestCommandsTest, AChallengeIsAnsweredOnce) {
  TwoComputers c;
  auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
  const std::string signature = text(c.sign(offer, kRequestId));
  EXPECT_TRUE(c.authenticate(c.viewer_fingerprint, kRequestId, signature).ok);
  EXPECT_EQ(text(c.authenticate(c.viewer_fingerprint, kRequestId, signature)),
            "no active authentication challenge");
  EXPECT_EQ(c.host_events.events().size(), 1u);
}

TEST(HostRequestCommandsTest, DecisionCommandsAnswerTheirTexts) {
  TwoComputers c;
  ASSERT_TRUE(c.round().ok);
  // The decision's boolean is "approve"; "approved" is an argument error.
  auto misnamed = c.host.call("respond_to_screen_request",
                              Json{{"requestId", kRequestId}, {"approved", true}}.dump());
  EXPECT_EQ(text(misnamed),
            "invalid args `approve` for command `respond_to_screen_request`: missing required "
            "key");
  auto capitals = c.host.call(
      "respond_to_screen_request",
      Json{{"requestId", "00112233445566778899AABBCCDDEEFF"}, {"approve", false}}.dump());
  EXPECT_EQ(text(capitals), "request identifier does not match the pending request");

  auto rejected = c.host.call("respond_to_screen_request",
                              Json{{"requestId", kRequestId}, {"approve", false}}.dump());
  EXPECT_EQ(rejected.json, "\"rejected\"");
  EXPECT_EQ(text(c.host.call("respond_to_screen_request",
                             Json{{"requestId", kRequestId}, {"approve", false}}.dump())),
            "there is no pending request");

  // A capture that could not start after approval returns the host to idle.
  ASSERT_TRUE(c.round().ok);
  ASSERT_TRUE(c.host.call("respond_to_screen_request",
                          Json{{"requestId", kRequestId}, {"approve", true}}.dump())
                  .ok);
  EXPECT_EQ(text(c.host.call("revoke_authorized_capture", Json{{"requestId", kRequestId}}.dump())),
            "there is no approved capture");
  EXPECT_EQ(c.host.call("fail_authorized_capture", Json{{"requestId", kRequestId}}.dump()).json,
            "null");
  EXPECT_EQ(text(c.host.call("start_authorized_capture",
                             Json{{"requestId", kRequestId},
                                  {"fingerprint", c.viewer_fingerprint}}.dump())),
            "there is no approved capture");
}

class FailingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override {
    return std::unexpected(std::string("the window has no listener"));
  }
};

TEST(HostRequestCommandsTest, UnannouncedRequestStaysPending) {
  TwoComputers c;
  auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
  const std::string signature = text(c.sign(offer, kRequestId));

  AppContext& real = c.host.app.context();
  FailingSink sink;
  AppContext failing{real.platform, real.identity, real.requests, real.signaling,
                     sink,          real.window,   real.runtime};
  const CommandTable table = core_command_table();
  auto outcome = table.find("authenticate_screen_request")
                     ->body(failing, Args{c.viewer_fingerprint, kRequestId, signature});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "request authenticated but UI notification failed: the window has no listener");
  EXPECT_EQ(Json::parse(c.host.call("get_pending_screen_request").json)["requestId"],
            kRequestId);
}

}  // namespace
}  // namespace corvane
