// The metrics endpoint against real connections: each row does something a
// device or an attacker does and names the samples that must move, and by
// how much, between a scrape before and a scrape after. Then what the
// endpoint refuses, that the public port never serves it, and that no
// secret and no message content reaches the log.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/log/log.h"
#include "server/testing/server_fixture.h"

namespace corvane::signal {
namespace {

using namespace corvane::signal::testing;
namespace asio = boost::asio;

using Samples = std::map<std::string, double>;

// Sample name with its labels -> value.
Samples parse(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Everything the server answers to `request`, sent as is.
std::string raw_http(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);  // until the server closes
  return answer;
}

class MetricsTest : public ServerFixture {
 protected:
  ServerOptions metrics_options() {
    ServerOptions o = options();
    o.metrics_address = "127.0.0.1";
    o.metrics_port = 0;
    o.messages_per_second = 5;
    o.limits.request_lifetime = std::chrono::seconds(1);
    return o;
  }

  Samples scrape() {
    const HttpAnswer answer = http_get(server_->metrics_port(), "/metrics", false);
    EXPECT_EQ(answer.status, 200);
    return parse(answer.body);
  }
};

std::string pairing_create(const std::string& id) {
  return R"({"type":"pairing-create","requestId":")" + id + R"("})";
}

TEST_F(MetricsTest, CountersMoveWithWhatDevicesDo) {
  start(metrics_options());
  ASSERT_NE(server_->metrics_port(), 0);
  ASSERT_NE(server_->metrics_port(), port());

  TestDevice a("Device A"), b("Device B"), owner_device("Owner"), joiner_device("Joiner");
  auto client_a = login(a);
  auto client_b = login(b);
  auto owner = login(owner_device);
  auto joiner = login(joiner_device);
  std::unique_ptr<WsTestClient> extra;
  std::string code;
  const std::string signal = signal_n(1);

  struct Row {
    const char* name;
    std::function<void()> act;
    Samples moves;     // exactly this much
    Samples at_least;  // at least this much
  };
  const std::string open = R"(corvane_signal_connections{state="open"})";
  const std::vector<Row> rows = {
      {"a login",
       [&] { extra = login(TestDevice("Extra")); },
       {{"corvane_signal_logins_total", 1},
        {"corvane_signal_connections_accepted_total", 1},
        {open, 1},
        {"corvane_signal_open_connections", 1},
        {"corvane_signal_devices", 1},
        {"corvane_signal_handshake_seconds_count", 1},
        {"corvane_signal_login_seconds_count", 1}},
       {}},
      {"a device leaves",
       [&] { extra.reset(); },
       {{open, -1}, {"corvane_signal_open_connections", -1}, {"corvane_signal_devices", -1}},
       {}},
      {"a signature over another nonce",
       [&] {
         WsTestClient c(port());
         ASSERT_EQ(c.connect(), 101);
         ASSERT_TRUE(c.read());  // the challenge
         c.send(a.authenticate_message(std::string(64, 'a')));
         c.read();
       },
       {{R"(corvane_signal_login_failures_total{reason="signature"})", 1},
        {"corvane_signal_logins_total", 0},
        {"corvane_signal_connections_accepted_total", 1}},
       {}},
      {"not an authenticate message",
       [&] {
         WsTestClient c(port());
         ASSERT_EQ(c.connect(), 101);
         ASSERT_TRUE(c.read());
         c.send("hello");
         c.read();
       },
       {{R"(corvane_signal_login_failures_total{reason="not-authenticate"})", 1}},
       {}},
      {"a relay",
       [&] {
         client_a->send(relay_to(b.fingerprint(), signal));
         ASSERT_TRUE(client_b->read());
       },
       {{"corvane_signal_relayed_messages_total", 1},
        {"corvane_signal_relayed_bytes_total", static_cast<double>(signal.size())},
        {"corvane_signal_relay_seconds_count", 1}},
       {}},
      {"a relay to a device that is not online",
       [&] {
         client_a->send(relay_to(TestDevice().fingerprint(), signal));
         EXPECT_NE(client_a->read()->find("peer-unavailable"), std::string::npos);
       },
       {{R"(corvane_signal_refusals_total{reason="peer-unavailable"})", 1},
        {"corvane_signal_relayed_messages_total", 0}},
       {}},
      {"a message that is not JSON",
       [&] {
         client_b->send("{not json");
         client_b->read();
       },
       {{R"(corvane_signal_refusals_total{reason="invalid-message"})", 1}},
       {}},
      {"a message of an unknown type",
       [&] {
         client_b->send(R"({"type":"surprise"})");
         client_b->read();
       },
       {{R"(corvane_signal_refusals_total{reason="unknown-message"})", 1}},
       {}},
      {"more messages than the rate allows",
       [&] {
         for (int i = 0; i < 12; ++i) client_a->send(relay_to(TestDevice().fingerprint(), signal));
         while (client_a->read(500ms)) {
         }
       },
       {},
       {{R"(corvane_signal_refusals_total{reason="rate-limited"})", 1}}},
      {"a pairing code",
       [&] {
         owner->send(pairing_create("0123456789abcdef0123456789abcdef"));
         auto answer = owner->read();
         ASSERT_TRUE(answer);
         code = json_string(*answer, "code");
       },
       {{"corvane_signal_pairing_codes_issued_total", 1}},
       {}},
      {"the code joined",
       [&] {
         joiner->send(R"({"type":"pairing-join","requestId":"fedcba9876543210fedcba9876543210",)"
                      R"("code":")" +
                      code + R"(","commitment":")" + std::string(64, '7') + R"("})");
         ASSERT_TRUE(owner->read());  // the request
       },
       {{"corvane_signal_pairing_codes_joined_total", 1}},
       {}},
      {"the request left undecided",
       [&] {
         ASSERT_TRUE(joiner->read(5s));  // "expired"
       },
       {{"corvane_signal_pairing_requests_expired_total", 1}},
       {}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Samples before = scrape();
    row.act();
    // Some counts land a moment after the answer (another thread's).
    Samples after;
    for (int i = 0; i < 100; ++i) {
      after = scrape();
      bool reached = true;
      for (const auto& [name, delta] : row.moves) reached &= after[name] - before.at(name) == delta;
      for (const auto& [name, delta] : row.at_least) {
        reached &= after[name] - before.at(name) >= delta;
      }
      if (reached) break;
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& [name, delta] : row.moves) {
      ASSERT_TRUE(before.contains(name)) << name;
      EXPECT_EQ(after[name] - before.at(name), delta) << name;
    }
    for (const auto& [name, delta] : row.at_least) {
      EXPECT_GE(after[name] - before.at(name), delta) << name;
    }
  }
}

TEST_F(MetricsTest, OnlyGetMetricsIsServedAndOnlyOnTheMetricsAddress) {
  start(metrics_options());
  const std::uint16_t metrics = server_->metrics_port();
  struct Row {
    const char* request;
    const char* status_line;
  };
  const Row rows[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /signal HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"not http at all\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const std::string answer = raw_http(metrics, row.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.status_line);
    const bool served = answer.find("corvane_signal_connections") != std::string::npos;
    EXPECT_EQ(served, std::string(row.status_line) == "HTTP/1.1 200 OK");
  }
  // The public port answers /metrics as any unknown path, over TLS and
  // without.
  const HttpAnswer tls = http_get(port(), "/metrics", true);
  EXPECT_EQ(tls.status, 404);
  EXPECT_EQ(tls.body.find("corvane_signal"), std::string::npos);
  EXPECT_EQ(raw_http(port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").find("corvane_signal"),
            std::string::npos);
  // A scraper that never sends its request holds nothing: another one is
  // served meanwhile.
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), metrics});
  EXPECT_EQ(http_get(metrics, "/metrics", false).status, 200);
}

TEST_F(MetricsTest, WithoutTheSettingThereIsNoMetricsEndpoint) {
  start();
  EXPECT_EQ(server_->metrics_port(), 0);
}

// Everything a device proves, relays and is given, at the most verbose
// level, in both formats: none of it is in the log.
TEST_F(MetricsTest, NoSecretOrMessageContentIsLogged) {
  for (log::Format format : {log::Format::kKeyValue, log::Format::kJson}) {
    SCOPED_TRACE(format == log::Format::kJson ? "json" : "keyvalue");
    std::mutex mutex;
    std::string logged;
    log::configure(log::Level::kTrace, format);
    log::set_sink([&](std::string_view line) {
      std::lock_guard lock(mutex);
      logged.append(line).push_back('\n');
    });
    start(metrics_options());
    TestDevice a("Device A"), b("Device B");
    WsTestClient client_a(port());
    ASSERT_EQ(client_a.connect(), 101);
    auto authenticated = client_a.login(a);
    ASSERT_TRUE(authenticated);
    const std::string signature = a.sign_login(client_a.nonce());
    const std::string credential = json_member(*authenticated, "iceServers");
    auto client_b = login(b);
    const std::string content = "secret-relayed-content-4711";
    client_a.send(
        relay_to(b.fingerprint(),
                 R"({"type":"ice-candidate","requestId":"0123456789abcdef0123456789abcdef",)"
                 R"("candidate":")" +
                     content + R"("})"));
    ASSERT_TRUE(client_b->read());
    client_b->send(pairing_create("0123456789abcdef0123456789abcdef"));
    auto code_msg = client_b->read();
    ASSERT_TRUE(code_msg);
    const std::string code = json_string(*code_msg, "code");
    // A failed login with a real signature of this device.
    WsTestClient bad(port());
    ASSERT_EQ(bad.connect(), 101);
    ASSERT_TRUE(bad.read());
    const std::string other_signature = a.sign_login(std::string(64, 'b'));
    bad.send(a.authenticate_message(std::string(64, 'b')));
    bad.read();
    scrape();
    server_->stop();
    log::set_sink(nullptr);
    log::configure(log::Level::kInfo, log::Format::kKeyValue);

    std::lock_guard lock(mutex);
    EXPECT_NE(logged.find("login-failed"), std::string::npos) << logged;
    for (const std::string& secret :
         {signature, other_signature, client_a.nonce(), std::string("turn-secret-for-tests"),
          content, a.public_key_hex(), code}) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    }
    // The minted TURN credential, as the device received it.
    const auto at = credential.find(R"("credential":")");
    ASSERT_NE(at, std::string::npos) << credential;
    const auto from = at + std::string_view(R"("credential":")").size();
    const std::string turn_credential = credential.substr(from, credential.find('"', from) - from);
    ASSERT_GE(turn_credential.size(), 16u);
    EXPECT_EQ(logged.find(turn_credential), std::string::npos) << logged;
    server_.reset();
  }
}

}  // namespace
}  // namespace corvane::signal
