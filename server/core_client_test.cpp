// The service against the app's real signaling client (SignalingClient with
// its identity store, TLS verification, session and relay): two cores log
// in, pair through the service from both sides, relay signals both ways,
// and meet "peer-unavailable", "device-already-connected" and
// "connection-replaced" as the app would.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/async_runtime.h"
#include "common/event_sink.h"
#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "platform/fakes.h"
#include "server/signal_server.h"
#include "server/testing/test_tls.h"
#include "protocol/protocol.h"
#include "signaling_client/signaling_client.h"

namespace corvane::signal {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr auto kPatience = 10s;

class SodiumRandom final : public SecureRandom {
 public:
  void fill(std::span<unsigned char> out) override { randombytes_buf(out.data(), out.size()); }
};

// Events as the interface would receive them, waited for by predicate.
class Events final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), Json::parse(payload));
    changed_.notify_all();
    return {};
  }
  // The first not yet taken event called `name` whose payload satisfies `match`.
  std::optional<Json> take(std::string_view name, const std::function<bool(const Json&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, kPatience, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->first == name && match(it->second)) {
          found = it->second;
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Json> message_of_type(std::string_view type) {
    return take("signaling-message", [&](const Json& j) { return j.is_object() && j.value("type", "") == type; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// One app core: its credential store (holding the identity seed and the
// registry), identity, signaling client and runtime.
struct Core {
  explicit Core(std::string name, FakeCredentialStore* shared_credentials = nullptr)
      : credentials(shared_credentials ? *shared_credentials : own_credentials),
        identity(credentials, random, device_name),
        registry(credentials),
        client(clock, random) {
    device_name.computer_name = std::move(name);
  }
  ~Core() { (void)client.disconnect(); }

  std::expected<SignalingConnectionInfo, SignalingError> connect(const std::string& endpoint) {
    std::promise<std::expected<SignalingConnectionInfo, SignalingError>> done;
    auto result = done.get_future();
    client.connect(runtime, identity, events, endpoint,
                   [&done](auto r) { done.set_value(std::move(r)); });
    if (result.wait_for(30s) != std::future_status::ready) {
      return std::unexpected(SignalingError::failed("test: connect did not finish"));
    }
    return result.get();
  }
  std::string fingerprint() { return identity.own_device()->fingerprint; }

  FakeCredentialStore own_credentials;
  FakeCredentialStore& credentials;
  SodiumRandom random;
  FakeDeviceName device_name;
  SystemClock clock;
  DeviceIdentityStore identity;
  TrustedDeviceRegistry registry;
  Events events;
  SignalingClient client;
  AsyncRuntime runtime{2};
};

// A TCP relay between a client and the service that a test can freeze, as
// a stalled network would: nothing passes while it is frozen.
class FreezableProxy {
 public:
  explicit FreezableProxy(std::uint16_t target)
      : target_(target), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(client_, ec);
      if (ec) return;
      upstream_.connect({boost::asio::ip::make_address("127.0.0.1"), target_}, ec);
      if (ec) return;
      connected_ = true;
      std::thread back([this] { pump(upstream_, client_); });
      pump(client_, upstream_);
      back.join();
    });
  }
  ~FreezableProxy() {
    stopped_ = true;
    frozen_ = false;
    // Wakes the blocked reads (and an accept that never happened).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (connected_) {
      ::shutdown(client_.native_handle(), SHUT_RDWR);
      ::shutdown(upstream_.native_handle(), SHUT_RDWR);
    }
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void freeze(bool on) { frozen_ = on; }

 private:
  void pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
      if (ec || stopped_) break;
      while (frozen_ && !stopped_) std::this_thread::sleep_for(5ms);
      boost::asio::write(to, boost::asio::buffer(buf, n), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t target_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket client_{ioc_};
  boost::asio::ip::tcp::socket upstream_{ioc_};
  std::atomic<bool> connected_{false};
  std::thread thread_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopped_{false};
};

class CoreClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client trusts the operating system's roots; tests point them at
    // the service's test certificate.
    ::setenv("SSL_CERT_FILE", testing::test_certificate().cert_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", testing::test_certificate().directory.c_str(), 1);
  }

  void SetUp() override {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.tls_cert_file = testing::test_certificate().cert_file;
    o.tls_key_file = testing::test_certificate().key_file;
    o.threads = 2;
    o.probe_timeout = 1500ms;
    IceSettings ice;
    ice.stun_urls = {"stun:stun.corvane.test:3478"};
    ice.turn_urls = {"turn:turn.corvane.test:3478?transport=udp"};
    ice.turn_secret = "core-client-test-secret";
    o.ice = std::make_shared<const IceServers>(std::move(*IceServers::create(std::move(ice))));
    auto server = Server::create(std::move(o));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->start();
  }

  std::string endpoint(std::uint16_t port) { return "wss://localhost:" + std::to_string(port) + "/signal"; }
  std::string endpoint() { return endpoint(server_->port()); }

  // One pairing with `owner` showing the code and `joiner` typing it,
  // through the client's pairing operations; both end up trusting each
  // other, as complete_device_pairing does it.
  void pair(Core& owner, Core& joiner) {
    auto create_id = owner.client.create_pairing_code();
    ASSERT_TRUE(create_id) << create_id.error().text();
    auto code = owner.events.message_of_type("pairing-code");
    ASSERT_TRUE(code);
    EXPECT_EQ((*code)["requestId"], *create_id);

    auto join_id = joiner.client.join_pairing((*code)["code"].get<std::string>());
    ASSERT_TRUE(join_id) << join_id.error().text();
    auto request = owner.events.message_of_type("pairing-request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["requestId"], *join_id);
    EXPECT_EQ((*request)["peer"]["fingerprint"], joiner.fingerprint());
    EXPECT_EQ((*request)["peer"]["displayName"], joiner.identity.own_device()->display_name);

    ASSERT_TRUE(owner.client.answer_pairing_request(*join_id, true));
    for (Core* side : {&owner, &joiner}) {
      auto result = side->events.message_of_type("pairing-result");
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["status"], "approved");
      auto peer = side->client.take_completed_pairing(*join_id);
      ASSERT_TRUE(peer) << peer.error().text();
      Core& other = side == &owner ? joiner : owner;
      EXPECT_EQ(peer->fingerprint, other.fingerprint());
      ASSERT_TRUE(side->registry.add_from_pairing(side->identity, side->events, peer->display_name,
                                                  peer->public_key, peer->fingerprint));
    }
  }

  std::unique_ptr<Server> server_;
};

TEST_F(CoreClientTest, TwoCoresPairBothWaysAndRelayBothWays) {
  Core alice("ALICE-PC"), bob("BOB-PC");
  auto a = alice.connect(endpoint());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->fingerprint, alice.fingerprint());
  ASSERT_EQ(a->ice_servers.size(), 2u);
  EXPECT_TRUE(a->ice_servers[1].username.value_or("").ends_with(":" + alice.fingerprint()));
  auto b = bob.connect(endpoint());
  ASSERT_TRUE(b) << b.error().text();

  pair(alice, bob);
  pair(bob, alice);
  ASSERT_TRUE(alice.registry.find(bob.fingerprint()));
  ASSERT_TRUE(bob.registry.find(alice.fingerprint()));

  const std::string request_id = new_request_id(alice.random);
  ASSERT_TRUE(alice.client.send_peer_signal(alice.registry, bob.fingerprint(),
                                            {PeerSignalType::kAccessRequest, request_id, {}, false}));
  auto at_bob = bob.events.message_of_type("relay");
  ASSERT_TRUE(at_bob);
  EXPECT_EQ((*at_bob)["fromFingerprint"], alice.fingerprint());
  EXPECT_EQ((*at_bob)["message"], (Json{{"type", "access-request"}, {"requestId", request_id}}));

  ASSERT_TRUE(bob.client.send_peer_signal(bob.registry, alice.fingerprint(),
                                          {PeerSignalType::kOffer, request_id, "v=0\r\ns=-\r\n", false}));
  auto at_alice = alice.events.message_of_type("relay");
  ASSERT_TRUE(at_alice);
  EXPECT_EQ((*at_alice)["fromFingerprint"], bob.fingerprint());
  EXPECT_EQ((*at_alice)["message"]["sdp"], "v=0\r\ns=-\r\n");

  // Bob leaves: Alice's next signal meets "peer-unavailable", delivered to
  // her interface while her session goes on.
  ASSERT_TRUE(bob.client.disconnect());
  for (int i = 0; i < 200 && server_->stats().devices != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(alice.client.send_peer_signal(alice.registry, bob.fingerprint(),
                                            {PeerSignalType::kSessionStop, request_id, {}, false}));
  auto error = alice.events.message_of_type("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "peer-unavailable");
  EXPECT_TRUE(alice.client.connection_info().value().has_value());
}

TEST_F(CoreClientTest, SecondConnectionOfALiveDeviceIsRefused) {
  Core first("DESK");
  ASSERT_TRUE(first.connect(endpoint()));
  // The same identity (the same stored seed) from a second core.
  Core second("DESK", &first.credentials);
  ASSERT_EQ(second.fingerprint(), first.fingerprint());
  auto refused = second.connect(endpoint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "signaling server rejected device authentication: device-already-connected");
  EXPECT_TRUE(first.client.connection_info().value().has_value());
}

TEST_F(CoreClientTest, StalledConnectionIsReplacedByTheNewLogin) {
  FreezableProxy proxy(server_->port());
  Core stalled("LAPTOP");
  ASSERT_TRUE(stalled.connect(endpoint(proxy.port())));
  proxy.freeze(true);  // the old connection cannot answer the probe

  Core fresh("LAPTOP", &stalled.credentials);
  auto info = fresh.connect(endpoint());
  ASSERT_TRUE(info) << info.error().text();

  proxy.freeze(false);  // the old connection learns what happened
  auto status = stalled.events.take("signaling-status", [](const Json& j) { return j.value("status", "") == "replaced"; });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["message"], "A newer app connection for this device replaced this session.");
  EXPECT_TRUE(fresh.client.connection_info().value().has_value());
}

}  // namespace
}  // namespace corvane::signal
