// The service against clients that misbehave on purpose: floods of control
// frames, clients that never read, many senders against one device, raw
// connections that never finish their handshake, and malformed close
// frames. Each limit holds without the service buffering for the abuser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <mutex>
#include <thread>

#include "protocol/protocol.h"
#include "server/log/log.h"
#include "server/testing/server_fixture.h"
#include "server/wire/websocket_frames.h"

namespace corvane::signal {
namespace {

using ::testing::HasSubstr;
using namespace corvane::signal::testing;
using AbuseLimitsTest = ServerFixture;

constexpr int kPing = 0x9;
constexpr int kClose = 0x8;
constexpr int kText = 0x1;

// Captures the service's log lines for a test.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_.append(line).push_back('\n');
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

TEST_F(AbuseLimitsTest, PingsAreAnsweredOnlyWithinTheControlFrameRate) {
  start();
  for (bool logged_in : {false, true}) {
    SCOPED_TRACE(logged_in ? "after login" : "before login");
    WsTestClient client(port());
    ASSERT_EQ(client.connect(), 101);
    if (logged_in) ASSERT_TRUE(client.login(TestDevice()));
    client.send_raw(client_frames(kPing, std::string(125, 'p'), 2000));
    // A message behind the pings: by its answer every ping has been seen.
    client.send(R"({"type":"pairing-create","requestId":"0"})");
    if (!logged_in) ASSERT_TRUE(client.read());  // the challenge
    EXPECT_TRUE(client.read());                  // the answer to the message
    EXPECT_GT(client.pongs(), 0);
    EXPECT_LE(client.pongs(), 100);
  }
}

TEST_F(AbuseLimitsTest, AConnectionThatDoesNotReadIsClosedAtItsQueueCap) {
  ServerOptions o = options();
  o.max_queued_bytes = 64 * 1024;
  o.messages_per_second = 1'000'000;
  LogCapture log;
  start(std::move(o));
  WsTestClient client(port(), {.receive_buffer = 4096});
  ASSERT_EQ(client.connect(), 101);
  ASSERT_TRUE(client.login(TestDevice()));
  // Each of these is answered "invalid-message"; the client reads none of
  // the answers. Far more than the socket buffers and the cap hold.
  client.send_raw(client_frames(kText, R"({"type":"relay"})", 200'000));
  wait_for_connections(0);
  server_->stop();
  EXPECT_THAT(log.text(), HasSubstr("event=queue-overflow"));
  EXPECT_THAT(log.text(), HasSubstr("addr=127.0.0.1"));
}

TEST_F(AbuseLimitsTest, ManySendersAgainstOneDeviceMeetItsInboundLimit) {
  ServerOptions o = options();
  o.inbound_messages_per_second = 10;
  start(std::move(o));
  TestDevice victim_device;
  auto victim = login(victim_device);
  std::vector<std::unique_ptr<WsTestClient>> senders;
  for (int i = 0; i < 8; ++i) senders.push_back(login(TestDevice()));
  constexpr int kEach = 20;
  for (int n = 0; n < kEach; ++n) {
    for (auto& s : senders) s->send(relay_to(victim_device.fingerprint(), signal_n(n)));
  }
  int refused = 0;
  for (auto& s : senders) {
    while (auto m = s->read(500ms)) {
      EXPECT_EQ(*m, R"({"type":"error","code":"rate-limited"})");
      ++refused;
    }
  }
  int delivered = 0;
  while (victim->read(300ms)) ++delivered;
  EXPECT_EQ(delivered + refused, 8 * kEach);
  EXPECT_GE(delivered, 10);
  EXPECT_LT(delivered, 8 * kEach / 2);
}

TEST_F(AbuseLimitsTest, InboundBytesAreLimitedToo) {
  ServerOptions o = options();
  o.inbound_bytes_per_second = 64 * 1024;
  start(std::move(o));
  TestDevice victim_device;
  auto victim = login(victim_device);
  auto sender = login(TestDevice());
  const std::string big =
      R"({"type":"offer","requestId":"00112233445566778899aabbccddeeff","sdp":")" +
      std::string(40'000, 's') + "\"}";
  // 800 KB at once: the first ones fit the burst allowance (at least one
  // largest message), the rest are refused.
  constexpr int kSent = 20;
  for (int i = 0; i < kSent; ++i) sender->send(relay_to(victim_device.fingerprint(), big));
  int refused = 0;
  while (auto m = sender->read(500ms)) {
    EXPECT_EQ(*m, R"({"type":"error","code":"rate-limited"})");
    ++refused;
  }
  int delivered = 0;
  while (victim->read(300ms)) ++delivered;
  EXPECT_EQ(delivered + refused, kSent);
  EXPECT_GE(delivered, 1);
  EXPECT_LT(delivered, kSent);
}

// A device that does not read fills its queue; whoever relays to it then
// hears "rate-limited", whichever I/O thread either connection is on.
TEST_F(AbuseLimitsTest, RelaysToASlowReaderAreRefusedToTheSender) {
  ServerOptions o = options();
  o.max_queued_bytes = 64 * 1024;
  o.messages_per_second = 1000;
  o.inbound_messages_per_second = 0;
  o.inbound_bytes_per_second = 0;
  start(std::move(o));
  TestDevice victim_device;
  WsTestClient victim(port(), {.receive_buffer = 4096});
  ASSERT_EQ(victim.connect(), 101);
  ASSERT_TRUE(victim.login(victim_device));
  // Eight senders: with two threads, senders on both the victim's thread
  // and the other one.
  std::vector<std::unique_ptr<WsTestClient>> senders;
  for (int i = 0; i < 8; ++i) senders.push_back(login(TestDevice()));
  const std::string big =
      R"({"type":"offer","requestId":"00112233445566778899aabbccddeeff","sdp":")" +
      std::string(kMaxSdpBytes, 's') + "\"}";
  for (int round = 0; round < 24; ++round) {
    for (auto& s : senders) s->send(relay_to(victim_device.fingerprint(), big));
  }
  for (auto& s : senders) {
    auto m = s->read(3s);
    EXPECT_EQ(m, R"({"type":"error","code":"rate-limited"})");
  }
  // The victim itself stays connected: a slow reader is not thrown out
  // because others sent it too much.
  EXPECT_EQ(server_->stats().devices, 9u);
}

TEST_F(AbuseLimitsTest, CloseFramesAreAnsweredByTheStandard) {
  start();
  struct Case {
    const char* name;
    std::string body;
    int answer;
  };
  const Case cases[] = {
      {"empty body", "", 1000},
      {"one byte", "\x03", 1002},
      {"normal", std::string("\x03\xe8", 2), 1000},
      {"going away with a reason", std::string("\x03\xe9") + "bye", 1001},
      {"reserved code 1005", std::string("\x03\xed", 2), 1002},
      {"code below 1000", std::string("\x03\xe7", 2), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient client(port());
    ASSERT_EQ(client.connect(), 101);
    ASSERT_TRUE(client.read());  // the challenge
    client.send_raw(client_frames(kClose, c.body));
    EXPECT_FALSE(client.read());
    EXPECT_EQ(client.close_code(), c.answer);
  }
}

// Raw TCP connections that never start TLS count against their address
// from the moment they are accepted, and all of them together against the
// cap on handshakes in progress.
TEST_F(AbuseLimitsTest, UnfinishedHandshakesAreCountedFromAccept) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto open_raw = [&](asio::io_context& ioc) {
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port()});
    return s;
  };
  // True when the service closes the socket (it sends nothing first).
  auto closed_by_service = [](tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.non_blocking(false);
    struct timeval tv {
      5, 0
    };
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::read(s, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  struct Case {
    const char* name;
    std::uint32_t per_address;
    std::uint32_t handshakes;
  };
  const Case cases[] = {{"per address", 3, 0}, {"handshakes in progress", 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = options();
    o.limits.connections_per_address = c.per_address;
    o.max_handshakes = c.handshakes;
    start(std::move(o));
    asio::io_context ioc;
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) held.push_back(open_raw(ioc));
    wait_for_connections(3);
    tcp::socket fourth = open_raw(ioc);
    EXPECT_TRUE(closed_by_service(fourth));
    EXPECT_EQ(server_->stats().connections, 3u);
    // Once one of them goes, a newcomer is welcome again.
    held.pop_back();
    wait_for_connections(2);
    WsTestClient client(port());
    EXPECT_EQ(client.connect(), 101);
    server_->stop();
  }
}

}  // namespace
}  // namespace corvane::signal
