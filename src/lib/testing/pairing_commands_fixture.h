// The fixture of the pairing command tests: an app whose signaling client
// talks to the scriptable service, where the test plays the service (and the
// other computer), with helpers for each step of the verified exchange.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "device_identity/trusted_devices.h"
#include "lib/testing/test_app.h"
#include "protocol/pairing_verification.h"
#include "signaling_client/testing/test_support.h"

namespace corvane::testing {

using Peer = TestSignalServer::Peer;
using namespace std::chrono_literals;

inline const std::string kNotApprovedError =
    "error: pairing has not been approved by the authenticated code owner";
inline const std::string kNotConnectedError = "error: signaling connection failed: not connected";
inline const std::string kTooManyError =
    "error: signaling connection failed: too many pairing requests are pending";

// A well-formed request identifier, different for every `n`.
inline std::string id(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

inline Json peer_json(const TrustedDeviceInfo& device) {
  return {{"fingerprint", device.fingerprint},
          {"publicKey", device.public_key},
          {"displayName", device.display_name}};
}

inline Json registry_of(const TrustedDevices& devices) {
  return Json::parse(trusted_devices_json(devices));
}

inline bool is_new_request_id(const Json& value) {
  return value.is_string() && value.get<std::string>().size() == 32 &&
         value.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What the client does until its connection is gone: "close" when it said
// goodbye with a close frame, "end" when it just went.
inline std::string goodbye(Peer& peer) {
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
    t.app.events().add_listener([this](std::string_view event, std::string_view payload) {
      events.record(event, payload);
    });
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
  void announce_committed(Peer& peer, const std::string& request_id,
                          const TrustedDeviceInfo& joiner, std::int64_t lifetime = 90) {
    deliver(peer, request_frame(request_id, joiner, lifetime));
    const Json nonce = sent(peer);
    EXPECT_EQ(nonce.value("type", ""), "pairing-nonce");
    EXPECT_EQ(nonce.value("requestId", ""), request_id);
    last_owner_nonce = nonce.value("nonce", "");
  }

  // The joiner's reveal; answers the number the interface was told.
  std::string reveal_to(Peer& peer, const std::string& request_id,
                        const TrustedDeviceInfo& joiner) {
    const std::size_t before = events.count("signaling-message");
    deliver(peer, reveal_frame(request_id, pairing_nonce_text(kJoinerNonce)));
    const std::string number = told_number(request_id, before + 1);
    auto owner_nonce = read_pairing_nonce(last_owner_nonce);
    EXPECT_TRUE(owner_nonce);
    if (owner_nonce) {
      EXPECT_EQ(number, pairing_verification_code(own_key(), joiner.public_key, *owner_nonce,
                                                  kJoinerNonce));
    }
    return number;
  }

  std::int64_t now() { return t.fakes.clock.unix_seconds(); }

  Json code_frame(const std::string& request_id) {
    return {{"type", "pairing-code"},
            {"requestId", request_id},
            {"code", "48151623"},
            {"expiresAt", now() + 330}};
  }
  // Committed to kJoinerNonce with `device`'s key unless told otherwise.
  Json request_frame(const std::string& request_id, const TrustedDeviceInfo& device,
                     std::int64_t lifetime = 90, std::optional<std::string> commitment = {}) {
    Json frame{{"type", "pairing-request"},
               {"requestId", request_id},
               {"peer", peer_json(device)},
               {"expiresAt", now() + lifetime}};
    const std::string committed =
        commitment ? *commitment : pairing_commitment(device.public_key, kJoinerNonce).value_or("");
    if (!committed.empty()) frame["commitment"] = committed;
    return frame;
  }
  Json nonce_frame(const std::string& request_id, const TrustedDeviceInfo& owner) {
    return {{"type", "pairing-nonce"},
            {"requestId", request_id},
            {"nonce", pairing_nonce_text(kOwnerNonce)},
            {"peer", peer_json(owner)}};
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

  static constexpr PairingNonce kOwnerNonce = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static constexpr PairingNonce kJoinerNonce = {
      200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215,
      216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231};
  const TrustedDeviceInfo desk = test_peer(1);
  const TrustedDeviceInfo laptop = test_peer(2);
  std::string last_commitment;   // of this device's last join
  std::string last_owner_nonce;  // this device's last nonce as code owner
  TestSignalServer server{corvane::testing::loopback_certificate()};
  corvane::testing::EventRecorder events;
  TestApp t;
};

}  // namespace corvane::testing
