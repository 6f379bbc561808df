// Forty devices outside any session relay 60 KB messages through the
// signaling service to a running core whose page reads nothing. The core's
// memory must stay within a fixed bound of its idle size, and once the page
// reads again it must get every message of the session's own peer and every
// answer. A process of its own, so that nothing else moves its memory.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "lib/testing/test_app.h"
#include "shell/bridge_server.h"
#include "signaling_client/testing/test_support.h"

namespace corvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using testing::TestApp;
using testing::TestSignalServer;

#if defined(__SANITIZE_ADDRESS__)  // g++
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // clang
#define ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define ADDRESS_SANITIZER 0
#endif

// The bound this test holds the core to, over its size once connected.
constexpr std::size_t kAllowedGrowth = 64u << 20;
constexpr int kStrangers = 40;
constexpr int kMessagesPerStranger = 60;  // 40 * 60 * 60 KB: about 140 MB in all
constexpr std::size_t kMessageBytes = 60 * 1000;
constexpr int kPeerEvery = 50;  // one message of the session's peer per 50
constexpr int kRequests = 20;   // commands the page sends while it is not reading

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// Counts the core's "signaling-message" events without keeping them.
struct Delivered {
  void count() {
    std::lock_guard hold(mutex);
    ++seen;
    changed.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, testing::kPatience * 3, [&] { return seen >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int seen = 0;
};

std::string relay_from(const std::string& fingerprint, const Json& message) {
  return Json{{"type", "relay"}, {"fromFingerprint", fingerprint}, {"message", message}}.dump();
}

TEST(BridgeFloodTest, StrangersCannotGrowTheCoreAndTheSessionLosesNothing) {
  (void)testing::process_test_ca();
  TestSignalServer service{testing::loopback_certificate()};
  TestApp core;
  const TrustedDeviceInfo peer = testing::test_peer(0);
  testing::trust(core.fakes.credentials, {peer});

  Delivered delivered;
  core.app.events().add_listener([&](std::string_view event, std::string_view) {
    if (event == "signaling-message") delivered.count();
  });

  // Online, with a request out to the peer: its messages belong to the session.
  auto connected = std::async(std::launch::async, [&] {
    return core.call("connect_signaling", Json{{"endpoint", service.endpoint()}}.dump());
  });
  auto link = service.accept();
  ASSERT_TRUE(link && link->authenticate().has_value());
  ASSERT_TRUE(connected.get().ok);

  auto started = BridgeServer::Start(core.app, {});
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<BridgeServer> bridge = std::move(*started);
  net::io_context io;
  websocket::stream<tcp::socket> page(io);
  page.next_layer().connect({net::ip::make_address("127.0.0.1"), bridge->port()});
  page.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(beast::http::field::origin, bridge->origin()); }));
  page.handshake("127.0.0.1:" + std::to_string(bridge->port()), "/bridge");
  page.write(net::buffer(Json{{"token", bridge->token()}}.dump()));
  beast::flat_buffer buffer;
  page.read(buffer);
  ASSERT_EQ(Json::parse(beast::buffers_to_string(buffer.data())).value("ready", false), true);
  buffer.clear();

  page.write(net::buffer(Json{{"id", 0},
                              {"cmd", "request_remote_screen"},
                              {"args", {{"targetFingerprint", peer.fingerprint}}}}
                             .dump()));
  page.read(buffer);
  ASSERT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["ok"], true);
  buffer.clear();

  std::vector<std::string> strangers;
  for (int n = 1; n <= kStrangers; ++n) strangers.push_back(testing::test_peer(n).fingerprint);
  const Json flood_message{{"type", "challenge"},
                           {"requestId", "0123456789abcdef0123456789abcdef"},
                           {"challenge", std::string(kMessageBytes, 'a')}};

  // Warm up while the page still reads, so that buffers every frame needs
  // are part of the idle size.
  int sent = 0;
  for (; sent < kStrangers; ++sent) link->send_text(relay_from(strangers[sent], flood_message));
  ASSERT_TRUE(delivered.wait_for(sent));
  for (int read = 0; read < kStrangers; ++read) {
    page.read(buffer);
    buffer.clear();
  }
  const std::size_t idle = resident_bytes();

  // The page stops reading; it still sends commands.
  std::size_t peak = idle;
  int peer_messages = 0;
  for (int n = 0; n < kStrangers * kMessagesPerStranger; ++n) {
    link->send_text(relay_from(strangers[n % kStrangers], flood_message));
    ++sent;
    if (n % kPeerEvery == 0) {
      link->send_text(
          relay_from(peer.fingerprint, {{"type", "ice-candidate"}, {"seq", peer_messages++}}));
      ++sent;
    }
    if (n % (kStrangers * kMessagesPerStranger / kRequests) == 0) {
      page.write(net::buffer(
          Json{{"id", n + 1}, {"cmd", "get_signaling_connection"}, {"args", Json::object()}}
              .dump()));
    }
    if (n % 100 == 0) peak = std::max(peak, resident_bytes());
  }
  ASSERT_TRUE(delivered.wait_for(sent)) << "the core did not take in the whole flood";
  peak = std::max(peak, resident_bytes());
  RecordProperty("idle_mib", static_cast<int>(idle >> 20));
  RecordProperty("peak_growth_mib", static_cast<int>((peak - idle) >> 20));
  // AddressSanitizer keeps freed memory in quarantine on purpose, so the
  // resident size says nothing about the queues there.
#if !ADDRESS_SANITIZER
  EXPECT_LT(peak - idle, kAllowedGrowth)
      << "idle " << (idle >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
#endif
  EXPECT_GT(bridge->dropped_relays(), 0u);

  // The page reads again: every peer message in order, every answer.
  auto read_all = std::async(std::launch::async, [&] {
    int next_seq = 0;
    std::set<int> answers;
    while (next_seq < peer_messages || static_cast<int>(answers.size()) < kRequests) {
      page.read(buffer);
      const Json line = Json::parse(beast::buffers_to_string(buffer.data()));
      buffer.clear();
      if (line.contains("id")) {
        EXPECT_TRUE(line["ok"].get<bool>()) << line.dump();
        answers.insert(line["id"].get<int>());
      } else if (line["payload"]["fromFingerprint"] == peer.fingerprint) {
        EXPECT_EQ(line["payload"]["message"]["seq"], next_seq);
        ++next_seq;
      }
    }
    return next_seq;
  });
  if (read_all.wait_for(testing::kPatience * 3) != std::future_status::ready) {
    ADD_FAILURE() << "the page never got everything it was owed";
    beast::error_code ignored;
    page.next_layer().close(ignored);  // ends the blocked read
    read_all.wait();
    return;
  }
  EXPECT_EQ(read_all.get(), peer_messages);
}

}  // namespace
}  // namespace corvane
