// The corvane-signal executable as an operator runs it: settings from a
// TOML file, plain mode on loopback, /healthz, a login, logs without
// secrets, clean exit on SIGTERM, and refusal of unsafe settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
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
  ASSERT_TRUE(service.wait_for_output("event=listening", std::chrono::seconds(10)))
      << service.output();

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
           R"(","displayName":"x","signature":")" + device.sign_login(std::string(64, '0')) +
           "\"}");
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

// Peak resident memory of a process in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A client that floods pings and reads nothing must not make the service
// buffer pongs for it: its peak memory stays near where it started, far
// below the 100 MB of pongs it was asked for.
TEST(SignalBinaryTest, MemoryStaysBoundedUnderAPingFloodThatIsNeverRead) {
  const std::string dir = make_temp_dir();
  const unsigned short port = free_port();
  ChildProcess service(
      {SIGNAL_BINARY, "--plain", "--listen", "127.0.0.1:" + std::to_string(port), "--threads", "1"},
      dir + "/service.log");
  ASSERT_TRUE(service.wait_for_output("event=listening", std::chrono::seconds(10)))
      << service.output();
  WsTestClient client(port, {.tls = false, .receive_buffer = 4096});
  ASSERT_EQ(client.connect(), 101);
  ASSERT_TRUE(client.login(TestDevice()));
  const long before = peak_rss_kib(service.pid());
  ASSERT_GT(before, 0);

  constexpr int kPings = 800'000;  // 125-byte payloads: 100 MB of pongs if all were answered
  const std::string flood = client_frames(0x9, std::string(125, 'p'), kPings);
  client.send_raw(flood);
  // Read only once everything has been handled: the answer to this message
  // comes after every pong the service chose to send.
  client.send(R"({"type":"pairing-create","requestId":"0"})");
  ASSERT_TRUE(client.read(std::chrono::seconds(60)));
  const long after = peak_rss_kib(service.pid());
  std::printf("peak resident size: %ld KiB after login, %ld KiB after the flood\n", before, after);
  EXPECT_LT(after - before, 24 * 1024);
  EXPECT_LE(client.pongs(), 100);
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
      {{"--listen", "127.0.0.1:0", "--tls-cert", dir + "/missing.pem", "--tls-key",
        dir + "/missing.pem"},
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
