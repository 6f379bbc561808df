// The service's state on a fake clock: presence, the pairing rules and
// their time limits, and the per-address limits. Every pairing frame the
// service emits is also run through the client's own syntax check, so the
// two sides cannot drift apart.
#include "server/state/signal_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <deque>

#include "platform/fakes.h"
#include "protocol/protocol.h"

namespace corvane::signal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A real key (the client checks the peers the service announces), derived
// from a seed of `c`s.
DeviceRecord device(char c, std::string name) {
  std::array<unsigned char, 32> seed;
  seed.fill(static_cast<unsigned char>(c));
  PublicKey pk;
  std::array<unsigned char, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return {fingerprint_of(pk), hex_encode(pk), std::move(name)};
}

std::string rid(char c) { return std::string(32, c); }

class SignalStateTest : public ::testing::Test {
 protected:
  SignalStateTest() { make_state({}); }

  void make_state(StateLimits limits) {
    state_ = std::make_unique<InMemorySignalState>(limits, clock_, [this](std::uint32_t upper) {
      EXPECT_EQ(upper, 100'000'000u);
      if (draws_.empty()) return next_code_++;
      const std::uint32_t v = draws_.front();
      draws_.pop_front();
      return v;
    });
  }

  // Runs `op` and answers what it sends, each text checked against the
  // client's pairing-frame rules when it is a pairing frame.
  template <typename Op>
  Outbox run(Op op) {
    Outbox out;
    op(out);
    for (const auto& o : out) {
      if (o.text.find("\"pairing-") != std::string::npos) {
        auto frame = read_pairing_frame(o.text, clock_.unix_seconds());
        EXPECT_TRUE(frame) << o.text << " refused by the client: " << frame.error();
      }
    }
    return out;
  }

  // The new code, or the pairing error's code.
  std::string create(const DeviceRecord& owner, ConnRef conn, std::string request_id,
                     std::string address = "192.0.2.1") {
    auto out = run([&](Outbox& o) { state_->create_code(owner, conn, address, request_id, o); });
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return "<no answer>";
    const auto at = out[0].text.find("\"code\":\"");
    return out[0].text.substr(at + 8, out[0].text.find('"', at + 8) - at - 8);
  }

  Outbox join(const DeviceRecord& joiner, ConnRef conn, std::string request_id, std::string code,
              std::string address = "192.0.2.1", std::string commitment = std::string(64, 'c')) {
    return run(
        [&](Outbox& o) { state_->join(joiner, conn, address, request_id, code, commitment, o); });
  }

  std::string join_error(const DeviceRecord& joiner, ConnRef conn, std::string request_id,
                         std::string code, std::string address = "192.0.2.1") {
    auto out = join(joiner, conn, request_id, code, address);
    if (out.size() != 1 || !(out[0].to == conn)) return "<no error to the joiner>";
    const auto at = out[0].text.find("\"code\":\"");
    if (at == std::string::npos) return out[0].text;
    return out[0].text.substr(at + 8, out[0].text.find('"', at + 8) - at - 8);
  }

  Outbox decide(const DeviceRecord& owner, ConnRef conn, std::string request_id, bool approved) {
    return run([&](Outbox& o) { state_->decide(owner, conn, request_id, approved, o); });
  }

  FakeClock clock_;
  std::deque<std::uint32_t> draws_;
  std::uint32_t next_code_ = 1000;
  std::unique_ptr<InMemorySignalState> state_;

  const DeviceRecord owner_ = device('a', "Owner PC");
  const DeviceRecord joiner_ = device('c', "Joiner \"PC\"");
  const ConnRef owner_conn_{0, 1};
  const ConnRef joiner_conn_{1, 2};

  void log_in_both() {
    ASSERT_FALSE(state_->claim(owner_, owner_conn_));
    ASSERT_FALSE(state_->claim(joiner_, joiner_conn_));
  }
};

TEST_F(SignalStateTest, PresenceHasOneHolderPerDevice) {
  const ConnRef first{0, 10}, second{1, 11};
  EXPECT_EQ(state_->claim(owner_, first), std::nullopt);
  EXPECT_EQ(state_->claim(owner_, second), first);
  EXPECT_EQ(state_->find(owner_.fingerprint), first);

  Outbox out;
  EXPECT_FALSE(state_->take_over(owner_, second, first, out));  // second never held it
  EXPECT_TRUE(state_->take_over(owner_, first, second, out));
  EXPECT_EQ(state_->find(owner_.fingerprint), second);

  // The replaced connection's end must not unregister its successor.
  state_->release(owner_.fingerprint, first, out);
  EXPECT_EQ(state_->find(owner_.fingerprint), second);
  state_->release(owner_.fingerprint, second, out);
  EXPECT_EQ(state_->find(owner_.fingerprint), std::nullopt);
  EXPECT_EQ(state_->device_count(), 0u);
}

TEST_F(SignalStateTest, CodesAreUniqueAmongLiveCodesAndReplacedCodesSayInvalidCode) {
  log_in_both();
  const DeviceRecord other = device('e', "Other");
  ASSERT_FALSE(state_->claim(other, {0, 3}));
  draws_ = {42, 42, 7, 99};
  EXPECT_EQ(create(owner_, owner_conn_, rid('1')), "00000042");
  EXPECT_EQ(create(other, {0, 3}, rid('2')), "00000007");        // 42 was taken: drawn again
  EXPECT_EQ(create(owner_, owner_conn_, rid('3')), "00000099");  // replaces 42

  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('4'), "00000042"), "invalid-code");
  // Until the replaced code would have expired; then it is simply unknown.
  clock_.advance(std::chrono::seconds(240));
  Outbox out;
  state_->expire(out);
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('5'), "00000042"), "invalid-or-expired-code");
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('6'), "00000099"), "invalid-or-expired-code");
}

// Codes and requests lapse well before the client's acceptance windows
// end, so a device whose clock runs a minute or so ahead (or behind) still
// takes them.
TEST_F(SignalStateTest, AnnouncedLifetimesLeaveRoomForClockSkew) {
  log_in_both();
  const std::string create_id = rid('1');
  auto code_out =
      run([&](Outbox& o) { state_->create_code(owner_, owner_conn_, "192.0.2.1", create_id, o); });
  ASSERT_EQ(code_out.size(), 1u);
  const std::int64_t now = clock_.unix_seconds();
  // A code lives 240 s against the client's 330 s: a minute either way passes.
  for (std::int64_t skew : {std::int64_t{-60}, std::int64_t{60}}) {
    EXPECT_TRUE(read_pairing_frame(code_out[0].text, now + skew)) << skew;
  }
  const std::string code = code_out[0].text.substr(code_out[0].text.find("\"code\":\"") + 8, 8);
  auto request = join(joiner_, joiner_conn_, rid('d'), code);
  ASSERT_EQ(request.size(), 1u);
  // A request lives 45 s against the client's 90 s: 40 s either way pass.
  for (std::int64_t skew : {std::int64_t{-40}, std::int64_t{40}}) {
    EXPECT_TRUE(read_pairing_frame(request[0].text, now + skew)) << skew;
  }
}

TEST_F(SignalStateTest, ApprovedPairingGivesEachSideTheOther) {
  log_in_both();
  const std::string code = create(owner_, owner_conn_, rid('1'));
  auto requested = join(joiner_, joiner_conn_, rid('d'), code);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].to, owner_conn_);
  EXPECT_EQ(requested[0].text, R"({"type":"pairing-request","requestId":")" + rid('d') +
                                   R"(","peer":{"fingerprint":")" + joiner_.fingerprint +
                                   R"(","publicKey":")" + joiner_.public_key +
                                   R"(","displayName":"Joiner \"PC\""},"expiresAt":)" +
                                   std::to_string(clock_.unix_seconds() + 45) +
                                   R"(,"commitment":")" + std::string(64, 'c') + R"("})");

  auto results = decide(owner_, owner_conn_, rid('d'), true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].to, owner_conn_);
  EXPECT_THAT(results[0].text,
              HasSubstr(R"("status":"approved","peer":{"fingerprint":")" + joiner_.fingerprint));
  EXPECT_EQ(results[1].to, joiner_conn_);
  EXPECT_THAT(results[1].text,
              HasSubstr(R"("status":"approved","peer":{"fingerprint":")" + owner_.fingerprint));

  // Decided means gone, and the code was single-use.
  auto again = decide(owner_, owner_conn_, rid('d'), true);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_THAT(again[0].text, HasSubstr("pairing-not-pending"));
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('f'), code), "invalid-or-expired-code");
}

TEST_F(SignalStateTest, NonceAndRevealPassBetweenTheTwoSidesOnceAndInOrder) {
  log_in_both();
  const std::string nonce(64, '1'), revealed(64, '2');
  auto pass_nonce = [&](const DeviceRecord& from, ConnRef conn, const std::string& id) {
    return run([&](Outbox& o) { state_->pass_nonce(from, conn, id, nonce, o); });
  };
  auto pass_reveal = [&](const DeviceRecord& from, ConnRef conn, const std::string& id) {
    return run([&](Outbox& o) { state_->pass_reveal(from, conn, id, revealed, o); });
  };
  auto not_pending = [](const Outbox& out, ConnRef to) {
    return out.size() == 1 && out[0].to == to &&
           out[0].text.find(R"("code":"pairing-not-pending")") != std::string::npos;
  };
  const std::string code = create(owner_, owner_conn_, rid('1'));
  // An older app joins without a commitment; the request then carries none.
  auto uncommitted = join(joiner_, joiner_conn_, rid('d'), code, "192.0.2.1", "");
  ASSERT_EQ(uncommitted.size(), 1u);
  EXPECT_EQ(uncommitted[0].text.find("commitment"), std::string::npos);

  // No reveal before the owner's nonce; only the owner's connection sends it.
  EXPECT_TRUE(not_pending(pass_reveal(joiner_, joiner_conn_, rid('d')), joiner_conn_));
  EXPECT_TRUE(not_pending(pass_nonce(joiner_, joiner_conn_, rid('d')), joiner_conn_));
  EXPECT_TRUE(not_pending(pass_nonce(owner_, {0, 99}, rid('d')), ConnRef{0, 99}));
  // A request that is not (or no longer) there: dropped, its end was told.
  EXPECT_TRUE(pass_nonce(owner_, owner_conn_, rid('9')).empty());

  auto told = pass_nonce(owner_, owner_conn_, rid('d'));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].to, joiner_conn_);
  EXPECT_EQ(told[0].text, R"({"type":"pairing-nonce","requestId":")" + rid('d') + R"(","nonce":")" +
                              nonce + R"(","peer":{"fingerprint":")" + owner_.fingerprint +
                              R"(","publicKey":")" + owner_.public_key +
                              R"(","displayName":"Owner PC"}})");
  EXPECT_TRUE(not_pending(pass_nonce(owner_, owner_conn_, rid('d')), owner_conn_));

  // Only the joiner's connection reveals, once.
  EXPECT_TRUE(not_pending(pass_reveal(owner_, owner_conn_, rid('d')), owner_conn_));
  auto revealed_out = pass_reveal(joiner_, joiner_conn_, rid('d'));
  ASSERT_EQ(revealed_out.size(), 1u);
  EXPECT_EQ(revealed_out[0].to, owner_conn_);
  EXPECT_EQ(revealed_out[0].text, R"({"type":"pairing-reveal","requestId":")" + rid('d') +
                                      R"(","nonce":")" + revealed + R"("})");
  EXPECT_TRUE(not_pending(pass_reveal(joiner_, joiner_conn_, rid('d')), joiner_conn_));

  // A step still on its way when the request was decided or lapsed is
  // dropped: each side has heard the end once, and no more.
  decide(owner_, owner_conn_, rid('d'), false);
  EXPECT_TRUE(pass_reveal(joiner_, joiner_conn_, rid('d')).empty());
  const std::string second = create(owner_, owner_conn_, rid('2'));
  ASSERT_EQ(join(joiner_, joiner_conn_, rid('e'), second).size(), 1u);
  clock_.advance(std::chrono::seconds(45));
  EXPECT_TRUE(pass_nonce(owner_, owner_conn_, rid('e')).empty());
}

TEST_F(SignalStateTest, RejectionCarriesNoPeer) {
  log_in_both();
  const std::string code = create(owner_, owner_conn_, rid('1'));
  join(joiner_, joiner_conn_, rid('d'), code);
  auto results = decide(owner_, owner_conn_, rid('d'), false);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.text,
              R"({"type":"pairing-result","requestId":")" + rid('d') + R"(","status":"rejected"})");
  }
}

TEST_F(SignalStateTest, JoinRefusals) {
  log_in_both();
  const DeviceRecord third = device('e', "Third");
  const ConnRef third_conn{0, 3};
  ASSERT_FALSE(state_->claim(third, third_conn));
  const DeviceRecord offline = device('g', "Offline");

  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('1'), "12345678"), "invalid-or-expired-code");
  const std::string own = create(owner_, owner_conn_, rid('2'));
  EXPECT_EQ(join_error(owner_, owner_conn_, rid('3'), own), "pairing-unavailable");

  // A code of a device that went offline.
  ASSERT_FALSE(state_->claim(offline, {0, 4}));
  const std::string gone = create(offline, {0, 4}, rid('4'));
  Outbox out;
  state_->release(offline.fingerprint, {0, 4}, out);
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('5'), gone), "peer-unavailable");

  // The code is taken by a pending request: others are turned away, and
  // so is a second request of the same joiner or a reused identifier.
  ASSERT_EQ(join(joiner_, joiner_conn_, rid('6'), own).size(), 1u);
  EXPECT_EQ(join_error(third, third_conn, rid('7'), own), "pairing-unavailable");
  const std::string third_code = create(third, third_conn, rid('8'));
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('9'), third_code), "duplicate-request");
  const DeviceRecord fourth = device('i', "Fourth");
  EXPECT_EQ(join_error(fourth, {1, 5}, rid('6'), third_code), "duplicate-request");
}

TEST_F(SignalStateTest, JoinsAreLimitedPerDeviceAndPerAddress) {
  StateLimits limits;
  limits.joins_per_device_per_minute = 3;
  limits.joins_per_address_per_minute = 5;
  make_state(limits);
  log_in_both();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('1'), "11111111"), "invalid-or-expired-code");
  }
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('1'), "11111111"), "rate-limited");
  // Another device from the same address has two left.
  const DeviceRecord other = device('e', "Other");
  EXPECT_EQ(join_error(other, {0, 3}, rid('2'), "11111111"), "invalid-or-expired-code");
  EXPECT_EQ(join_error(other, {0, 3}, rid('2'), "11111111"), "rate-limited");
  EXPECT_EQ(join_error(other, {0, 3}, rid('2'), "11111111", "198.51.100.9"),
            "invalid-or-expired-code");
  // The buckets refill over the minute.
  clock_.advance(std::chrono::seconds(20));
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('1'), "11111111"), "invalid-or-expired-code");
}

TEST_F(SignalStateTest, CodesAreLimitedPerDeviceAndPerAddress) {
  StateLimits limits;
  limits.creates_per_device_per_minute = 3;
  limits.creates_per_address_per_minute = 5;
  make_state(limits);
  log_in_both();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(create(owner_, owner_conn_, rid('1')).size(), 8u);
  // Every attempt counts, refused ones included: four of the address's five.
  EXPECT_EQ(create(owner_, owner_conn_, rid('1')), "rate-limited");
  // Another device from the same address has one left; elsewhere it may go on.
  EXPECT_EQ(create(joiner_, joiner_conn_, rid('2')).size(), 8u);
  EXPECT_EQ(create(joiner_, joiner_conn_, rid('2')), "rate-limited");
  EXPECT_EQ(create(joiner_, joiner_conn_, rid('2'), "198.51.100.9").size(), 8u);
  clock_.advance(std::chrono::seconds(20));
  EXPECT_EQ(create(owner_, owner_conn_, rid('1')).size(), 8u);
}

// Replacing a code frees its place in the table at once: one device asking
// again and again cannot fill it, and the replaced code still answers
// "invalid-code".
TEST_F(SignalStateTest, ReplacedCodesDoNotFillTheTable) {
  StateLimits limits;
  limits.max_codes = 2;
  limits.creates_per_device_per_minute = 0;
  limits.creates_per_address_per_minute = 0;
  make_state(limits);
  log_in_both();
  const std::string first = create(owner_, owner_conn_, rid('1'));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(create(owner_, owner_conn_, rid('1')).size(), 8u) << i;
  EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('2'), first), "invalid-code");
  const DeviceRecord other = device('e', "Other");
  ASSERT_FALSE(state_->claim(other, {0, 3}));
  EXPECT_EQ(create(other, {0, 3}, rid('3'), "198.51.100.9").size(), 8u);
  // Now the table is full: a third device is turned away.
  const DeviceRecord third = device('g', "Third");
  EXPECT_EQ(create(third, {0, 4}, rid('4'), "203.0.113.1"), "temporarily-unavailable");
}

// No address can take more than a small share of the table, however many
// devices it brings.
TEST_F(SignalStateTest, OneAddressHoldsOnlyAShareOfTheCodeTable) {
  StateLimits limits;
  limits.max_codes = 2000;  // an address may hold a thousandth: 2 codes
  limits.creates_per_device_per_minute = 0;
  limits.creates_per_address_per_minute = 0;
  make_state(limits);
  std::vector<DeviceRecord> devices;
  for (char c : {'a', 'c', 'e'}) devices.push_back(device(c, "D"));
  EXPECT_EQ(create(devices[0], {0, 1}, rid('1')).size(), 8u);
  EXPECT_EQ(create(devices[1], {0, 2}, rid('2')).size(), 8u);
  EXPECT_EQ(create(devices[2], {0, 3}, rid('3')), "rate-limited");
  // Replacing one's own code still works, and other addresses are free.
  EXPECT_EQ(create(devices[1], {0, 2}, rid('4')).size(), 8u);
  EXPECT_EQ(create(devices[2], {0, 3}, rid('5'), "198.51.100.9").size(), 8u);
  // A code that lapses gives the address its place back.
  clock_.advance(std::chrono::seconds(240));
  Outbox out;
  state_->expire(out);
  EXPECT_EQ(create(devices[2], {0, 3}, rid('6')).size(), 8u);
}

TEST_F(SignalStateTest, LapsedRequestTellsBothSidesSafely) {
  log_in_both();
  const std::string code = create(owner_, owner_conn_, rid('1'));
  join(joiner_, joiner_conn_, rid('d'), code);
  clock_.advance(std::chrono::seconds(44));
  Outbox out;
  state_->expire(out);
  EXPECT_TRUE(out.empty());
  clock_.advance(std::chrono::seconds(1));
  out = run([&](Outbox& o) { state_->expire(o); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, joiner_conn_);
  EXPECT_EQ(out[0].text,
            R"({"type":"pairing-result","requestId":")" + rid('d') + R"(","status":"expired"})");
  EXPECT_EQ(out[1].to, owner_conn_);
  EXPECT_EQ(out[1].text, R"({"type":"pairing-error","requestId":")" + rid('d') +
                             R"(","code":"pairing-expired"})");
  auto late = decide(owner_, owner_conn_, rid('d'), true);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_THAT(late[0].text, HasSubstr("pairing-not-pending"));
}

TEST_F(SignalStateTest, RequestsEndWithEitherConnection) {
  log_in_both();
  for (bool owner_leaves : {true, false}) {
    SCOPED_TRACE(owner_leaves ? "owner leaves" : "joiner leaves");
    const std::string code = create(owner_, owner_conn_, rid('1'));
    ASSERT_EQ(join(joiner_, joiner_conn_, rid('d'), code).size(), 1u);
    Outbox out;
    const ConnRef leaving = owner_leaves ? owner_conn_ : joiner_conn_;
    const ConnRef staying = owner_leaves ? joiner_conn_ : owner_conn_;
    // Replacing a connection ends its requests as leaving does.
    const ConnRef successor{leaving.shard, leaving.id + 100};
    ASSERT_TRUE(state_->take_over(owner_leaves ? owner_ : joiner_, leaving, successor, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, staying);
    EXPECT_EQ(out[0].text, R"({"type":"pairing-error","requestId":")" + rid('d') +
                               R"(","code":"peer-unavailable"})");
    state_->take_over(owner_leaves ? owner_ : joiner_, successor, leaving, out);
    // The joiner is free to try again.
    EXPECT_EQ(join_error(joiner_, joiner_conn_, rid('d'), code), "invalid-or-expired-code");
  }
}

TEST_F(SignalStateTest, AnOwnerNeverGetsMoreOpenRequestsThanTheClientAccepts) {
  StateLimits limits;
  limits.max_pending_per_owner = 2;
  limits.joins_per_address_per_minute = 0;
  make_state(limits);
  ASSERT_FALSE(state_->claim(owner_, owner_conn_));
  for (int i = 0; i < 3; ++i) {
    const DeviceRecord j = device(static_cast<char>('c' + 2 * i), "J");
    ASSERT_FALSE(state_->claim(j, {1, 10u + i}));
    const std::string code = create(owner_, owner_conn_, rid('1'));
    auto out = join(j, {1, 10u + i}, rid(static_cast<char>('a' + i)), code);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0].text, HasSubstr(i < 2 ? "pairing-request" : "pairing-unavailable"));
  }
}

TEST_F(SignalStateTest, ConnectionsAndLoginsPerAddress) {
  StateLimits limits;
  limits.connections_per_address = 2;
  limits.logins_per_address_per_minute = 2;
  make_state(limits);
  EXPECT_TRUE(state_->open_connection("192.0.2.1"));
  EXPECT_TRUE(state_->open_connection("192.0.2.1"));
  EXPECT_FALSE(state_->open_connection("192.0.2.1"));
  EXPECT_TRUE(state_->open_connection("192.0.2.2"));
  state_->close_connection("192.0.2.1");
  state_->close_connection("192.0.2.1");
  EXPECT_TRUE(state_->open_connection("192.0.2.1"));

  EXPECT_TRUE(state_->allow_login("192.0.2.1"));
  EXPECT_TRUE(state_->allow_login("192.0.2.1"));
  EXPECT_FALSE(state_->allow_login("192.0.2.1"));
  EXPECT_TRUE(state_->allow_login("192.0.2.2"));
  clock_.advance(std::chrono::seconds(30));
  EXPECT_TRUE(state_->allow_login("192.0.2.1"));
}

}  // namespace
}  // namespace corvane::signal
