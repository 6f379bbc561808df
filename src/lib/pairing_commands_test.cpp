// The pairing commands against the scriptable service, on the fake clock:
// the exchange from both sides with its verification number, the frames a
// service may not send, the limits, answering and completing.
#include "lib/testing/pairing_commands_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testing;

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
  Json pending{{"requestId", request_id},
               {"peer", peer_json(desk)},
               {"expiresAt", now() + 90},
               {"verificationCode", nullptr}};
  EXPECT_EQ(call("get_pending_device_pairing_request").dump(), pending.dump());
  // Not before both computers can show the same number.
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", true}}),
            kNotApprovedError);

  pending["verificationCode"] = reveal_to(*peer, request_id, desk);
  EXPECT_EQ(call("get_pending_device_pairing_request").dump(), pending.dump());
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", true}}),
            nullptr);
  EXPECT_EQ(sent(*peer),
            (Json{{"type", "pairing-decision"}, {"requestId", request_id}, {"approved", true}}));
  // Answered, but the service has not confirmed it yet.
  EXPECT_EQ(call("get_pending_device_pairing_request"), pending);
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), kNotApprovedError);

  deliver(*peer, result_frame(request_id, "approved", peer_json(desk)));
  EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", false}}),
            kNotApprovedError);

  const Json trusted = registry_of({desk});
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), trusted);
  EXPECT_EQ(events.wait_for("trusted-devices-updated"), trusted.dump());
  EXPECT_EQ(call("get_trusted_devices"), trusted);
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", request_id}}), kNotApprovedError);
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
  EXPECT_EQ(join_message, (Json{{"type", "pairing-join"},
                                {"requestId", joined},
                                {"code", "01234567"},
                                {"commitment", commitment}}));

  // Endings that trust nobody reach the interface and leave nothing to complete.
  const std::optional<Json> no_peer[] = {std::nullopt, Json(nullptr)};
  for (const std::string status : {"rejected", "expired"}) {
    for (const auto& absent : no_peer) {
      const std::string other = join(*peer);
      deliver(*peer, result_frame(other, status, absent));
      EXPECT_EQ(call("complete_device_pairing", {{"requestId", other}}), kNotApprovedError);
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
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", joined}}), kNotApprovedError);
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
  const std::string unsolicited_result =
      "Unsolicited pairing result received from signaling service.";
  const std::string not_ours =
      "Pairing approval was not initiated by this device or approved by its owner.";
  const std::string rejected_with_peer =
      "Rejected pairing result unexpectedly contained a peer identity.";
  const std::string invalid_identity = "Invalid approved pairing identity from signaling service.";
  const std::string unsolicited_nonce =
      "Unsolicited or repeated pairing nonce from signaling service.";
  const std::string unsolicited_reveal =
      "Unsolicited or repeated pairing reveal from signaling service.";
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
    EXPECT_EQ(
        call("respond_to_device_pairing", {{"requestId", request_id}, {"approved", approved}}),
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
      {"a request announced twice", [&](Peer& p) { return request_frame(announce(p, 1), laptop); },
       excessive},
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
         EXPECT_EQ(
             call("respond_to_device_pairing", {{"requestId", announced}, {"approved", true}}),
             kNotApprovedError);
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
       [&](Peer& p) { return result_frame(announce(p, 1), "approved", peer_json(desk)); },
       not_ours},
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
       [&](Peer&) { return reveal_frame(id(1), pairing_nonce_text(kJoinerNonce)); },
       unsolicited_reveal},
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
    EXPECT_EQ(call("complete_device_pairing", {{"requestId", frame["requestId"]}}),
              kNotApprovedError);
  }
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
  ASSERT_EQ(confirmed.size(), 8u);
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", confirmed[0]}}),
            registry_of({test_peer(10)}));
}

TEST_F(PairingCommandsTest, CommandsRefuseBadInputAndBoundAwaitedCodes) {
  EXPECT_EQ(call("create_device_pairing_code"), kNotConnectedError);
  EXPECT_EQ(call("request_device_pairing", {{"code", "01234567"}}), kNotConnectedError);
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
  for (const std::string& bad :
       {upper, id(1).substr(1), id(1) + "0", std::string(32, 'g'), std::string()}) {
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", bad}, {"approved", true}}),
              "error: signaling connection failed: invalid pairing request identifier")
        << bad;
    EXPECT_EQ(call("complete_device_pairing", {{"requestId", bad}}), kNotApprovedError) << bad;
  }
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approved", true}}),
            kNotApprovedError);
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
  EXPECT_EQ(call("create_device_pairing_code"), kTooManyError);
  for (const Json& frees :
       {code_frame(awaited[0]), error_frame(awaited[1], "pairing-unavailable")}) {
    deliver(*peer, frees);
    const Json created = call("create_device_pairing_code");
    EXPECT_TRUE(is_new_request_id(created)) << created;
    EXPECT_EQ(sent(*peer)["requestId"], created);
    EXPECT_EQ(call("create_device_pairing_code"), kTooManyError);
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

  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approved", false}}),
            nullptr);
  EXPECT_EQ(sent(*peer),
            (Json{{"type", "pairing-decision"}, {"requestId", id(1)}, {"approved", false}}));
  for (bool approved : {false, true}) {
    EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(1)}, {"approved", approved}}),
              kNotApprovedError);
  }

  // A request is over at its time stamp.
  t.fakes.clock.set_unix_seconds(start + 60);
  EXPECT_EQ(call("get_pending_device_pairing_request")["requestId"], id(2));
  t.fakes.clock.set_unix_seconds(start + 120);
  EXPECT_EQ(call("get_pending_device_pairing_request"), nullptr);
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(2)}, {"approved", true}}),
            kNotApprovedError);
  // Answering late forgot it; the one merely lapsed is still stored.
  t.fakes.clock.set_unix_seconds(start + 30);
  EXPECT_EQ(call("get_pending_device_pairing_request")["requestId"], id(1));
  EXPECT_EQ(call("respond_to_device_pairing", {{"requestId", id(2)}, {"approved", true}}),
            kNotApprovedError);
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
  EXPECT_EQ(call("complete_device_pairing", {{"requestId", joined}}), kNotApprovedError);
  EXPECT_EQ(call("get_trusted_devices"), Json::array());
  EXPECT_EQ(events.count("trusted-devices-updated"), 0u);
}

}  // namespace
}  // namespace corvane
