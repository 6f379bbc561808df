// A view request followed across two cores in one process, a viewer and a
// host, each with its own credential store and identity. The test relays
// each answer to the other side the way the two interfaces do.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <stdexcept>

#include "device_identity/trusted_devices.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/testing/test_app.h"
#include "signaling_client/testing/test_support.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using testing::EventRecorder;
using testing::FailingSink;
using testing::TestApp;
using testing::TestSignalServer;
using namespace test_vector;
using namespace std::chrono_literals;

std::string text(const CommandOutcome& outcome) {
  return Json::parse(outcome.json).get<std::string>();
}

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

using Event = std::pair<std::string, std::string>;

// `real` with its events going to `events`, and its host requests to
// `requests` when given.
AppContext context_with(AppContext& real, EventSink& events,
                        HostRequestManager* requests = nullptr) {
  return AppContext{.platform = real.platform,
                    .identity = real.identity,
                    .requests = requests != nullptr ? *requests : real.requests,
                    .input = real.input,
                    .signaling = real.signaling,
                    .events = events,
                    .window = real.window,
                    .runtime = real.runtime};
}

// The members of a ChallengeOffer answer that the viewer's side reads.
Json offer_json_of(const ChallengeOffer& offer) {
  return {{"signedMessage", offer.signed_message}, {"hostFingerprint", offer.host_fingerprint}};
}

struct TwoComputers {
  TwoComputers() {
    viewer.app.events().add_listener([this](std::string_view event, std::string_view payload) {
      viewer_events.record(event, payload);
    });
    host.app.events().add_listener([this](std::string_view event, std::string_view payload) {
      host_events.record(event, payload);
    });
    viewer.fakes.credentials.plant(kIdentityAccount, kViewerSeed);
    host.fakes.credentials.plant(kIdentityAccount, kHostSeed);
    trust(viewer, {{"Host PC", kHostPublic}});
    trust(host, {{"Viewer PC", kViewerPublic}, {"Other PC", kOtherPublic}});
  }
  static void trust(TestApp& app, std::vector<std::pair<std::string, std::string_view>> devices) {
    TrustedDevices list;
    for (auto& [name, key] : devices) {
      list.push_back({name, std::string(key), fingerprint_from(key)});
    }
    app.fakes.credentials.plant(kTrustedDevicesAccount, trusted_devices_json(list));
  }

  // The host challenges a request relayed from `fingerprint`; the viewer is
  // taken to have sent it (the viewer signs only its own requests).
  CommandOutcome begin(const std::string& fingerprint, const std::string& request_id) {
    viewer.asked(host_fingerprint, lower(request_id));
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
    return host.call(
        "authenticate_screen_request",
        Json{{"fingerprint", fingerprint}, {"requestId", request_id}, {"signature", signature}}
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

  // Before the apps: a session may still report while an app shuts down.
  EventRecorder viewer_events;
  EventRecorder host_events;
  TestApp viewer;
  TestApp host;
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
  EXPECT_EQ(c.host_events.all(), (std::vector<Event>{{"incoming-screen-request", request}}));
  EXPECT_EQ(c.host.call("get_pending_screen_request").json, request);

  auto approved = c.host.call("respond_to_screen_request",
                              Json{{"requestId", kRequestId}, {"approve", true}}.dump());
  EXPECT_EQ(approved.json, "\"approved-awaiting-capture\"");
  EXPECT_EQ(c.host.call("get_pending_screen_request").json, "null");
  auto started =
      c.host.call("start_authorized_capture",
                  Json{{"requestId", kRequestId}, {"fingerprint", c.viewer_fingerprint}}.dump());
  EXPECT_TRUE(started.ok) << started.json;
  EXPECT_EQ(started.json, "null");
  // Active: no viewer can be challenged until the session ends.
  EXPECT_EQ(text(c.begin(c.other_fingerprint, "ffeeddccbbaa99887766554433221100")),
            "a request or authentication challenge is already in progress");

  auto stopped = c.host.call("revoke_authorized_capture", Json{{"requestId", kRequestId}}.dump());
  EXPECT_EQ(stopped.json, "null");
  // Turned away while the host was busy, the other device waits a little.
  c.host.fakes.clock.advance(10s);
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
    EXPECT_TRUE(c.host_events.all().empty()) << row.name;
  }
}

TEST(HostRequestCommandsTest, AChallengeIsAnsweredOnce) {
  TwoComputers c;
  auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
  const std::string signature = text(c.sign(offer, kRequestId));
  EXPECT_TRUE(c.authenticate(c.viewer_fingerprint, kRequestId, signature).ok);
  EXPECT_EQ(text(c.authenticate(c.viewer_fingerprint, kRequestId, signature)),
            "no active authentication challenge");
  EXPECT_EQ(c.host_events.count("incoming-screen-request"), 1u);
}

// A signature is consent to be shown a screen: the viewer gives one only
// for a request it sent itself to that host, within a minute, once.
TEST(HostRequestCommandsTest, TheViewerSignsOnlyItsOwnRecentRequestOnce) {
  const std::string unasked = "authentication challenge is invalid or not intended for this device";
  auto sign_fresh = [](TwoComputers& c) {
    auto offer = Json::parse(
        c.host
            .call("begin_screen_request_authentication",
                  Json{{"fingerprint", c.viewer_fingerprint}, {"requestId", kRequestId}}.dump())
            .json);
    return c.sign(offer, kRequestId);
  };
  {
    TwoComputers c;  // a challenge the viewer never asked for
    EXPECT_EQ(text(sign_fresh(c)), unasked);
  }
  {
    TwoComputers c;  // asked, and signed once only
    auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
    EXPECT_TRUE(c.sign(offer, kRequestId).ok);
    EXPECT_EQ(text(c.sign(offer, kRequestId)), unasked);
  }
  {
    TwoComputers c;  // asked over a minute ago
    auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
    c.viewer.fakes.clock.advance(61s);
    EXPECT_EQ(text(c.sign(offer, kRequestId)), unasked);
  }
  {
    TwoComputers c;  // asked another host
    c.viewer.asked(c.other_fingerprint, kRequestId);
    EXPECT_EQ(text(sign_fresh(c)), unasked);
  }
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
  // A rejected viewer must wait before it may ask again.
  EXPECT_EQ(text(c.round()), "a request or authentication challenge is already in progress");
  c.host.fakes.clock.advance(10s);

  // A capture that could not start after approval returns the host to idle.
  ASSERT_TRUE(c.round().ok);
  ASSERT_TRUE(c.host
                  .call("respond_to_screen_request",
                        Json{{"requestId", kRequestId}, {"approve", true}}.dump())
                  .ok);
  EXPECT_EQ(text(c.host.call("revoke_authorized_capture", Json{{"requestId", kRequestId}}.dump())),
            "there is no approved capture");
  EXPECT_EQ(c.host.call("fail_authorized_capture", Json{{"requestId", kRequestId}}.dump()).json,
            "null");
  EXPECT_EQ(text(c.host.call(
                "start_authorized_capture",
                Json{{"requestId", kRequestId}, {"fingerprint", c.viewer_fingerprint}}.dump())),
            "there is no approved capture");
}

TEST(HostRequestCommandsTest, UnannouncedRequestStaysPending) {
  TwoComputers c;
  auto offer = Json::parse(c.begin(c.viewer_fingerprint, kRequestId).json);
  const std::string signature = text(c.sign(offer, kRequestId));

  FailingSink sink;
  AppContext failing = context_with(c.host.app.context(), sink);
  const CommandTable table = core_command_table();
  auto outcome = table.find("authenticate_screen_request")
                     ->body(failing, Args{c.viewer_fingerprint, kRequestId, signature});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "request authenticated but UI notification failed: the window has no listener");
  EXPECT_EQ(Json::parse(c.host.call("get_pending_screen_request").json)["requestId"], kRequestId);
}

// A relayed offer or answer without the signature the core added.
Json unsigned_description(Json message) {
  EXPECT_TRUE(message.contains("sdpSignature")) << message.dump();
  message.erase("sdpSignature");
  return message;
}

// Both computers on the scriptable signaling service. The test plays the
// service's relay: it reads what one side sent and hands it to the other.
class RelayedTest : public ::testing::Test {
 protected:
  using Link = std::shared_ptr<TestSignalServer::Peer>;

  RelayedTest() {
    (void)testing::process_test_ca();
    viewer_link = connect(c.viewer);
    host_link = connect(c.host);
  }

  Link connect(TestApp& app) {
    auto answer = std::async(std::launch::async, [&] {
      return app.call("connect_signaling", Json{{"endpoint", server.endpoint()}}.dump());
    });
    Link link = server.accept();
    EXPECT_TRUE(link && link->authenticate().has_value());
    EXPECT_TRUE(answer.get().ok);
    return link;
  }

  // The next message a side sent to the service, as JSON.
  static Json sent(const Link& link) {
    auto next = link->next();
    if (!next || !next->starts_with("text:")) {
      ADD_FAILURE() << "expected a message, got " << next.value_or("nothing");
      return Json();
    }
    return Json::parse(next->substr(5));
  }

  // Carries the next relay message of `from` (authenticated as
  // `from_fingerprint`) to `to`, as the service does, and answers the peer
  // signal that `to`'s interface then receives.
  Json relay(const Link& from, const std::string& from_fingerprint, const Link& to,
             EventRecorder& to_events) {
    const Json frame = sent(from);
    EXPECT_EQ(frame["type"], "relay");
    const std::size_t index = to_events.count("signaling-message");
    to->send_text(Json{
        {"type", "relay"}, {"fromFingerprint", from_fingerprint}, {"message", frame["message"]}}
                      .dump());
    auto delivered = to_events.wait_for("signaling-message", index);
    if (!delivered) {
      ADD_FAILURE() << "the relayed signal never reached the interface";
      return Json();
    }
    const Json message = Json::parse(*delivered);
    EXPECT_EQ(message["fromFingerprint"], from_fingerprint);
    return message["message"];
  }

  CommandOutcome signal(TestApp& app, const std::string& target, const Json& message) {
    return app.call("send_signaling_signal",
                    Json{{"targetFingerprint", target}, {"message", message}}.dump());
  }

  // Brings the host to an active capture session with the viewer, through
  // the relay as the two interfaces do; answers the request identifier.
  std::string active_session() {
    // Viewer: "Connect" beside the host.
    auto requested = c.viewer.call("request_remote_screen",
                                   Json{{"targetFingerprint", c.host_fingerprint}}.dump());
    EXPECT_TRUE(requested.ok) << requested.json;
    const std::string id = text(requested);
    const Json access = relay(viewer_link, c.viewer_fingerprint, host_link, c.host_events);
    EXPECT_EQ(access, (Json{{"type", "access-request"}, {"requestId", id}}));

    // Host: challenge the viewer.
    const Json offer = Json::parse(c.begin(c.viewer_fingerprint, access["requestId"]).json);
    EXPECT_EQ(signal(c.host, c.viewer_fingerprint,
                     {{"type", "challenge"},
                      {"requestId", offer["requestId"]},
                      {"challenge", offer["signedMessage"]}})
                  .json,
              "null");
    const Json challenge = relay(host_link, c.host_fingerprint, viewer_link, c.viewer_events);

    // Viewer: sign it and send the signature back.
    auto signature =
        c.viewer.call("sign_view_screen_challenge", Json{{"challenge", challenge["challenge"]},
                                                         {"requestId", challenge["requestId"]},
                                                         {"hostFingerprint", c.host_fingerprint}}
                                                        .dump());
    EXPECT_TRUE(signature.ok) << signature.json;
    EXPECT_EQ(
        signal(c.viewer, c.host_fingerprint,
               {{"type", "authentication"}, {"requestId", id}, {"signature", text(signature)}})
            .json,
        "null");
    const Json authentication = relay(viewer_link, c.viewer_fingerprint, host_link, c.host_events);

    // Host: verify, let the user approve, start capturing.
    auto incoming = c.authenticate(c.viewer_fingerprint, authentication["requestId"],
                                   authentication["signature"]);
    EXPECT_TRUE(incoming.ok) << incoming.json;
    EXPECT_EQ(c.host_events.count("incoming-screen-request"), 1u);
    EXPECT_EQ(
        c.host.call("respond_to_screen_request", Json{{"requestId", id}, {"approve", true}}.dump())
            .json,
        "\"approved-awaiting-capture\"");
    EXPECT_EQ(c.host
                  .call("start_authorized_capture",
                        Json{{"requestId", id}, {"fingerprint", c.viewer_fingerprint}}.dump())
                  .json,
              "null");
    return id;
  }

  TestSignalServer server{testing::loopback_certificate()};
  TwoComputers c;
  Link viewer_link;
  Link host_link;
};

TEST_F(RelayedTest, TheViewRequestRoadEndsInAnAnswerOnlyTheApprovedViewerGets) {
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(id.size(), 32u);

  const Json answer{{"type", "answer"}, {"requestId", id}, {"sdp", "v=0\r\n"}};
  EXPECT_EQ(signal(c.host, " " + upper(c.viewer_fingerprint), answer).json, "null");
  Json relayed = sent(host_link)["message"];
  EXPECT_TRUE(testing::independently_verified_description(
      kHostPublic, kViewerPublic, "answer", id, "v=0\r\n", relayed.value("sdpSignature", "")));
  relayed.erase("sdpSignature");
  EXPECT_EQ(relayed, answer);

  const std::string refused = "\"screen session is not authorized for this device\"";
  EXPECT_EQ(signal(c.host, c.other_fingerprint, answer).json, refused);
  Json other_request = answer;
  other_request["requestId"] = "ffeeddccbbaa99887766554433221100";
  EXPECT_EQ(signal(c.host, c.viewer_fingerprint, other_request).json, refused);

  EXPECT_EQ(c.host.call("revoke_authorized_capture", Json{{"requestId", id}}.dump()).json, "null");
  EXPECT_EQ(signal(c.host, c.viewer_fingerprint, answer).json, refused);
}

// The relay carries each side's description with the sender's signature
// for the receiver; a relay that changes any of it, or passes one off as
// another's, gets nothing onto the other page but the core's own word that
// the description could not be verified.
TEST_F(RelayedTest, DescriptionsArriveSignedAndATamperingRelayGetsNothingThrough) {
  TwoComputers::trust(c.viewer, {{"Host PC", kHostPublic}, {"Other PC", kOtherPublic}});
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  const std::string sdp = "v=0\r\na=fingerprint:sha-256 AA:BB:CC\r\n";
  const Json offer{{"type", "offer"}, {"requestId", id}, {"sdp", sdp}};
  ASSERT_EQ(signal(c.viewer, c.host_fingerprint, offer).json, "null");
  const Json sent_offer = sent(viewer_link)["message"];
  ASSERT_TRUE(sent_offer.contains("sdpSignature"));
  EXPECT_TRUE(testing::independently_verified_description(
      kViewerPublic, kHostPublic, "offer", id, sdp, sent_offer.value("sdpSignature", "")));
  // The viewer's offer for another computer, to pass off as one for the host.
  ASSERT_EQ(signal(c.viewer, c.other_fingerprint, offer).json, "null");
  const Json offer_for_other = sent(viewer_link)["message"];

  // A faithful relay: the host's page gets the offer, and the viewer's the
  // host's answer.
  auto hand = [&](const Link& to, EventRecorder& events, const std::string& from,
                  const Json& message) {
    const std::size_t index = events.count("signaling-message");
    to->send_text(Json{{"type", "relay"}, {"fromFingerprint", from}, {"message", message}}.dump());
    auto delivered = events.wait_for("signaling-message", index);
    return delivered ? Json::parse(*delivered) : Json();
  };
  EXPECT_EQ(hand(host_link, c.host_events, c.viewer_fingerprint, sent_offer)["message"],
            sent_offer);
  ASSERT_EQ(
      signal(c.host, c.viewer_fingerprint, {{"type", "answer"}, {"requestId", id}, {"sdp", sdp}})
          .json,
      "null");
  const Json sent_answer = sent(host_link)["message"];
  EXPECT_TRUE(testing::independently_verified_description(
      kHostPublic, kViewerPublic, "answer", id, sdp, sent_answer.value("sdpSignature", "")));
  EXPECT_EQ(hand(viewer_link, c.viewer_events, c.host_fingerprint, sent_answer)["message"],
            sent_answer);

  Json changed_sdp = sent_offer;
  changed_sdp["sdp"] = "v=0\r\na=fingerprint:sha-256 AA:BB:CD\r\n";
  Json unsigned_offer = sent_offer;
  unsigned_offer.erase("sdpSignature");
  Json other_request = sent_offer;
  other_request["requestId"] = "ffeeddccbbaa99887766554433221100";
  const struct {
    const char* name;
    std::string from;
    Json message;
  } tampered[] = {
      {"one character of the description changed", c.viewer_fingerprint, changed_sdp},
      {"the signature dropped", c.viewer_fingerprint, unsigned_offer},
      {"the signature moved to another request", c.viewer_fingerprint, other_request},
      {"passed off as another trusted device's", c.other_fingerprint, sent_offer},
      {"signed for another computer", c.viewer_fingerprint, offer_for_other},
  };
  for (const auto& t : tampered) {
    const Json delivered = hand(host_link, c.host_events, t.from, t.message);
    EXPECT_EQ(delivered, (Json{{"type", "session-description-unverified"},
                               {"fromFingerprint", t.from},
                               {"requestId", t.message["requestId"]},
                               {"signal", "offer"}}))
        << t.name;
  }
}

// The viewer's core shares its clipboard only within the session it asked
// for, once the host's answer for it arrived signed; its next request
// replaces that session.
TEST_F(RelayedTest, AViewerSharesTheClipboardOnlyAfterItsHostsSignedAnswer) {
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  auto share = [&](const std::string& request_id) {
    return c.viewer.call("set_clipboard_sharing", Json{{"requestId", request_id},
                                                       {"fingerprint", c.host_fingerprint},
                                                       {"send", true},
                                                       {"receive", true}}
                                                      .dump());
  };
  auto hand = [&](const Json& message) {
    const std::size_t index = c.viewer_events.count("signaling-message");
    viewer_link->send_text(Json{
        {"type", "relay"},
        {"fromFingerprint", c.host_fingerprint},
        {"message", message}}.dump());
    EXPECT_TRUE(c.viewer_events.wait_for("signaling-message", index).has_value());
  };
  EXPECT_EQ(text(share(id)), "there is no approved capture");

  ASSERT_EQ(signal(c.host, c.viewer_fingerprint,
                   {{"type", "answer"}, {"requestId", id}, {"sdp", "v=0\r\n"}})
                .json,
            "null");
  const Json answer = sent(host_link)["message"];
  hand(unsigned_description(answer));
  EXPECT_EQ(text(share(id)), "there is no approved capture");
  EXPECT_FALSE(c.viewer.fakes.clipboard.watching());

  hand(answer);
  EXPECT_EQ(share(id).json, "null");
  EXPECT_TRUE(c.viewer.fakes.clipboard.watching());
  EXPECT_EQ(text(share("ffeeddccbbaa99887766554433221100")), "there is no approved capture");

  auto next = c.viewer.call("request_remote_screen",
                            Json{{"targetFingerprint", c.host_fingerprint}}.dump());
  ASSERT_TRUE(next.ok) << next.json;
  EXPECT_EQ(text(share(id)), "there is no approved capture");
}

TEST_F(RelayedTest, RequestsGoOnlyToTrustedComputers) {
  auto refused = c.viewer.call("request_remote_screen",
                               Json{{"targetFingerprint", c.other_fingerprint}}.dump());
  EXPECT_EQ(text(refused), "device is not trusted");
  // Nothing went out: the next message the service sees is this offer.
  const Json offer{{"type", "offer"}, {"requestId", kRequestId}, {"sdp", "v=0"}};
  ASSERT_EQ(signal(c.viewer, c.host_fingerprint, offer).json, "null");
  EXPECT_EQ(unsigned_description(sent(viewer_link)["message"]), offer);

  ASSERT_EQ(c.viewer.call("disconnect_signaling").json, "true");
  EXPECT_EQ(text(c.viewer.call("request_remote_screen",
                               Json{{"targetFingerprint", c.host_fingerprint}}.dump())),
            "signaling connection failed: not connected");
}

TEST_F(RelayedTest, RevokingTheViewerEndsItsSessionAndInputBeforeTheRegistryChanges) {
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  // What the registry held when the interface heard of the revocation.
  std::optional<std::string> registry_when_told;
  c.host.app.events().add_listener([&](std::string_view event, std::string_view) {
    if (event == "trusted-device-revoked") {
      registry_when_told = c.host.fakes.credentials.stored(kTrustedDevicesAccount);
    }
  });
  // The viewer holds a key down on the host.
  c.host.fakes.displays.monitor_list = std::vector<DisplayRect>{{0, 0, 1920, 1080}};
  c.host.fakes.displays.focused_monitor = DisplayRect{0, 0, 1920, 1080};
  ASSERT_TRUE(c.host
                  .call("grant_remote_input", Json{{"requestId", id},
                                                   {"fingerprint", c.viewer_fingerprint},
                                                   {"displayWidth", 1920},
                                                   {"displayHeight", 1080}}
                                                  .dump())
                  .ok);
  ASSERT_TRUE(c.host
                  .call("apply_remote_input",
                        Json{{"requestId", id},
                             {"fingerprint", c.viewer_fingerprint},
                             {"input", {{"type", "key"}, {"code", "KeyA"}, {"pressed", true}}}}
                            .dump())
                  .ok);
  ASSERT_EQ(c.host.fakes.displays.events, std::vector<std::string>{"key:KeyA:down"});

  const std::string registry_before = *c.host.fakes.credentials.stored(kTrustedDevicesAccount);
  const std::string as_typed = "  " + upper(c.viewer_fingerprint) + " ";

  auto revoked = c.host.call("revoke_trusted_device", Json{{"fingerprint", as_typed}}.dump());
  ASSERT_TRUE(revoked.ok) << revoked.json;
  const std::string remaining =
      trusted_devices_json({{"Other PC", kOtherPublic, c.other_fingerprint}});
  EXPECT_EQ(revoked.json, remaining);
  EXPECT_EQ(c.host.fakes.credentials.stored(kTrustedDevicesAccount), remaining);
  EXPECT_EQ(registry_when_told, registry_before);
  EXPECT_EQ(c.host.fakes.displays.events,
            (std::vector<std::string>{"key:KeyA:down", "key:KeyA:up"}));

  const Json stop = sent(host_link);
  EXPECT_EQ(stop, (Json{{"type", "relay"},
                        {"targetFingerprint", as_typed},
                        {"message", {{"type", "session-stop"}, {"requestId", id}}}}));
  auto events = c.host_events.all();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            Event("trusted-device-revoked", Json{{"fingerprint", as_typed}}.dump()));
  EXPECT_EQ(events.back(), Event("trusted-devices-updated", remaining));

  // The session is gone: nothing to end, and the next viewer can ask.
  EXPECT_EQ(text(c.host.call("revoke_authorized_capture", Json{{"requestId", id}}.dump())),
            "there is no approved capture");
  EXPECT_TRUE(c.begin(c.other_fingerprint, kRequestId).ok);
}

TEST_F(RelayedTest, RevokingAnotherComputerLeavesTheSessionRunning) {
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  auto revoked =
      c.host.call("revoke_trusted_device", Json{{"fingerprint", c.other_fingerprint}}.dump());
  ASSERT_TRUE(revoked.ok) << revoked.json;
  // No session-stop went out: the next message is the host's answer.
  const Json answer{{"type", "answer"}, {"requestId", id}, {"sdp", "v=0"}};
  ASSERT_EQ(signal(c.host, c.viewer_fingerprint, answer).json, "null");
  EXPECT_EQ(unsigned_description(sent(host_link)["message"]), answer);
}

// A third computer asks the host while it shares its screen with the
// viewer: trusted, then removed, then one the host never paired with. Its
// request is refused, and the viewer's session keeps its identifier, its
// capture authorization and its remote-input grant.
TEST_F(RelayedTest, AThirdComputersRequestLeavesTheRunningSessionAlone) {
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  c.host.fakes.displays.monitor_list = std::vector<DisplayRect>{{0, 0, 1920, 1080}};
  c.host.fakes.displays.focused_monitor = DisplayRect{0, 0, 1920, 1080};
  ASSERT_TRUE(c.host
                  .call("grant_remote_input", Json{{"requestId", id},
                                                   {"fingerprint", c.viewer_fingerprint},
                                                   {"displayWidth", 1920},
                                                   {"displayHeight", 1080}}
                                                  .dump())
                  .ok);
  const std::size_t viewer_messages = c.viewer_events.count("signaling-message");
  struct Case {
    std::string label;
    std::string seed;
    bool revoke_first;
    std::string begin_error;
  };
  const Case cases[] = {
      {"trusted", std::string(64, '0'), false,
       "a request or authentication challenge is already in progress"},
      {"removed", std::string(64, '0'), true, "device is not trusted"},
      {"never paired", std::string(64, '7'), false, "device is not trusted"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    if (k.revoke_first) {
      ASSERT_TRUE(
          c.host.call("revoke_trusted_device", Json{{"fingerprint", c.other_fingerprint}}.dump())
              .ok);
    }
    auto third = std::make_unique<TestApp>();
    // The fake random source counts the same way in every core; drawn
    // ahead, the third computer's identifier differs, as random ones do.
    std::array<unsigned char, 64> ahead;
    third->fakes.random.fill(ahead);
    third->fakes.credentials.plant(kIdentityAccount, k.seed);
    TwoComputers::trust(*third, {{"Host PC", kHostPublic}});
    const std::string third_fingerprint =
        third->value("get_device_identity")["fingerprint"].get<std::string>();
    Link third_link = connect(*third);

    auto requested = third->call("request_remote_screen",
                                 Json{{"targetFingerprint", c.host_fingerprint}}.dump());
    ASSERT_TRUE(requested.ok) << requested.json;
    const Json access = relay(third_link, third_fingerprint, host_link, c.host_events);
    ASSERT_EQ(access["requestId"], text(requested));
    ASSERT_NE(access["requestId"], id);

    // What the host's interface does with it: every step fails for the
    // stranger's request and changes nothing.
    EXPECT_EQ(text(c.begin(third_fingerprint, access["requestId"])), k.begin_error);
    for (const char* command :
         {"fail_authorized_capture", "revoke_authorized_capture", "start_authorized_capture"}) {
      EXPECT_FALSE(c.host
                       .call(command, Json{{"requestId", access["requestId"]},
                                           {"fingerprint", third_fingerprint}}
                                          .dump())
                       .ok)
          << command;
    }

    // The viewer's session goes on: its answer is let through, its input
    // still lands, and nothing else went out to anyone.
    const Json answer{{"type", "answer"}, {"requestId", id}, {"sdp", "v=0"}};
    ASSERT_EQ(signal(c.host, c.viewer_fingerprint, answer).json, "null");
    EXPECT_EQ(unsigned_description(sent(host_link)["message"]), answer);
    const std::size_t injected = c.host.fakes.displays.events.size();
    EXPECT_EQ(c.host
                  .call("apply_remote_input",
                        Json{{"requestId", id},
                             {"fingerprint", c.viewer_fingerprint},
                             {"input", {{"type", "key"}, {"code", "KeyB"}, {"pressed", true}}}}
                            .dump())
                  .json,
              "null");
    EXPECT_EQ(c.host.fakes.displays.events.size(), injected + 1);
    EXPECT_EQ(c.host
                  .call("apply_remote_input",
                        Json{{"requestId", id},
                             {"fingerprint", c.viewer_fingerprint},
                             {"input", {{"type", "key"}, {"code", "KeyB"}, {"pressed", false}}}}
                            .dump())
                  .json,
              "null");
    EXPECT_EQ(c.host.call("get_pending_screen_request").json, "null");
    ASSERT_EQ(third->call("disconnect_signaling").json, "true");
  }
  // The viewer heard nothing of it.
  EXPECT_EQ(c.viewer_events.count("signaling-message"), viewer_messages);
}

TEST_F(RelayedTest, RevokingAnUntrustedComputerStillEndsWhatIsHeldForIt) {
  const std::string id = active_session();
  ASSERT_FALSE(HasFailure());
  // The registry lost the viewer behind the program's back.
  TwoComputers::trust(c.host, {{"Other PC", kOtherPublic}});
  const std::string registry = *c.host.fakes.credentials.stored(kTrustedDevicesAccount);

  EXPECT_EQ(text(c.host.call("revoke_trusted_device",
                             Json{{"fingerprint", c.viewer_fingerprint}}.dump())),
            "device is not trusted");
  EXPECT_EQ(c.host_events.all().back(),
            Event("trusted-device-revoked", Json{{"fingerprint", c.viewer_fingerprint}}.dump()));
  EXPECT_EQ(c.host_events.count("trusted-devices-updated"), 0u);
  EXPECT_EQ(c.host.fakes.credentials.stored(kTrustedDevicesAccount), registry);
  EXPECT_EQ(text(c.host.call("revoke_authorized_capture", Json{{"requestId", id}}.dump())),
            "there is no approved capture");
}

TEST_F(RelayedTest, RevokingWhileOfflineStillRevokes) {
  active_session();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(c.host.call("disconnect_signaling").json, "true");
  auto revoked =
      c.host.call("revoke_trusted_device", Json{{"fingerprint", c.viewer_fingerprint}}.dump());
  EXPECT_TRUE(revoked.ok) << revoked.json;
  EXPECT_EQ(c.host.call("get_pending_screen_request").json, "null");
  EXPECT_TRUE(c.begin(c.other_fingerprint, kRequestId).ok);
}

// revoke_trusted_device run directly on a context whose parts a test picks.
CommandResult revoke_on(AppContext& context, const std::string& fingerprint) {
  const CommandTable table = core_command_table();
  return table.find("revoke_trusted_device")->body(context, Args{fingerprint});
}

TEST(RevokeTrustedDeviceTest, FailuresAfterTheHostSideWasCleared) {
  const struct {
    std::string name;
    std::string fingerprint;
    bool refuse_events;
    bool refuse_writes;
    std::string error;
    bool registry_changed;
  } cases[] = {
      {"interface not told", "viewer", true, false,
       "device trust was removed but UI notification failed: the window has no listener", true},
      {"registry not stored", "viewer", false, true,
       "secure device key storage failed: Platform secure storage failure: disk full", false},
      {"both: the registry's error wins", "viewer", true, true,
       "secure device key storage failed: Platform secure storage failure: disk full", false},
      {"unknown device, interface not told", "other", true, false, "device is not trusted", false},
  };
  for (const auto& row : cases) {
    TwoComputers c;
    TwoComputers::trust(c.host, {{"Viewer PC", kViewerPublic}});
    ASSERT_TRUE(c.round().ok) << row.name;
    const std::string before = *c.host.fakes.credentials.stored(kTrustedDevicesAccount);
    EventRecorder events;
    if (row.refuse_events) {
      events.refuse("trusted-device-revoked", "the window has no listener");
      events.refuse("trusted-devices-updated", "the window has no listener");
    }
    if (row.refuse_writes) {
      c.host.fakes.credentials.fail_writes(
          CredentialError{CredentialError::Kind::kFailure, "disk full"});
    }
    AppContext context = context_with(c.host.app.context(), events);
    const std::string fingerprint =
        row.fingerprint == "viewer" ? c.viewer_fingerprint : c.other_fingerprint;

    auto outcome = revoke_on(context, fingerprint);
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error(), row.error) << row.name;
    EXPECT_EQ(events.count("trusted-device-revoked"), 1u) << row.name;
    EXPECT_EQ(c.host.fakes.credentials.stored(kTrustedDevicesAccount) != before,
              row.registry_changed)
        << row.name;
    // The viewer's pending request ended in every case but the unknown one.
    EXPECT_EQ(c.host.call("get_pending_screen_request").json == "null", row.fingerprint == "viewer")
        << row.name;
  }
}

TEST(RevokeTrustedDeviceTest, UnavailableHostStateStopsEverything) {
  TwoComputers c;
  FakeClock clock;
  FakeRandom random;
  HostRequestManager broken(clock, random, [] { throw std::runtime_error("injection failed"); });
  // Poisoned by a failure while held: a session ended with input stuck.
  auto viewer = TrustedDeviceRegistry(c.host.fakes.credentials).find(c.viewer_fingerprint);
  auto offer = broken.begin_authentication(c.host.app.context().identity, *viewer, kRequestId);
  ASSERT_TRUE(offer);
  c.viewer.asked(c.host_fingerprint, kRequestId);
  auto signature = c.sign(offer_json_of(*offer), kRequestId);
  ASSERT_TRUE(broken.authenticate(c.viewer_fingerprint, kRequestId, text(signature)));
  ASSERT_TRUE(broken.respond(kRequestId, true));
  ASSERT_TRUE(broken.start_capture(kRequestId, c.viewer_fingerprint));
  EXPECT_THROW((void)broken.revoke_capture(kRequestId), std::runtime_error);

  const std::string before = *c.host.fakes.credentials.stored(kTrustedDevicesAccount);
  EventRecorder events;
  AppContext context = context_with(c.host.app.context(), events, &broken);
  auto outcome = revoke_on(context, c.viewer_fingerprint);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "host request state is unavailable");
  EXPECT_TRUE(events.all().empty());
  EXPECT_EQ(c.host.fakes.credentials.stored(kTrustedDevicesAccount), before);
}

}  // namespace
}  // namespace corvane
