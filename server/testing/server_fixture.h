// The fixture of the service's loopback tests: a real server with the
// time limits shortened, logged-in test clients, and message helpers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "server/net/signal_server.h"
#include "server/state/ice_servers.h"
#include "server/testing/ws_test_client.h"
#include "testing/identity_helpers.h"

namespace corvane::signal::testing {

class ServerFixture : public ::testing::Test {
 protected:
  // Options as the service runs them, with the time limits shortened.
  ServerOptions options() {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.tls_cert_file = test_certificate().cert_file;
    o.tls_key_file = test_certificate().key_file;
    o.threads = 2;
    // Short enough to keep the tests quick, long enough for a loaded CI
    // machine.
    o.login_timeout = 3s;
    o.probe_timeout = 1s;
    o.close_timeout = 300ms;
    o.shutdown_grace = 1s;
    o.upgrade.allowed_origins = {"https://app.corvane.test"};
    IceSettings ice;
    ice.stun_urls = {"stun:stun.corvane.test:3478"};
    ice.turn_urls = {"turn:turn.corvane.test:3478?transport=udp", "turns:turn.corvane.test:5349"};
    ice.turn_secret = "turn-secret-for-tests";
    ice.turn_ttl = std::chrono::hours(1);
    o.ice = std::make_shared<const IceServers>(std::move(*IceServers::create(std::move(ice))));
    return o;
  }

  void start(ServerOptions o) {
    auto created = Server::create(std::move(o));
    ASSERT_TRUE(created) << created.error();
    server_ = std::move(*created);
    server_->start();
  }
  void start() { start(options()); }

  std::uint16_t port() const { return server_->port(); }

  // A connected and logged-in client.
  std::unique_ptr<WsTestClient> login(const TestDevice& device) {
    auto client = std::make_unique<WsTestClient>(port());
    EXPECT_EQ(client->connect(), 101);
    auto reply = client->login(device);
    EXPECT_TRUE(reply && json_string(*reply, "type") == "authenticated")
        << reply.value_or("<closed>");
    return client;
  }

  // Waits until the service has registered `devices` logged-in devices.
  void wait_for_devices(std::uint64_t devices) {
    for (int i = 0; i < 200 && server_->stats().devices != devices; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server_->stats().devices, devices);
  }

  // Waits until the service holds `connections` open connections.
  void wait_for_connections(std::uint64_t connections) {
    for (int i = 0; i < 500 && server_->stats().connections != connections; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server_->stats().connections, connections);
  }

  std::unique_ptr<Server> server_;
};

inline std::string relay_to(std::string_view target, std::string_view message) {
  return R"({"type":"relay","targetFingerprint":")" + std::string(target) + R"(","message":)" +
         std::string(message) + "}";
}

// A well-formed peer signal, `n` in its request identifier.
inline std::string signal_n(int n) {
  std::string id = std::to_string(n);
  id = std::string(32 - id.size(), '0') + id;
  return R"({"type":"ice-candidate","requestId":")" + id +
         R"(","candidate":"candidate:1 1 udp 1 192.0.2.1 9 typ host"})";
}

}  // namespace corvane::signal::testing
