#include "device_identity/trusted_devices.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "platform/fakes.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using Kind = CredentialError::Kind;

constexpr char kInvalidData[] = "trusted device data is invalid";
constexpr char kTooLong[] =
    "secure device key storage failed: Attribute 'password encoded as UTF-16' is longer than "
    "platform limit of 2560 chars";

// A peer device with a real key pair; `n` picks the key.
struct Peer {
  std::string name;
  std::string key;          // lower-case hexadecimal
  std::string fingerprint;  // canonical
};

Peer peer(int n, std::string name = "") {
  std::array<unsigned char, 32> seed;
  std::iota(seed.begin(), seed.end(), static_cast<unsigned char>(100 + n));
  KeyPair pair(seed);
  if (name.empty()) name = "Device " + std::to_string(n);
  return {name, hex_encode(pair.public_key()), fingerprint_of(pair.public_key())};
}

// "AB:CD:…": how fingerprints are often shown to people.
std::string grouped(const std::string& fingerprint) {
  std::string out;
  for (std::size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) out += ':';
    out += upper(fingerprint.substr(i, 2));
  }
  return out;
}

std::string entry_json(const Peer& p) {
  return R"({"displayName":")" + p.name + R"(","publicKey":")" + p.key + R"(","fingerprint":")" +
         p.fingerprint + R"("})";
}

TrustedDeviceInfo info(const Peer& p) { return {p.name, p.key, p.fingerprint}; }

class RecordingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override {
    events.emplace_back(event, payload_json);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
  std::optional<std::string> failure;
};

class TrustedDevicesTest : public ::testing::Test {
 protected:
  // Adds `p` as a completed pairing would, expecting success.
  TrustedDevices add(const Peer& p) {
    auto result = registry.add_from_pairing(identity, events, p.name, p.key, p.fingerprint);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result.value_or(TrustedDevices{});
  }
  std::optional<std::string> stored() const { return credentials.stored(kTrustedDevicesAccount); }

  FakeCredentialStore credentials;
  FakeRandom random;
  FakeDeviceName names;
  DeviceIdentityStore identity{credentials, random, names};
  RecordingSink events;
  TrustedDeviceRegistry registry{credentials};
};

TEST_F(TrustedDevicesTest, NothingStoredIsAnEmptyRegistry) {
  EXPECT_EQ(registry.load(), TrustedDevices{});
  EXPECT_EQ(registry.find(peer(1).fingerprint).error().text(), "device is not trusted");
  EXPECT_EQ(registry.remove(peer(1).fingerprint).error().text(), "device is not trusted");
  EXPECT_EQ(credentials.writes(), 0);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(TrustedDevicesTest, LoadAcceptsTheLenientForms) {
  const Peer a = peer(1), b = peer(2, "B\xc3\xbcro \xf0\x9f\x98\x80");
  const struct {
    std::string what;
    std::string text;
    TrustedDevices devices;
  } cases[] = {
      {"empty", "[]", {}},
      {"as written", "[" + entry_json(a) + "," + entry_json(b) + "]", {info(a), info(b)}},
      {"array form",
       R"([[")" + a.name + R"(",")" + a.key + R"(",")" + a.fingerprint + R"("]])",
       {info(a)}},
      {"white space, other members, other key order, escapes",
       " [\n { \"extra\" : [1, {\"x\": null}], \"fingerprint\" : \"" + a.fingerprint +
           "\",\t\"publicKey\":\"" + upper(a.key) +
           "\", \"displayName\": \"Device\\u00201\" } ] \n",
       {{"Device 1", upper(a.key), a.fingerprint}}},
      // Answered as stored; only the name used for the device is trimmed.
      {"untrimmed name",
       R"([{"displayName":"  Device 1 ","publicKey":")" + a.key + R"(","fingerprint":")" +
           a.fingerprint + R"("}])",
       {{"  Device 1 ", a.key, a.fingerprint}}},
  };
  for (const auto& c : cases) {
    credentials.plant(kTrustedDevicesAccount, c.text);
    auto devices = registry.load();
    ASSERT_TRUE(devices.has_value()) << c.what << ": " << devices.error().text();
    EXPECT_EQ(*devices, c.devices) << c.what;
  }
  EXPECT_EQ(registry.find(upper(a.fingerprint))->display_name, "Device 1");
  EXPECT_EQ(credentials.writes(), 0);
}

TEST_F(TrustedDevicesTest, InvalidStoredDataMakesEveryOperationFailAndIsNeverRewritten) {
  const Peer a = peer(1), b = peer(2);
  auto with = [&](std::string name, std::string key, std::string fingerprint) {
    return R"([{"displayName":")" + name + R"(","publicKey":")" + key + R"(","fingerprint":")" +
           fingerprint + R"("}])";
  };
  const std::string cases[] = {
      "",
      "[",
      "[" + entry_json(a) + ",]",
      "[" + entry_json(a) + "] x",
      "[] []",
      "\xef\xbb\xbf[]",
      "{}",
      "null",
      entry_json(a),
      "[1]",
      "[null]",
      R"([{"displayName":"A","displayName":"A","publicKey":")" + a.key + R"(","fingerprint":")" +
          a.fingerprint + R"("}])",
      R"([{"displayName":"A","publicKey":")" + a.key + R"("}])",
      R"([{"displayName":1,"publicKey":")" + a.key + R"(","fingerprint":")" + a.fingerprint +
          R"("}])",
      R"([{"displayName":"A","publicKey":")" + a.key + R"(","fingerprint":null}])",
      R"([["A",")" + a.key + R"("]])",
      R"([["A",")" + a.key + R"(",")" + a.fingerprint + R"(",""]])",
      with(a.name, a.key, upper(a.fingerprint)),
      with(a.name, a.key, grouped(a.fingerprint)),
      with(a.name, a.key, " " + a.fingerprint),
      with(a.name, a.key, b.fingerprint),
      "[" + entry_json(a) + "," + entry_json(b) + "," + entry_json(a) + "]",
      with(std::string(65, 'n'), a.key, a.fingerprint),
      with("Office\\tPC", a.key, a.fingerprint),
      with("Office\tPC", a.key, a.fingerprint),
      with("   ", a.key, a.fingerprint),
      with(a.name, a.key.substr(1), a.fingerprint),
      with(a.name, a.key.substr(2), a.fingerprint),
      with(a.name, a.key.substr(0, 63) + "g", a.fingerprint),
      with(a.name, "01" + std::string(62, '0'), fingerprint_of(PublicKey{1})),
      with("A\\ud800", a.key, a.fingerprint),
  };
  const Peer newcomer = peer(3);
  for (const auto& text : cases) {
    credentials.plant(kTrustedDevicesAccount, text);
    EXPECT_EQ(registry.load().error().text(), kInvalidData) << text;
    EXPECT_EQ(registry.find(a.fingerprint).error().text(), kInvalidData) << text;
    EXPECT_EQ(registry.remove(a.fingerprint).error().text(), kInvalidData) << text;
    EXPECT_EQ(
        registry
            .add_from_pairing(identity, events, newcomer.name, newcomer.key, newcomer.fingerprint)
            .error()
            .text(),
        kInvalidData)
        << text;
    EXPECT_EQ(stored(), text);
  }
  EXPECT_EQ(credentials.writes(), 1);  // the own key, created by the first add
  EXPECT_TRUE(events.events.empty());
}

TEST_F(TrustedDevicesTest, StoreFailuresAreKeyStorageErrors) {
  credentials.fail_reads(CredentialError{Kind::kNoAccess, "Could not connect: No such file"});
  EXPECT_EQ(registry.load().error().text(),
            "secure device key storage failed: Couldn't access platform secure storage: Could not "
            "connect: No such file");
  // Differing registries stored side by side are an inconsistent registry,
  // and nothing is written over them.
  credentials.fail_reads(CredentialError{Kind::kConflicting, {}});
  EXPECT_EQ(registry.load().error().text(), "trusted device data is invalid");
  EXPECT_EQ(registry.remove(peer(1).fingerprint).error().text(), "trusted device data is invalid");
  EXPECT_EQ(credentials.writes(), 0);
  credentials.fail_reads(std::nullopt);
  credentials.plant(kTrustedDevicesAccount, "[\xff]");
  EXPECT_EQ(registry.load().error().text(),
            "secure device key storage failed: Data is not UTF-8 encoded");
}

TEST_F(TrustedDevicesTest, AddFromPairingStoresTheCanonicalEntryAndAnnouncesIt) {
  const Peer a = peer(1), b = peer(2, "B\xc3\xbcro \"2\"");
  // As received: surrounding spaces, upper-case key, grouped fingerprint.
  auto first = registry.add_from_pairing(identity, events, "  " + a.name + " ", upper(a.key),
                                         grouped(a.fingerprint));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, TrustedDevices{info(a)});
  EXPECT_EQ(stored(), "[" + entry_json(a) + "]");

  EXPECT_EQ(add(b), (TrustedDevices{info(a), info(b)}));
  // Compact, in order, quotes escaped, non-ASCII written as itself.
  const std::string expected = "[" + entry_json(a) +
                               R"(,{"displayName":"B)"
                               "\xc3\xbc"
                               R"(ro \"2\"","publicKey":")" +
                               b.key + R"(","fingerprint":")" + b.fingerprint + R"("}])";
  EXPECT_EQ(stored(), expected);
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_EQ(events.events[1], std::make_pair(std::string("trusted-devices-updated"), expected));
  EXPECT_EQ(registry.load(), (TrustedDevices{info(a), info(b)}));
}

TEST_F(TrustedDevicesTest, AddingATrustedDeviceAgainChangesNothingButIsAnnounced) {
  const Peer a = peer(1);
  add(a);
  const int writes = credentials.writes();
  const std::string before = *stored();

  auto again = registry.add_from_pairing(identity, events, "Renamed", a.key, upper(a.fingerprint));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, TrustedDevices{info(a)});
  EXPECT_EQ(credentials.writes(), writes);
  EXPECT_EQ(stored(), before);
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_EQ(events.events[1].second, before);
}

TEST_F(TrustedDevicesTest, AddRefusesBadPeersWithoutWritingOrAnnouncing) {
  const Peer a = peer(1), b = peer(2);
  auto own = identity.own_device();
  ASSERT_TRUE(own.has_value());
  const struct {
    std::string name, key, fingerprint, error;
  } cases[] = {
      {"Me", own->public_key, own->fingerprint,
       "cannot add this computer as a trusted remote device"},
      {"Me", upper(own->public_key), grouped(own->fingerprint),
       "cannot add this computer as a trusted remote device"},
      {"   ", a.key, a.fingerprint, "device name is invalid"},
      {std::string(65, 'n'), a.key, a.fingerprint, "device name is invalid"},
      {"A\tB", a.key, a.fingerprint, "device name is invalid"},
      {a.name, a.key.substr(2), a.fingerprint, "public device key is invalid"},
      {a.name, a.key + "0", a.fingerprint, "public device key is invalid"},
      {a.name, "01" + std::string(62, '0'), fingerprint_of(PublicKey{1}),
       "public device key is invalid"},
      {a.name, a.key, b.fingerprint,
       "public key fingerprint does not match the authenticated peer identity"},
  };
  for (const auto& c : cases) {
    auto result = registry.add_from_pairing(identity, events, c.name, c.key, c.fingerprint);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(TrustedDevicesTest, AddAnswersOwnIdentityErrors) {
  credentials.plant(kIdentityAccount, "not a key");
  const Peer a = peer(1);
  EXPECT_EQ(
      registry.add_from_pairing(identity, events, a.name, a.key, a.fingerprint).error().text(),
      "stored device identity is invalid");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(TrustedDevicesTest, FailedWriteLeavesTheRegistryAndAnnouncesNothing) {
  const Peer a = peer(1), b = peer(2);
  add(a);
  const std::string before = *stored();
  credentials.fail_writes(
      CredentialError{Kind::kFailure, "Cannot create an item in a locked collection"});
  EXPECT_EQ(
      registry.add_from_pairing(identity, events, b.name, b.key, b.fingerprint).error().text(),
      "secure device key storage failed: Platform secure storage failure: Cannot create an "
      "item in a locked collection");
  EXPECT_EQ(registry.remove(a.fingerprint).error().kind, IdentityErrorKind::kKeyStorageFailed);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(events.events.size(), 1u);
}

TEST_F(TrustedDevicesTest, FailedAnnouncementIsIgnored) {
  events.failure = "no listener";
  const Peer a = peer(1);
  EXPECT_EQ(add(a), TrustedDevices{info(a)});
  EXPECT_EQ(stored(), "[" + entry_json(a) + "]");
}

TEST_F(TrustedDevicesTest, StoredTextIsLimitedTo2560BytesOfUtf16) {
  const struct {
    std::string name_piece;  // repeated to make the name
    int name_length;
    std::size_t fits;
  } cases[] = {
      {"n", 15, 6},        {"n", 64, 5},
      {"\xc3\xa9", 15, 6},  // é: one UTF-16 unit, though two UTF-8 bytes
      {"n", 20, 6},        {"\xf0\x9f\x98\x80", 20, 5},  // emoji: two UTF-16 units each
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    DeviceIdentityStore own(store, random, names);
    TrustedDeviceRegistry limited(store);
    TrustedDevices expected;
    for (int n = 1;; ++n) {
      std::string name;
      for (int i = 0; i < c.name_length; ++i) name += c.name_piece;
      const Peer p = peer(n, name);
      auto result = limited.add_from_pairing(own, events, p.name, p.key, p.fingerprint);
      if (!result) {
        EXPECT_EQ(result.error().text(), kTooLong);
        break;
      }
      expected.push_back(info(p));
      ASSERT_LE(expected.size(), c.fits) << c.name_length;
    }
    EXPECT_EQ(expected.size(), c.fits) << c.name_length;
    EXPECT_EQ(limited.load(), expected);
  }
}

TEST_F(TrustedDevicesTest, FindMatchesTrimmedFingerprintsIgnoringCase) {
  const Peer a = peer(1), b = peer(2);
  credentials.plant(kTrustedDevicesAccount, R"([{"displayName":" Device 1 ","publicKey":")" +
                                                upper(a.key) + R"(","fingerprint":")" +
                                                a.fingerprint + "\"}," + entry_json(b) + "]");
  for (const std::string& query :
       {a.fingerprint, upper(a.fingerprint), " \t" + a.fingerprint + "\n"}) {
    auto found = registry.find(query);
    ASSERT_TRUE(found.has_value()) << query;
    EXPECT_EQ(found->display_name, "Device 1");
    EXPECT_EQ(hex_encode(found->public_key), a.key);
  }
  for (const std::string& query :
       {grouped(a.fingerprint), a.fingerprint.substr(1), std::string()}) {
    EXPECT_EQ(registry.find(query).error().text(), "device is not trusted") << query;
  }
}

TEST_F(TrustedDevicesTest, RemoveDeletesTheMatchingEntryAndKeepsTheOrder) {
  const Peer a = peer(1), b = peer(2), c = peer(3);
  add(a), add(b), add(c);
  const int writes = credentials.writes();

  EXPECT_EQ(registry.remove(peer(4).fingerprint).error().text(), "device is not trusted");
  EXPECT_EQ(credentials.writes(), writes);

  auto removed = registry.remove("  " + upper(b.fingerprint) + " ");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (TrustedDevices{info(a), info(c)}));
  EXPECT_EQ(stored(), "[" + entry_json(a) + "," + entry_json(c) + "]");

  registry.remove(a.fingerprint);
  EXPECT_EQ(registry.remove(c.fingerprint), TrustedDevices{});
  EXPECT_EQ(stored(), "[]");
}

TEST(VerifyPeerTest, FingerprintCleanUp) {
  const Peer a = peer(1);
  const std::string f = a.fingerprint;
  const struct {
    std::string fingerprint;
    bool matches;
  } cases[] = {
      {f, true},
      {upper(f), true},
      {grouped(f), true},
      {" " + f.substr(0, 8) + " " + f.substr(8, 8) + "\t" + f.substr(16, 24) + "\n" + f.substr(40) +
           "\xe3\x80\x80",
       true},
      {":" + f + ":", true},
      {f.substr(1), false},
      {f + "0", false},
      {f.substr(0, 62) + "-" + f.substr(62), false},
      {f.substr(0, 32) + "\xef\xbc\x9a" + f.substr(32), false},  // full-width colon
      {"", false},
      {f + "\xff", false},
  };
  for (const auto& c : cases) {
    auto verified = verify_peer(" " + a.name, a.key, c.fingerprint);
    EXPECT_EQ(verified.has_value(), c.matches) << c.fingerprint;
    if (verified) {
      EXPECT_EQ(verified->fingerprint, f);
      EXPECT_EQ(verified->device.display_name, a.name);
    } else {
      EXPECT_EQ(verified.error().kind, IdentityErrorKind::kPeerFingerprintMismatch);
    }
  }
}

}  // namespace
}  // namespace corvane
