// TURN credentials minted by the service at login, presented to a real
// coturn configured with use-auth-secret: a fresh one allocates, an expired
// one and one made with another secret are refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "server/net/signal_server.h"
#include "server/state/ice_servers.h"
#include "server/testing/child_process.h"
#include "server/testing/ws_test_client.h"

namespace corvane::signal {
namespace {

using namespace corvane::signal::testing;

constexpr const char* kSecret = "coturn-shared-secret-for-tests";

class TurnCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    turn_port_ = free_port(true);
    coturn_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            TURNSERVER, "-n", "--listening-ip=127.0.0.1",
            "--listening-port=" + std::to_string(turn_port_), "--use-auth-secret",
            std::string("--static-auth-secret=") + kSecret, "--realm=corvane.test", "--no-tls",
            "--no-dtls", "--no-cli", "--log-file=stdout", "--simple-log", "--relay-ip=127.0.0.1",
            "--allow-loopback-peers", "--min-port=49152", "--max-port=49400",
            "--pidfile=" + dir_ + "/turn.pid"},
        dir_ + "/coturn.log");
    ASSERT_TRUE(
        coturn_->wait_for_output("IO method (main listener thread)", std::chrono::seconds(10)))
        << coturn_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  void TearDown() override { coturn_->stop(SIGTERM, std::chrono::seconds(5)); }

  // Logs a device in to a service with TURN configured and answers the
  // TURN user name and password it handed out.
  std::pair<std::string, std::string> minted(std::chrono::seconds ttl,
                                             const std::string& secret = kSecret) {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.tls_cert_file = test_certificate().cert_file;
    o.tls_key_file = test_certificate().key_file;
    IceSettings ice;
    ice.turn_urls = {"turn:127.0.0.1:" + std::to_string(turn_port_) + "?transport=udp"};
    ice.turn_secret = secret;
    ice.turn_ttl = ttl;
    o.ice = std::make_shared<const IceServers>(std::move(*IceServers::create(std::move(ice))));
    auto server = std::move(*Server::create(std::move(o)));
    server->start();
    WsTestClient client(server->port());
    EXPECT_EQ(client.connect(), 101);
    const std::string reply = client.login(TestDevice()).value_or("");
    const std::string servers = json_member(reply, "iceServers");
    const std::string entry = servers.substr(1, servers.size() - 2);
    return {json_string(entry, "username"), json_string(entry, "credential")};
  }

  // One allocation with turnutils_uclient; true when coturn accepted it.
  bool allocates(const std::pair<std::string, std::string>& credential) {
    ChildProcess client({TURN_UCLIENT, "-u", credential.first, "-w", credential.second, "-p",
                         std::to_string(turn_port_), "-n", "1", "-m", "1", "-y", "127.0.0.1"},
                        dir_ + "/uclient.log");
    const int status = client.wait(std::chrono::seconds(30));
    return status == 0;
  }

  std::string dir_;
  unsigned short turn_port_ = 0;
  std::unique_ptr<ChildProcess> coturn_;
};

TEST_F(TurnCredentialsTest, CoturnAcceptsFreshCredentialsOnly) {
  const auto fresh = minted(std::chrono::hours(24));
  ASSERT_FALSE(fresh.first.empty());
  EXPECT_TRUE(allocates(fresh));

  const auto short_lived = minted(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(allocates(short_lived));

  EXPECT_FALSE(allocates(minted(std::chrono::hours(24), "another-secret")));
}

}  // namespace
}  // namespace corvane::signal
