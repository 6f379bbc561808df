// The pairing commands against the scriptable service, on the fake clock:
// the exchange from both sides with its verification number, the frames a
// service may not send, the limits, answering and completing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <future>
#include <set>

#include "device_identity/trusted_devices.h"
#include "lib/testing/test_app.h"
#include "protocol/pairing_verification.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

using corvane::testing::TestApp;
using corvane::testing::TestSignalServer;
using corvane::testing::test_peer;
using Peer = TestSignalServer::Peer;
using namespace std::chrono_literals;

const std::string kNotApproved = "error: pairing has not been approved by the authenticated code owner";
const std::string kNotConnected = "error: signaling connection failed: not connected";
const std::string kTooMany = "error: signaling connection failed: too many pairing requests are pending";

// A well-formed request identifier, different for every `n`.
std::string id(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

Json peer_json(const TrustedDeviceInfo& device) {
  return {{"fingerprint", device.fingerprint},
          {"publicKey", device.public_key},
          {"displayName", device.display_name}};
}

Json registry_of(const TrustedDevices& devices) { return Json::parse(trusted_devices_json(devices)); }

bool is_new_request_id(const Json& value) {
  return value.is_string() && value.get<std::string>().size() == 32 &&
         value.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What the client does until its connection is gone: "close" when it said
// goodbye with a close frame, "end" when it just went.
std::string goodbye(Peer& peer) {
  bool close_frame = false;
  for (auto seen = peer.next(); seen; seen = peer.next()) {
    if (*seen == "close") close_frame = true;
    if (*seen == "end") return close_frame ? "close" : "end";
  }
  return "still open";
}

class PairingCommandsTest : public ::testing::Test {
 protected:
  PairingCommandsTest() {
    (void)corvane::testing::process_test_ca();
    t.app.events().add_listener(
        [this](std::string_view event, std::string_view payload) { events.record(event, payload); });
  }

  // A registered connection and the service's end of it.
  std::shared_ptr<Peer> connect() {
    auto answer = std::async(std::launch::async, [this] {
      return t.call("connect_signaling", Json{{"endpoint", server.endpoint()}}.dump());
    });
    auto peer = server.accept();
    if (peer) {
      EXPECT_TRUE(peer->authenticate().has_value());
    }
    auto connected = answer.get();
    EXPECT_TRUE(connected.ok) << connected.json;
    return peer;
  }

  // A command's value, or its error text after "error: ".
  Json call(const std::string& name, const Json& args = Json::object()) {
    auto outcome = t.call(name, args.dump());
    Json value = Json::parse(outcome.json);
    return outcome.ok ? value : Json("error: " + value.get<std::string>());
  }

  // The next message the client sent.
  static Json sent(Peer& peer) {
    auto seen = peer.next();
    if (!seen || !seen->starts_with("text:")) {
      ADD_FAILURE() << "expected a text message, got " << seen.value_or("nothing");
      return nullptr;
    }
    return Json::parse(seen->substr(5));
  }

  // Sends `frame` and waits for the interface to receive it unchanged.
  void deliver(Peer& peer, const Json& frame) {
    const std::size_t before = events.count("signaling-message");
    peer.send_text(frame.dump());
    EXPECT_EQ(events.wait_for("signaling-message", before), frame.dump());
  }

  std::string join(Peer& peer) {
    const Json joined = call("request_device_pairing", {{"code", "01234567"}});
    EXPECT_TRUE(is_new_request_id(joined)) << joined;
    last_commitment = sent(peer).value("commitment", "");
    return joined.is_string() ? joined.get<std::string>() : std::string();
  }

  // This device's own key, as the service authenticated it.
  std::string own_key() { return t.app.context().identity.own_device()->public_key; }

  // The verification number the interface was told for `request_id`
  // (waiting for it), or "" when it was told something else.
  std::string told_number(const std::string& request_id, std::size_t before) {
    const Json told = Json::parse(events.wait_for("signaling-message", before).value_or("null"));
    if (told.value("type", "") != "pairing-verification" || told["requestId"] != request_id) {
      ADD_FAILURE() << "expected the verification number, got " << told;
      return {};
    }
    return told["verificationCode"];
  }

  // A join that reached the verification number, the service naming
  // `owner` as the code owner: checks the reveal against the commitment and
  // the number against one computed here. Answers the request identifier.
  std::string join_verified(Peer& peer, const TrustedDeviceInfo& owner) {
    const std::string joined = join(peer);
    const std::size_t before = events.count("signaling-message");
    peer.send_text(nonce_frame(joined, owner).dump());
    EXPECT_EQ(events.wait_for("signaling-message", before), nonce_frame(joined, owner).dump());
    const Json reveal = sent(peer);
    EXPECT_EQ(reveal.value("type", ""), "pairing-reveal");
    EXPECT_EQ(reveal.value("requestId", ""), joined);
    auto revealed = read_pairing_nonce(reveal.value("nonce", ""));
    EXPECT_TRUE(revealed);
    if (!revealed) return joined;
    EXPECT_EQ(pairing_commitment(own_key(), *revealed), last_commitment);
    EXPECT_EQ(told_number(joined, before + 1),
              pairing_verification_code(owner.public_key, own_key(), kOwnerNonce, *revealed));
    return joined;
  }

  // Announces a request from `joiner` that committed to kJoinerNonce and
  // takes the owner's nonce this device sends at once.
  void announce_committed(Peer& peer, const std::string& request_id, const TrustedDeviceInfo& joiner,
                          std::int64_t lifetime = 90) {
    deliver(peer, request_frame(request_id, joiner, lifetime));
    const Json nonce = sent(peer);
    EXPECT_EQ(nonce.value("type", ""), "pairing-nonce");
    EXPECT_EQ(nonce.value("requestId", ""), request_id);
    last_owner_nonce = nonce.value("nonce", "");
  }

  // The joiner's reveal; answers the number the interface was told.
  std::string reveal_to(Peer& peer, const std::string& request_id, const TrustedDeviceInfo& joiner) {
    const std::size_t before = events.count("signaling-message");
    deliver(peer, reveal_frame(request_id, pairing_nonce_text(kJoinerNonce)));
    const std::string number = told_number(request_id, before + 1);
    auto owner_nonce = read_pairing_nonce(last_owner_nonce);
    EXPECT_TRUE(owner_nonce);
    if (owner_nonce) {
      EXPECT_EQ(number,
                pairing_verification_code(own_key(), joiner.public_key, *owner_nonce, kJoinerNonce));
    }
    return number;
  }

  std::int64_t now() { return t.fakes.clock.unix_seconds(); }

  Json code_frame(const std::string& request_id) {
    return {{"type", "pairing-code"}, {"requestId", request_id}, {"code", "48151623"},
            {"expiresAt", now() + 330}};
  }
  // Committed to kJoinerNonce with `device`'s key unless told otherwise.
  Json request_frame(const std::string& request_id, const TrustedDeviceInfo& device,
                     std::int64_t lifetime = 90, std::optional<std::string> commitment = {}) {
    Json frame{{"type", "pairing-request"}, {"requestId", request_id}, {"peer", peer_json(device)},
               {"expiresAt", now() + lifetime}};
    const std::string committed =
        commitment ? *commitment : pairing_commitment(device.public_key, kJoinerNonce).value_or("");
    if (!committed.empty()) frame["commitment"] = committed;
    return frame;
  }
  Json nonce_frame(const std::string& request_id, const TrustedDeviceInfo& owner) {
    return {{"type", "pairing-nonce"}, {"requestId", request_id},
            {"nonce", pairing_nonce_text(kOwnerNonce)}, {"peer", peer_json(owner)}};
  }
  static Json reveal_frame(const std::string& request_id, const std::string& nonce) {
    return {{"type", "pairing-reveal"}, {"requestId", request_id}, {"nonce", nonce}};
  }
  // `peer` absent when nothing, else as given (null included).
  static Json result_frame(const std::string& request_id, const std::string& status,
                           std::optional<Json> peer) {
    Json frame{{"type", "pairing-result"}, {"requestId", request_id}, {"status", status}};
    if (peer) frame["peer"] = *peer;
    return frame;
  }
  static Json error_frame(const std::string& request_id, const std::string& code) {
    return {{"type", "pairing-error"}, {"requestId", request_id}, {"code", code}};
  }

  static constexpr PairingNonce kOwnerNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static constexpr PairingNonce kJoinerNonce = {200, 201, 202, 203, 204, 205, 206, 207,
                                                208, 209, 210, 211, 212, 213, 214, 215,
                                                216, 217, 218, 219, 220, 221, 222, 223,
                                                224, 225, 226, 227, 228, 229, 230, 231};
  const TrustedDeviceInfo desk = test_peer(1);
  const TrustedDeviceInfo laptop = test_peer(2);
  std::string last_commitment;   // of this device's last join
  std::string last_owner_nonce;  // this device's last nonce as code owner
  TestSignalServer server{corvane::testing::loopback_certificate()};
  corvane::testing::EventRecorder events;
  TestApp t;
};

TEST_F(PairingCommandsTest, TheCodeOwnerTrustsTheDeviceItApproved) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  const Json created = call("create_device_pairing_code");
  ASSERT_TRUE(is_new_request_id(created)) << created;
  EXPECT_EQ(sent(*peer), (Json{{"type", "pairing-create"}, {"requestId", created}}));
  deliver(*peer, code_frame(created));
  EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);

  const std::string request_id = id(7);
  announce_committed(*peer, request_id, desk);
  Json pending{{"requestId", request_id}, {"peer", peer_json(desk)}, {"expiresAt", now() + 90},
               {"verificationCode", nullptr}};
  EXPECT_EQ(call("get_pending_device_pairing_request").dump(), pending.dump());
  // Not before both computers can show the same number.
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", true}}),
            kNotApproved);

  pending["verificationCode"] = reveal_to(*peer, request_id, desk);
  EXPECT_EQ(call("get_pending_device_pairing_request").dump(), pending.dump());
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", true}}), nullptr);
  EXPECT_EQ(sent(*peer),
            (Json{{"type", "pairing-decision"}, {"requestId", request_id}, {"approved", true}}));
  // Answered, but the service has not confirmed it yet.
  EXPECT_EQ(call("get_pending_device_pairing_request"), pending);
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), kNotApproved);

  deliver(*peer, result_frame(request_id, "approved", peer_json(desk)));
  EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", false}}),
            kNotApproved);

  const Json trusted = registry_of({desk});
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), trusted);
  EXPECT_EQ(events.wait_for("trusted-devices-updated"), trusted.dump());
  EXPECT_EQ(call("get_trusted_devices"), trusted);
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), kNotApproved);
  EXPECT_EQ(events.count("trusted-devices-updated"), 1u);
  EXPECT_NE(call("get_signaling_connection"), nullptr);
}

TEST_F(PairingCommandsTest, TheJoinerCompletesAConfirmedPairingEvenAfterReconnecting) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  const Json joined = call("request_device_pairing", {{"code", "01234567"}});
  ASSERT_TRUE(is_new_request_id(joined)) << joined;
  const Json join_message = sent(*peer);
  const std::string commitment = join_message.value("commitment", "");
  EXPECT_TRUE(is_pairing_digest_text(commitment)) << join_message;
  EXPECT_EQ(join_message, (Json{{"type", "pairing-join"}, {"requestId", joined}, {"code", "01234567"},
                                {"commitment", commitment}}));

  // Endings that trust nobody reach the interface and leave nothing to complete.
  const std::optional<Json> no_peer[] = {std::nullopt, Json(nullptr)};
  for (const std::string status : {"rejected", "expired"}) {
    for (const auto& absent : no_peer) {
      const std::string other = join(*peer);
      deliver(*peer, result_frame(other, status, absent));
      EXPECT_EQ(call("complete_device_pairing", {{"requestId", other}}), kNotApproved);
    }
  }
  deliver(*peer, error_frame(join(*peer), "invalid-code"));
  deliver(*peer, error_frame(id(99), "pairing-expired"));  // known or not

  // The code owner's nonce, the reveal and the number, then the approval.
  const std::size_t before = events.count("signaling-message");
  peer->send_text(nonce_frame(joined, laptop).dump());
  const Json reveal = sent(*peer);
  auto revealed = read_pairing_nonce(reveal.value("nonce", ""));
  ASSERT_TRUE(revealed) << reveal;
  EXPECT_EQ(pairing_commitment(own_key(), *revealed), commitment);
  EXPECT_EQ(told_number(joined, before + 1),
            pairing_verification_code(laptop.public_key, own_key(), kOwnerNonce, *revealed));

  deliver(*peer, result_frame(joined, "approved", peer_json(laptop)));
  EXPECT_EQ(call("disconnect_signaling"), true);
  EXPECT_EQ(goodbye(*peer), "close");
  peer = connect();
  ASSERT_TRUE(peer);

  EXPECT_EQ(call("complete_device_pairing", {{"requestId", joined}}), registry_of({laptop}));
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", joined}}), kNotApproved);
}

TEST_F(PairingCommandsTest, FramesTheDeviceDidNotAskForEndTheConnectionAndTrustNobody) {
  struct Row {
    std::string name;
    // Prepares the state on a fresh connection; answers the frame to refuse.
    std::function<Json(Peer&)> prepare;
    std::string refusal;
  };
  const std::string unsolicited_code = "Unsolicited pairing code from signaling service.";
  const std::string excessive = "Duplicate or excessive pairing request from signaling service.";
  const std::string unsolicited_result = "Unsolicited pairing result received from signaling service.";
  const std::string not_ours =
      "Pairing approval was not initiated by this device or approved by its owner.";
  const std::string rejected_with_peer = "Rejected pairing result unexpectedly contained a peer identity.";
  const std::string invalid_identity = "Invalid approved pairing identity from signaling service.";
  const std::string unsolicited_nonce = "Unsolicited or repeated pairing nonce from signaling service.";
  const std::string unsolicited_reveal = "Unsolicited or repeated pairing reveal from signaling service.";
  auto announce = [&](Peer& p, unsigned n) {
    announce_committed(p, id(n), desk);
    return id(n);
  };
  auto create = [&](Peer& p) {
    const Json created = call("create_device_pairing_code");
    (void)sent(p);
    return created.get<std::string>();
  };
  auto answer = [&](Peer& p, const std::string& request_id, bool approved) {
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", approved}}),
              nullptr);
    (void)sent(p);
  };
  std::vector<std::string> confirmed;

  const Row rows[] = {
      {"a code nobody asked for", [&](Peer&) { return code_frame(id(1)); }, unsolicited_code},
      {"a second code for one request",
       [&](Peer& p) {
         const std::string created = create(p);
         deliver(p, code_frame(created));
         return code_frame(created);
       },
       unsolicited_code},
      {"a request announced twice",
       [&](Peer& p) { return request_frame(announce(p, 1), laptop); }, excessive},
      {"a request reusing this device's join identifier",
       [&](Peer& p) { return request_frame(join(p), desk); }, excessive},
      {"a ninth request while eight lapsed ones are stored",
       [&](Peer& p) {
         for (unsigned n = 1; n <= 8; ++n) announce(p, n);
         t.fakes.clock.advance(91s);
         EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
         return request_frame(id(9), desk);
       },
       excessive},
      {"a result nobody asked for",
       [&](Peer&) { return result_frame(id(1), "rejected", std::nullopt); }, unsolicited_result},
      {"a result for a code request",
       [&](Peer& p) { return result_frame(create(p), "approved", peer_json(desk)); },
       unsolicited_result},
      {"a result after the service gave up on the request",
       [&](Peer& p) {
         const std::string joined = join(p);
         deliver(p, error_frame(joined, "pairing-expired"));
         return result_frame(joined, "approved", peer_json(desk));
       },
       unsolicited_result},
      {"a result for a request answered after it lapsed",
       [&](Peer& p) {
         const std::string announced = announce(p, 1);
         t.fakes.clock.advance(90s);
         EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", announced}, {"approved", true}}),
                   kNotApproved);
         return result_frame(announced, "approved", peer_json(desk));
       },
       unsolicited_result},
      {"an approval of a request this device's user rejected",
       [&](Peer& p) {
         const std::string announced = announce(p, 1);
         answer(p, announced, false);
         return result_frame(announced, "approved", peer_json(desk));
       },
       not_ours},
      {"an approval of a request nobody answered yet",
       [&](Peer& p) { return result_frame(announce(p, 1), "approved", peer_json(desk)); }, not_ours},
      {"a rejection carrying an identity",
       [&](Peer& p) { return result_frame(join(p), "rejected", peer_json(desk)); },
       rejected_with_peer},
      {"an approval without an identity",
       [&](Peer& p) { return result_frame(join(p), "approved", Json(nullptr)); }, invalid_identity},
      {"an approval whose fingerprint names another key",
       [&](Peer& p) {
         Json impostor = peer_json(desk);
         impostor["fingerprint"] = laptop.fingerprint;
         return result_frame(join(p), "approved", impostor);
       },
       invalid_identity},
      {"a nonce for a request this device did not join",
       [&](Peer& p) { return nonce_frame(announce(p, 1), laptop); }, unsolicited_nonce},
      {"a second nonce for one join",
       [&](Peer& p) { return nonce_frame(join_verified(p, laptop), laptop); }, unsolicited_nonce},
      {"a reveal for a request nobody announced",
       [&](Peer&) { return reveal_frame(id(1), pairing_nonce_text(kJoinerNonce)); }, unsolicited_reveal},
      {"a second reveal",
       [&](Peer& p) {
         const std::string announced = announce(p, 1);
         reveal_to(p, announced, desk);
         return reveal_frame(announced, pairing_nonce_text(kJoinerNonce));
       },
       unsolicited_reveal},
      {"a nonce in capitals",
       [&](Peer& p) {
         Json frame = nonce_frame(join(p), laptop);
         frame["nonce"] = std::string(64, 'A');
         return frame;
       },
       "Invalid pairing nonce received from signaling service."},
      // Last: its confirmed pairings outlive the connection.
      {"a ninth approval while eight wait to be completed",
       [&](Peer& p) {
         for (int n = 0; n < 8; ++n) {
           confirmed.push_back(join_verified(p, test_peer(10 + n)));
           deliver(p, result_frame(confirmed.back(), "approved", peer_json(test_peer(10 + n))));
         }
         return result_frame(join_verified(p, desk), "approved", peer_json(desk));
       },
       "Too many uncompleted approved pairings."},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = connect();
    ASSERT_TRUE(peer);
    const Json frame = row.prepare(*peer);
    const std::size_t statuses = events.count("signaling-status");
    const std::size_t delivered = events.count("signaling-message");
    peer->send_text(frame.dump());
    EXPECT_EQ(events.wait_for("signaling-status", statuses),
              Json({{"status", "error"}, {"message", row.refusal}}).dump());
    EXPECT_EQ(goodbye(*peer), "close");
    EXPECT_EQ(events.count("signaling-message"), delivered);
    EXPECT_EQ(call("get_signaling_connection"), nullptr);
    // The ending forgot every announced request, and the refused frame
    // left nothing to complete.
    EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
    EXPECT_EQ(call("complete_device_pairing", {{"requestId", frame["requestId"]}}), kNotApproved);
  }
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
  ASSERT_EQ(confirmed.size(), 8u);
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", confirmed[0]}}),
            registry_of({test_peer(10)}));
}

TEST_F(PairingCommandsTest, CommandsRefuseBadInputAndBoundAwaitedCodes) {
  EXPECT_EQ(call("create_device_pairing_code"), kNotConnected);
  EXPECT_EQ(call("request_device_pairing", {{"code", "01234567"}}), kNotConnected);
  for (const std::string code : {"0123456", "012345678", "0123456a", "0123456\xd9\xa3",
                                 "\xef\xbc\x90\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94"
                                 "\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97",
                                 " 0123456", "0123456 ", "-1234567", ""}) {
    EXPECT_EQ(call("request_device_pairing", {{"code", code}}),
              "error: signaling connection failed: pairing code must contain exactly eight digits")
        << code;
  }
  std::string upper = id(0xabc);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, id(1).substr(1), id(1) + "0", std::string(32, 'g'), std::string()}) {
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", bad}, {"approved", true}}),
              "error: signaling connection failed: invalid pairing request identifier")
        << bad;
    EXPECT_EQ(call("complete_device_pairing", {{"requestId", bad}}), kNotApproved) << bad;
  }
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approved", true}}), kNotApproved);
  EXPECT_TRUE(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approve", true}})
                  .get<std::string>()
                  .starts_with("error: invalid args `approved`"));

  // Eight codes may be awaited at once; a code or an error frees a place.
  auto peer = connect();
  ASSERT_TRUE(peer);
  std::vector<std::string> awaited;
  for (int i = 0; i < 8; ++i) {
    const Json created = call("create_device_pairing_code");
    ASSERT_TRUE(is_new_request_id(created)) << created;
    EXPECT_EQ(sent(*peer)["requestId"], created);
    awaited.push_back(created);
  }
  EXPECT_EQ(call("create_device_pairing_code"), kTooMany);
  for (const Json& frees : {code_frame(awaited[0]), error_frame(awaited[1], "pairing-unavailable")}) {
    deliver(*peer, frees);
    const Json created = call("create_device_pairing_code");
    EXPECT_TRUE(is_new_request_id(created)) << created;
    EXPECT_EQ(sent(*peer)["requestId"], created);
    EXPECT_EQ(call("create_device_pairing_code"), kTooMany);
  }
  // The refused ones sent nothing: the next message is the next command's.
  const Json joined = call("request_device_pairing", {{"code", "01234567"}});
  const Json join_message = sent(*peer);
  EXPECT_EQ(join_message.value("type", ""), "pairing-join");
  EXPECT_EQ(join_message["requestId"], joined);
}

TEST_F(PairingCommandsTest, AnAnnouncedRequestIsOfferedOldestFirstAndAnsweredOnceInTime) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  const std::int64_t start = now();
  announce_committed(*peer, id(1), desk, 60);
  t.fakes.clock.advance(30s);
  announce_committed(*peer, id(2), laptop, 90);
  EXPECT_EQ(call("get_pending_device_pairing_request")["requestId"], id(1));

  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approved", false}}), nullptr);
  EXPECT_EQ(sent(*peer), (Json{{"type", "pairing-decision"}, {"requestId", id(1)}, {"approved", false}}));
  for (bool approved : {false, true}) {
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approved", approved}}),
              kNotApproved);
  }

  // A request is over at its time stamp.
  t.fakes.clock.set_unix_seconds(start + 60);
  EXPECT_EQ(call("get_pending_device_pairing_request")["requestId"], id(2));
  t.fakes.clock.set_unix_seconds(start + 120);
  EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(2)}, {"approved", true}}), kNotApproved);
  // Answering late forgot it; the one merely lapsed is still stored.
  t.fakes.clock.set_unix_seconds(start + 30);
  EXPECT_EQ(call("get_pending_device_pairing_request")["requestId"], id(1));
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(2)}, {"approved", true}}), kNotApproved);
}

TEST_F(PairingCommandsTest, CompletingAPairingWithThisComputerIsRefusedAndUsesItUp) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  auto own = t.app.context().identity.own_device();
  ASSERT_TRUE(own);
  const TrustedDeviceInfo self{own->display_name, own->public_key, own->fingerprint};
  const std::string joined = join_verified(*peer, self);
  deliver(*peer, result_frame(joined, "approved", peer_json(self)));
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", joined}}),
            "error: cannot add this computer as a trusted remote device");
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", joined}}), kNotApproved);
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
  EXPECT_EQ(events.count("trusted-devices-updated"), 0u);
}


TEST_F(PairingCommandsTest, TheOwnerRejectsARequestItCannotVerifyAndKeepsTheConnection) {
  const std::string unverified = "The pairing request could not be verified. No device was trusted.";
  struct Row {
    std::string name;
    std::optional<std::string> commitment;   // as the request carries it ("" for none)
    std::optional<std::string> reveal;       // sent after the owner's nonce, if any
  };
  std::string wrong = pairing_nonce_text(kJoinerNonce);
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const Row rows[] = {
      {"no commitment", std::string(), std::nullopt},
      {"a commitment to another nonce", pairing_commitment(desk.public_key, kOwnerNonce), pairing_nonce_text(kJoinerNonce)},
      {"a changed reveal", std::nullopt, wrong},
  };
  auto peer = connect();
  ASSERT_TRUE(peer);
  unsigned n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string request_id = id(++n);
    const std::size_t before = events.count("signaling-message");
    deliver(*peer, request_frame(request_id, desk, 90, row.commitment));
    if (row.reveal) {
      EXPECT_EQ(sent(*peer).value("type", ""), "pairing-nonce");
      peer->send_text(reveal_frame(request_id, *row.reveal).dump());
      EXPECT_EQ(events.wait_for("signaling-message", before + 1),
                reveal_frame(request_id, *row.reveal).dump());
    }
    // The core rejects it on the user's behalf and says why.
    EXPECT_EQ(sent(*peer),
              (Json{{"type", "pairing-decision"}, {"requestId", request_id}, {"approved", false}}));
    EXPECT_EQ(events.wait_for("signaling-message", before + (row.reveal ? 2 : 1)),
              (Json{{"type", "pairing-verification-failed"}, {"requestId", request_id},
                    {"message", unverified}})
                  .dump());
    EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", true}}),
              kNotApproved);
    deliver(*peer, result_frame(request_id, "rejected", std::nullopt));
  }
  EXPECT_NE(call("get_signaling_connection"), nullptr);
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
}

TEST_F(PairingCommandsTest, AResultNamingAnotherIdentityThanTheVerifiedOneEndsOnlyThatRequest) {
  const std::string other_identity =
      "The signaling service returned an identity other than the one verified. No device was trusted.";
  auto peer = connect();
  ASSERT_TRUE(peer);
  // As joiner: the number was made with the laptop's key.
  const std::string joined = join_verified(*peer, laptop);
  // As code owner: the user approved the desk after comparing numbers.
  announce_committed(*peer, id(5), desk);
  reveal_to(*peer, id(5), desk);
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(5)}, {"approved", true}}), nullptr);
  (void)sent(*peer);

  for (const auto& [request_id, substitute] : {std::pair{joined, desk}, std::pair{id(5), laptop}}) {
    const std::size_t before = events.count("signaling-message");
    peer->send_text(result_frame(request_id, "approved", peer_json(substitute)).dump());
    EXPECT_EQ(events.wait_for("signaling-message", before),
              (Json{{"type", "pairing-verification-failed"}, {"requestId", request_id},
                    {"message", other_identity}})
                  .dump());
    EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), kNotApproved);
  }
  EXPECT_NE(call("get_signaling_connection"), nullptr);
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
  EXPECT_EQ(events.count("trusted-devices-updated"), 0u);
}

TEST_F(PairingCommandsTest, EveryJoinCommitsToAFreshNonce) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  std::set<std::string> commitments;
  for (int i = 0; i < 4; ++i) {
    join(*peer);
    EXPECT_TRUE(is_pairing_digest_text(last_commitment)) << last_commitment;
    commitments.insert(last_commitment);
  }
  EXPECT_EQ(commitments.size(), 4u);
}

}  // namespace
}  // namespace corvane
