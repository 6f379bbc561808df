// The app's own core as a test device: its identity store, registry and
// signaling client, the events its interface would receive, and a TCP relay
// a test can freeze. Shared by the tests that run real cores against the
// service.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>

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
#include "protocol/protocol.h"
#include "server/net/signal_server.h"
#include "signaling_client/signaling_client.h"

namespace corvane::signal::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;
inline constexpr auto kPatience = 10s;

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
    return take("signaling-message",
                [&](const Json& j) { return j.is_object() && j.value("type", "") == type; });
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

// Both cores tell their page the same six digits for the join `join_id`,
// the owner's only after the joiner revealed its nonce.
inline void expect_same_verification_number(Core& owner, Core& joiner, const std::string& join_id) {
  std::string shown;
  for (Core* side : {&owner, &joiner}) {
    auto verification = side->events.message_of_type("pairing-verification");
    ASSERT_TRUE(verification);
    EXPECT_EQ((*verification)["requestId"], join_id);
    const std::string digits = (*verification)["verificationCode"];
    EXPECT_EQ(digits.size(), 6u);
    if (shown.empty()) shown = digits;
    EXPECT_EQ(digits, shown);
  }
}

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

}  // namespace corvane::signal::testing
