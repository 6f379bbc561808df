// The corvane-signal executable as an operator runs it: settings from a
// TOML file, plain mode on loopback, /healthz, a login, logs without
// secrets, clean exit on SIGTERM, and refusal of unsafe settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "server/testing/child_process.h"
#include "server/testing/ws_test_client.h"

namespace corvane::signal {
namespace {

using namespace corvane::signal::testing;

TEST(SignalBinaryTest, RunsFromItsConfigFileAndStopsCleanlyOnSigterm) {
  const std::string dir = make_temp_dir();
  const std::string secret = "binary-test-turn-secret";
  std::ofstream(dir + "/secret") << secret << "\n";
  const unsigned short port = free_port();
  std::ofstream(dir + "/signal.toml") << "listen = \"127.0.0.1:" << port << "\"\n"
                                      << "plain = true\n"
                                      << "stun = [\"stun:stun.corvane.test:3478\"]\n"
                                      << "turn = [\"turn:turn.corvane.test:3478\"]\n"
                                      << "turn-secret-file = \"" << dir << "/secret\"\n"
                                      << "log-level = \"debug\"\n";
  ChildProcess service({SIGNAL_BINARY, "--config", dir + "/signal.toml"}, dir + "/service.log");
  ASSERT_TRUE(service.wait_for_output("event=listening", std::chrono::seconds(10))) << service.output();

  EXPECT_EQ(http_get(port, "/healthz", false).status, 200);
  WsTestClient client(port, {.tls = false});
  ASSERT_EQ(client.connect(), 101);
  TestDevice device;
  auto reply = client.login(device);
  ASSERT_TRUE(reply);
  const auto at = reply->find("\"credential\":\"") + 14;
  const std::string credential = reply->substr(at, reply->find('"', at) - at);
  ASSERT_FALSE(credential.empty());
  WsTestClient bad(port, {.tls = false});
  ASSERT_EQ(bad.connect(), 101);
  ASSERT_TRUE(bad.read());
  bad.send(R"({"type":"authenticate","publicKey":")" + device.public_key_hex() +
           R"(","displayName":"x","signature":")" + device.sign_login(std::string(64, '0')) + "\"}");
  ASSERT_TRUE(bad.read());

  EXPECT_EQ(service.stop(SIGTERM, std::chrono::seconds(10)), 0);
  EXPECT_TRUE(client.read() == std::nullopt);
  EXPECT_EQ(client.close_code(), 1001);
  const std::string log = service.output();
  EXPECT_NE(log.find("event=shutdown-complete"), std::string::npos) << log;
  EXPECT_NE(log.find("event=login-failed"), std::string::npos) << log;
  // Nothing secret reaches the log.
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find(credential), std::string::npos);
  EXPECT_EQ(log.find(device.sign_login(client.nonce())), std::string::npos);
  EXPECT_EQ(log.find(device.sign_login(std::string(64, '0'))), std::string::npos);
}

TEST(SignalBinaryTest, RefusesToStartWithUnsafeSettings) {
  const std::string dir = make_temp_dir();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--plain", "--listen", "0.0.0.0:0"}, "loopback"},
      {{"--listen", "127.0.0.1:0"}, "--tls-cert"},
      {{"--plain", "--listen", "127.0.0.1:0", "--turn", "turn:t.example:3478"}, "secret"},
      {{"--listen", "127.0.0.1:0", "--tls-cert", dir + "/missing.pem", "--tls-key", dir + "/missing.pem"},
       "cannot load"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{SIGNAL_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess service(argv, dir + "/refused.log");
    EXPECT_NE(service.wait(std::chrono::seconds(10)), 0) << c.says;
    EXPECT_NE(service.output().find(c.says), std::string::npos) << service.output();
  }
}

}  // namespace
}  // namespace corvane::signal
