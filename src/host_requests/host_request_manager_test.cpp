#include "host_requests/host_request_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host_requests/view_screen_test_vector.h"
#include "platform/fakes.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using namespace test_vector;
using namespace std::chrono_literals;

template <typename Array>
Array array_of(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  Array out{};
  EXPECT_EQ(bytes.size(), out.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

// Draws the nonces of the test vector: 0x80, 0x81, … and on.
class CountingRandom final : public SecureRandom {
 public:
  void fill(std::span<unsigned char> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  unsigned char next_ = kFirstNonceByte;
};

// A device the host may hear from: its key pair and its registry record.
struct Peer {
  Peer(std::string_view seed_hex, std::string name)
      : key(array_of<std::array<unsigned char, 32>>(seed_hex)),
        device(verify_device(name, key.public_key()).value()),
        fingerprint(device.fingerprint()) {}
  std::string sign(const ChallengeOffer& offer) const {
    return hex_encode(key.sign(hex_decode(offer.signed_message).value()));
  }
  KeyPair key;
  VerifiedDevice device;
  std::string fingerprint;
};

constexpr char kOtherSeed[] = "0000000000000000000000000000000000000000000000000000000000000000";

// The host's manager with the test-vector host identity, a fake clock and
// a count of held-input releases.
struct Host {
  Host() { credentials.plant(kIdentityAccount, kHostSeed); }

  std::expected<ChallengeOffer, HostRequestError> begin(const Peer& viewer,
                                                        std::string_view id = kRequestId) {
    return manager.begin_authentication(identity, viewer.device, id);
  }
  // begin + sign + authenticate; the request is then pending.
  void authenticated(const Peer& viewer, std::string_view id = kRequestId) {
    auto offer = begin(viewer, id).value();
    ASSERT_TRUE(manager.authenticate(viewer.fingerprint, offer.request_id, viewer.sign(offer)));
  }
  void active(const Peer& viewer, std::string_view id = kRequestId) {
    authenticated(viewer, id);
    ASSERT_TRUE(manager.respond(id, true));
    ASSERT_TRUE(manager.start_capture(id, viewer.fingerprint));
  }
  // "idle", or the state's name and identifier.
  std::string stage() {
    auto state = manager.session_state();
    if (!state) return state.error().text();
    using namespace host_session;
    if (auto* s = std::get_if<Pending>(&*state)) return "pending " + s->request_id;
    if (auto* s = std::get_if<ApprovedAwaitingCapture>(&*state)) {
      return "approved " + s->request_id;
    }
    if (auto* s = std::get_if<ActiveCapture>(&*state)) return "active " + s->session_id;
    return "idle";
  }

  FakeCredentialStore credentials;
  FakeRandom random;
  FakeDeviceName names;
  FakeClock clock;
  CountingRandom nonces;
  DeviceIdentityStore identity{credentials, random, names};
  int releases = 0;
  HostRequestManager manager{clock, nonces, [this] { ++releases; }};
};

template <typename T>
std::string error_of(const std::expected<T, HostRequestError>& outcome) {
  return outcome ? std::string("ok") : outcome.error().text();
}

TEST(HostRequestManagerTest, IssuesTheVectorStatementAndAcceptsItsSignature) {
  Host host;
  const Peer viewer(kViewerSeed, " Viewer ");
  // The relayed identifier may come in capitals and with white space.
  auto offer = host.begin(viewer, " 00112233445566778899AABBCCDDEEFF\t");
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->request_id, kRequestId);
  EXPECT_EQ(offer->host_fingerprint, fingerprint_of(array_of<PublicKey>(kHostPublic)));
  EXPECT_EQ(offer->fingerprint, fingerprint_of(array_of<PublicKey>(kViewerPublic)));
  EXPECT_EQ(offer->signed_message, kStatement);
  EXPECT_EQ(offer->expires_in_seconds, 30);

  auto incoming = host.manager.authenticate(viewer.fingerprint, kRequestId, kViewerSignature);
  ASSERT_TRUE(incoming) << incoming.error().text();
  EXPECT_EQ(*incoming, (IncomingScreenRequest{kRequestId, "Viewer", viewer.fingerprint}));
  EXPECT_EQ(host.manager.pending_request().value(), *incoming);
  EXPECT_EQ(host.stage(), std::string("pending ") + kRequestId);
}

TEST(HostRequestManagerTest, FollowsARequestToItsSessionAndBack) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  host.authenticated(viewer);
  ASSERT_TRUE(host.manager.respond(kRequestId, true));
  EXPECT_EQ(host.stage(), std::string("approved ") + kRequestId);
  // The peer's fingerprint as the interface may hold it.
  ASSERT_TRUE(host.manager.start_capture(kRequestId, "  " + upper(viewer.fingerprint) + "\n"));
  EXPECT_EQ(host.stage(), std::string("active ") + kRequestId);
  EXPECT_EQ(host.manager.pending_request().value(), std::nullopt);
  EXPECT_EQ(host.releases, 0);

  ASSERT_TRUE(host.manager.revoke_capture(kRequestId));
  EXPECT_EQ(host.stage(), "idle");
  EXPECT_EQ(host.releases, 1);
  // Idle again: the next viewer can be challenged at once.
  EXPECT_TRUE(host.begin(viewer));
}

TEST(HostRequestManagerTest, CurrentPeerFollowsTheChallengeRequestAndSession) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  auto peer = [&] { return host.manager.current_peer().value(); };
  EXPECT_EQ(peer(), std::nullopt);

  // A challenge names its viewer for as long as it can be answered.
  ASSERT_TRUE(host.begin(viewer));
  EXPECT_EQ(peer(), viewer.fingerprint);
  host.clock.advance(30s + 1ns);
  EXPECT_EQ(peer(), std::nullopt);

  Host again;
  again.authenticated(viewer);
  EXPECT_EQ(again.manager.current_peer().value(), viewer.fingerprint);
  ASSERT_TRUE(again.manager.respond(kRequestId, true));
  EXPECT_EQ(again.manager.current_peer().value(), viewer.fingerprint);
  ASSERT_TRUE(again.manager.start_capture(kRequestId, viewer.fingerprint));
  EXPECT_EQ(again.manager.current_peer().value(), viewer.fingerprint);
  ASSERT_TRUE(again.manager.revoke_capture(kRequestId));
  // The used challenge names nobody once the session is over.
  EXPECT_EQ(again.manager.current_peer().value(), std::nullopt);
}

TEST(HostRequestManagerTest, ChallengeIsFreshForExactlyItsLifetime) {
  const struct {
    std::chrono::nanoseconds age;
    std::string outcome;
  } cases[] = {
      {0s, "ok"},
      {30s, "ok"},
      {30s + 1ns, "device authentication challenge has expired"},
      {30500ms, "device authentication challenge has expired"},
  };
  for (const auto& c : cases) {
    Host host;
    const Peer viewer(kViewerSeed, "Viewer");
    auto offer = host.begin(viewer).value();
    host.clock.advance(c.age);
    EXPECT_EQ(
        error_of(host.manager.authenticate(viewer.fingerprint, kRequestId, viewer.sign(offer))),
        c.outcome)
        << c.age.count();
  }
}

TEST(HostRequestManagerTest, UnansweredChallengeBlocksOthersForItsLifetimeOnly) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  auto first = host.begin(viewer).value();
  host.clock.advance(30s);
  EXPECT_EQ(error_of(host.begin(other)),
            "a request or authentication challenge is already in progress");

  host.clock.advance(1ns);
  // The first challenge has lapsed, but the device turned away while it
  // was young waits out its own refusal.
  EXPECT_EQ(error_of(host.begin(other)),
            "a request or authentication challenge is already in progress");
  host.clock.advance(10s);
  auto second = host.begin(other, "ffeeddccbbaa99887766554433221100");
  ASSERT_TRUE(second);
  // The old challenge is gone: its viewer's answer is now for another device.
  EXPECT_EQ(error_of(host.manager.authenticate(viewer.fingerprint, kRequestId, viewer.sign(first))),
            "authentication challenge belongs to a different trusted device");
}

TEST(HostRequestManagerTest, RefusedAuthenticationsAndWhetherTheyConsumeTheChallenge) {
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  // Flips one bit of a hexadecimal text at digit `at`.
  auto flip = [](std::string hex, std::size_t at) {
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
  };
  const std::string good_signature = kViewerSignature;
  // A signature over the statement with one nonce bit changed.
  auto over_other_nonce = [&] {
    auto statement = hex_decode(flip(kStatement, 300)).value();
    return hex_encode(viewer.key.sign(statement));
  };
  const struct {
    std::string name;
    std::string fingerprint;
    std::string request_id;
    std::string signature;
    std::string error;
    bool consumed;
  } cases[] = {
      {"32-byte signature", viewer.fingerprint, kRequestId, good_signature.substr(0, 64),
       "device authentication signature must be 128 hexadecimal characters", false},
      {"65-byte signature", viewer.fingerprint, kRequestId, good_signature + "00",
       "device authentication signature must be 128 hexadecimal characters", false},
      {"non-hex signature", viewer.fingerprint, kRequestId, "g" + good_signature.substr(1),
       "device authentication signature must be 128 hexadecimal characters", false},
      // Only the challenged viewer's answer to its own request uses the
      // challenge up: anyone could send the others.
      {"other device", other.fingerprint, kRequestId, good_signature,
       "authentication challenge belongs to a different trusted device", false},
      {"identifier in capitals", viewer.fingerprint, upper(kRequestId), good_signature,
       "authentication response belongs to a different request", false},
      {"other identifier", viewer.fingerprint, "00112233445566778899aabbccddeefe", good_signature,
       "authentication response belongs to a different request", false},
      {"signed by another key", viewer.fingerprint, kRequestId,
       hex_encode(other.key.sign(hex_decode(kStatement).value())),
       "device authentication signature is invalid", true},
      {"nonce bit flipped", viewer.fingerprint, kRequestId, over_other_nonce(),
       "device authentication signature is invalid", true},
      {"signature bit flipped", viewer.fingerprint, kRequestId, flip(good_signature, 10),
       "device authentication signature is invalid", true},
  };
  for (const auto& c : cases) {
    Host host;
    ASSERT_EQ(host.begin(viewer).value().signed_message, kStatement);
    EXPECT_EQ(error_of(host.manager.authenticate(c.fingerprint, c.request_id, c.signature)),
              c.error)
        << c.name;
    EXPECT_EQ(host.stage(), "idle") << c.name;
    EXPECT_EQ(error_of(host.manager.authenticate(viewer.fingerprint, kRequestId, good_signature)),
              c.consumed ? "no active authentication challenge" : "ok")
        << c.name;
  }
}

// A viewer whose request came to nothing waits before it may raise the
// dialog again: 10 s, doubling with each such outcome up to 5 minutes,
// cleared by an approval. Asking again while waiting does not lengthen it.
TEST(HostRequestManagerTest, ARefusedViewerWaitsLongerEachTimeUntilApproved) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  const std::string busy = "a request or authentication challenge is already in progress";
  auto reject = [&] {
    host.authenticated(viewer);
    ASSERT_TRUE(host.manager.respond(kRequestId, false));
  };
  // The first wait is waited out exactly; each later one is twice as long.
  std::chrono::seconds wait = 10s;
  reject();
  for (int round = 0; round < 7; ++round) {
    EXPECT_EQ(error_of(host.begin(viewer)), busy) << round;
    host.clock.advance(wait - 1s);
    EXPECT_EQ(error_of(host.begin(viewer)), busy) << round;  // no longer for asking
    host.clock.advance(1s);
    reject();
    wait = std::min<std::chrono::seconds>(wait * 2, 300s);
  }
  EXPECT_EQ(wait, 300s);
  host.clock.advance(wait);
  host.authenticated(viewer);
  ASSERT_TRUE(host.manager.respond(kRequestId, true));
  ASSERT_TRUE(host.manager.fail_capture(kRequestId));
  // Approved: the next request goes through at once.
  EXPECT_EQ(error_of(host.begin(viewer)), "ok");
}

TEST(HostRequestManagerTest, BusyRefusalsAndLapsedChallengesMakeTheViewerWait) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  const std::string busy = "a request or authentication challenge is already in progress";
  host.active(viewer);
  EXPECT_EQ(error_of(host.begin(other, "ffeeddccbbaa99887766554433221100")), busy);
  ASSERT_TRUE(host.manager.revoke_capture(kRequestId));
  // The host is free, but the device refused while it was busy waits.
  EXPECT_EQ(error_of(host.begin(other, "ffeeddccbbaa99887766554433221100")), busy);
  host.clock.advance(10s);
  // A challenge left unanswered past its lifetime: its viewer waits too,
  // and the next device may ask.
  ASSERT_TRUE(host.begin(other, "ffeeddccbbaa99887766554433221100"));
  host.clock.advance(kChallengeLifetime + 1s);
  host.authenticated(viewer);
  ASSERT_TRUE(host.manager.respond(kRequestId, true));
  ASSERT_TRUE(host.manager.fail_capture(kRequestId));
  // Its second refusal within memory: twice the first wait, counted from
  // when the lapse was noticed.
  host.clock.advance(19s);
  EXPECT_EQ(error_of(host.begin(other, "ffeeddccbbaa99887766554433221100")), busy);
  host.clock.advance(1s);
  EXPECT_EQ(error_of(host.begin(other, "ffeeddccbbaa99887766554433221100")), "ok");
}

TEST(HostRequestManagerTest, AnswerMayDifferInWhiteSpaceAndFingerprintCase) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  host.begin(viewer).value();
  EXPECT_EQ(
      error_of(host.manager.authenticate(" " + upper(viewer.fingerprint) + " ",
                                         std::string("\t") + kRequestId + " ", kViewerSignature)),
      "ok");
  EXPECT_EQ(error_of(host.manager.authenticate(viewer.fingerprint, kRequestId, kViewerSignature)),
            "no active authentication challenge");
}

TEST(HostRequestManagerTest, MalformedRequestIdentifiersIssueNoChallenge) {
  const Peer viewer(kViewerSeed, "Viewer");
  const std::string id = kRequestId;
  for (const std::string& bad : {id.substr(1), id + "0", "g" + id.substr(1), std::string(),
                                 id.substr(0, 16) + " " + id.substr(17)}) {
    Host host;
    EXPECT_EQ(error_of(host.begin(viewer, bad)),
              "request identifier must be exactly 32 hexadecimal characters")
        << bad;
    EXPECT_TRUE(host.begin(viewer)) << bad;
  }
}

TEST(HostRequestManagerTest, IdentityFailuresPassThroughAndIssueNoChallenge) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  host.credentials.plant(kIdentityAccount, "not a seed");
  EXPECT_EQ(error_of(host.begin(viewer)), "stored device identity is invalid");
  host.credentials.plant(kIdentityAccount, kHostSeed);
  EXPECT_TRUE(host.begin(viewer));
}

TEST(HostRequestManagerTest, NoNewChallengeWhileARequestOrSessionExists) {
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  const std::function<void(Host&)> setups[] = {
      [&](Host& h) { h.authenticated(viewer); },
      [&](Host& h) {
        h.authenticated(viewer);
        ASSERT_TRUE(h.manager.respond(kRequestId, true));
      },
      [&](Host& h) { h.active(viewer); },
  };
  for (const auto& setup : setups) {
    Host host;
    setup(host);
    host.clock.advance(1h);
    for (const Peer* peer : {&viewer, &other}) {
      EXPECT_EQ(error_of(host.begin(*peer, "ffeeddccbbaa99887766554433221100")),
                "a request or authentication challenge is already in progress")
          << host.stage();
    }
  }
}

// The host user's decision and the capture reports, from each state.
TEST(HostRequestManagerTest, DecisionAndCaptureStepsCheckStateIdentifierAndPeer) {
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  const std::string id = kRequestId;
  const std::string pending = "pending " + id, approved = "approved " + id, active = "active " + id;
  using Step = std::function<std::expected<void, HostRequestError>(HostRequestManager&)>;
  const struct {
    std::string from;  // idle, pending, approved or active
    std::string name;
    Step step;
    std::string outcome;
    std::string to;
  } cases[] = {
      {"idle", "respond", [&](auto& m) { return m.respond(id, true); },
       "there is no pending request", "idle"},
      {"idle", "start", [&](auto& m) { return m.start_capture(id, viewer.fingerprint); },
       "there is no approved capture", "idle"},
      {"idle", "fail", [&](auto& m) { return m.fail_capture(id); }, "there is no approved capture",
       "idle"},
      {"idle", "revoke", [&](auto& m) { return m.revoke_capture(id); },
       "there is no approved capture", "idle"},
      {"pending", "reject", [&](auto& m) { return m.respond(id, false); }, "ok", "idle"},
      {"pending", "approve in capitals", [&](auto& m) { return m.respond(upper(id), true); },
       "request identifier does not match the pending request", pending},
      {"pending", "start before approval",
       [&](auto& m) { return m.start_capture(id, viewer.fingerprint); },
       "there is no approved capture", pending},
      {"approved", "respond again", [&](auto& m) { return m.respond(id, true); },
       "there is no pending request", approved},
      {"approved", "start other request",
       [&](auto& m) { return m.start_capture(upper(id), viewer.fingerprint); },
       "request identifier does not match the pending request", approved},
      {"approved", "start for another device",
       [&](auto& m) { return m.start_capture(id, other.fingerprint); },
       "authentication challenge belongs to a different trusted device", "idle"},
      {"approved", "fail other request", [&](auto& m) { return m.fail_capture(upper(id)); },
       "request identifier does not match the pending request", approved},
      {"approved", "fail", [&](auto& m) { return m.fail_capture(id); }, "ok", "idle"},
      {"approved", "revoke before start", [&](auto& m) { return m.revoke_capture(id); },
       "there is no approved capture", approved},
      {"active", "start again", [&](auto& m) { return m.start_capture(id, viewer.fingerprint); },
       "there is no approved capture", active},
      {"active", "fail after start", [&](auto& m) { return m.fail_capture(id); },
       "there is no approved capture", active},
      {"active", "revoke other session", [&](auto& m) { return m.revoke_capture(upper(id)); },
       "session identifier does not match the active session", active},
  };
  for (const auto& c : cases) {
    Host host;
    if (c.from != "idle") host.authenticated(viewer);
    if (c.from == "approved" || c.from == "active") {
      ASSERT_TRUE(host.manager.respond(id, true));
    }
    if (c.from == "active") {
      ASSERT_TRUE(host.manager.start_capture(id, viewer.fingerprint));
    }
    EXPECT_EQ(error_of(c.step(host.manager)), c.outcome) << c.from << ": " << c.name;
    EXPECT_EQ(host.stage(), c.to) << c.from << ": " << c.name;
    EXPECT_EQ(host.manager.pending_request().value().has_value(), c.to == pending)
        << c.from << ": " << c.name;
    EXPECT_EQ(host.releases, 0) << c.from << ": " << c.name;
  }
}

TEST(HostRequestManagerTest, AnswersAndSessionLookupsOnlyForTheActiveSessionAndPeer) {
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  const std::string id = kRequestId;
  Host host;
  auto lookup = [&](std::string_view r, std::string_view f) {
    return error_of(host.manager.with_active_session(
        r, f,
        [](host_session::ActiveCapture&) -> std::expected<void, HostRequestError> { return {}; }));
  };
  const std::string not_authorized = "screen session is not authorized for this device";

  // Approved but not yet capturing: no answer may leave yet.
  host.authenticated(viewer);
  ASSERT_TRUE(host.manager.respond(id, true));
  EXPECT_EQ(error_of(host.manager.authorize_answer(id, viewer.fingerprint)), not_authorized);
  EXPECT_EQ(lookup(id, viewer.fingerprint), "there is no approved capture");

  ASSERT_TRUE(host.manager.start_capture(id, viewer.fingerprint));
  const struct {
    std::string request_id;
    std::string fingerprint;
    std::string answer;
    std::string session;
  } cases[] = {
      {id, viewer.fingerprint, "ok", "ok"},
      {id, " " + upper(viewer.fingerprint) + " ", "ok", "ok"},
      {id, other.fingerprint, not_authorized, "remote input is not authorized for this session"},
      {upper(id), viewer.fingerprint, not_authorized,
       "session identifier does not match the active session"},
      {"ffeeddccbbaa99887766554433221100", viewer.fingerprint, not_authorized,
       "session identifier does not match the active session"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(host.manager.authorize_answer(c.request_id, c.fingerprint)), c.answer)
        << c.request_id << " " << c.fingerprint;
    EXPECT_EQ(lookup(c.request_id, c.fingerprint), c.session)
        << c.request_id << " " << c.fingerprint;
  }

  // What the session's user does under the lock sticks to the session.
  ASSERT_TRUE(host.manager.with_active_session(
      id, viewer.fingerprint,
      [](host_session::ActiveCapture& s) -> std::expected<void, HostRequestError> {
        s.grant = DisplayRect{-2560, 0, 0, 1440};
        return {};
      }));
  auto state = host.manager.session_state().value();
  EXPECT_EQ(std::get<host_session::ActiveCapture>(state).grant, (DisplayRect{-2560, 0, 0, 1440}));
  // And its refusal is answered unchanged.
  EXPECT_EQ(lookup(id, viewer.fingerprint), "ok");
  EXPECT_EQ(error_of(host.manager.with_active_session(
                id, viewer.fingerprint,
                [](host_session::ActiveCapture&) -> std::expected<void, HostRequestError> {
                  return std::unexpected(
                      HostRequestError::input_rejected("Remote input rate limit exceeded."));
                })),
            "remote input was rejected: Remote input rate limit exceeded.");
}

TEST(HostRequestManagerTest, ForgettingADeviceEndsWhatTheHostHoldsForIt) {
  const Peer viewer(kViewerSeed, "Viewer");
  const Peer other(kOtherSeed, "Other");
  const std::string id = kRequestId;
  const std::string other_id = "ffeeddccbbaa99887766554433221100";
  const struct {
    std::string name;
    std::function<void(Host&)> setup;
    std::string forget;
    std::optional<std::string> dropped;
    std::string stage_after;
    int releases;
  } cases[] = {
      {"nothing held", [](Host&) {}, viewer.fingerprint, std::nullopt, "idle", 0},
      {"challenge", [&](Host& h) { ASSERT_TRUE(h.begin(viewer)); }, viewer.fingerprint, id, "idle",
       1},
      {"challenge of another", [&](Host& h) { ASSERT_TRUE(h.begin(other)); }, viewer.fingerprint,
       std::nullopt, "idle", 0},
      {"pending", [&](Host& h) { h.authenticated(viewer); }, viewer.fingerprint, id, "idle", 1},
      {"approved",
       [&](Host& h) {
         h.authenticated(viewer);
         ASSERT_TRUE(h.manager.respond(id, true));
       },
       viewer.fingerprint, id, "idle", 1},
      {"active, fingerprint as typed", [&](Host& h) { h.active(viewer); },
       "  " + upper(viewer.fingerprint) + " ", id, "idle", 1},
      {"active session of another", [&](Host& h) { h.active(other, other_id); }, viewer.fingerprint,
       std::nullopt, "active " + other_id, 0},
  };
  for (const auto& c : cases) {
    Host host;
    c.setup(host);
    auto dropped = host.manager.forget_device(c.forget);
    ASSERT_TRUE(dropped) << c.name;
    EXPECT_EQ(*dropped, c.dropped) << c.name;
    EXPECT_EQ(host.stage(), c.stage_after) << c.name;
    EXPECT_EQ(host.releases, c.releases) << c.name;
  }

  // A dropped challenge cannot be answered any more; another device's can.
  Host host;
  auto offer = host.begin(viewer).value();
  ASSERT_TRUE(host.manager.forget_device(viewer.fingerprint));
  EXPECT_EQ(error_of(host.manager.authenticate(viewer.fingerprint, id, viewer.sign(offer))),
            "no active authentication challenge");
}

TEST(HostRequestManagerTest, FailureWhileHoldingTheLockLeavesTheStateUnavailable) {
  Host host;
  const Peer viewer(kViewerSeed, "Viewer");
  bool fail_release = true;
  HostRequestManager manager(host.clock, host.nonces, [&] {
    if (fail_release) throw std::runtime_error("input injection failed");
  });
  auto offer = manager.begin_authentication(host.identity, viewer.device, kRequestId).value();
  ASSERT_TRUE(manager.authenticate(viewer.fingerprint, kRequestId, viewer.sign(offer)));
  ASSERT_TRUE(manager.respond(kRequestId, true));
  ASSERT_TRUE(manager.start_capture(kRequestId, viewer.fingerprint));
  EXPECT_THROW((void)manager.revoke_capture(kRequestId), std::runtime_error);
  fail_release = false;

  const std::string unavailable = "host request state is unavailable";
  EXPECT_EQ(error_of(manager.begin_authentication(host.identity, viewer.device, kRequestId)),
            unavailable);
  EXPECT_EQ(error_of(manager.authenticate(viewer.fingerprint, kRequestId, kViewerSignature)),
            unavailable);
  EXPECT_EQ(error_of(manager.pending_request()), unavailable);
  EXPECT_EQ(error_of(manager.respond(kRequestId, true)), unavailable);
  EXPECT_EQ(error_of(manager.start_capture(kRequestId, viewer.fingerprint)), unavailable);
  EXPECT_EQ(error_of(manager.fail_capture(kRequestId)), unavailable);
  EXPECT_EQ(error_of(manager.revoke_capture(kRequestId)), unavailable);
  EXPECT_EQ(error_of(manager.authorize_answer(kRequestId, viewer.fingerprint)), unavailable);
  EXPECT_EQ(error_of(manager.forget_device(viewer.fingerprint)), unavailable);
  EXPECT_EQ(error_of(manager.session_state()), unavailable);
}

}  // namespace
}  // namespace corvane
