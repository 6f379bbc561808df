#include "shell/bridge_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/testing/test_app.h"

namespace corvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using testing::TestApp;

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = BridgeServer::Start(t.app, {});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  http::response<http::string_body> get(const std::string& target, const std::string& host_header,
                                        bool gzip = true) {
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), server->port()});
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, host_header);
    if (gzip) request.set(http::field::accept_encoding, "gzip, deflate");
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  // Opens /bridge with the given Origin; throws when the server refuses.
  std::unique_ptr<websocket::stream<tcp::socket>> open(const std::string& origin) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect({net::ip::make_address("127.0.0.1"), server->port()});
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    ws->handshake(host, "/bridge");
    return ws;
  }

  static std::string read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Shows `token` as the page does; answers the next secret the server
  // hands over, or nothing when it closes the connection instead.
  std::optional<std::string> show(websocket::stream<tcp::socket>& ws, const std::string& token) {
    ws.write(net::buffer(R"({"token":")" + token + "\"}"));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    const Json ready = Json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(ready.value("ready", false), true);
    return ready.value("token", "");
  }

  TestApp t;
  std::unique_ptr<BridgeServer> server;
  std::string host;
  net::io_context io;
};

TEST_F(BridgeServerTest, ServesThePageWithItsSecurityPolicy) {
  auto page = get("/index.html", host);
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_encoding], "gzip");
  EXPECT_EQ(page["Content-Security-Policy"], content_security_policy(server->port()));
  EXPECT_NE(page["Content-Security-Policy"].find("object-src 'none'"), std::string::npos);

  auto plain = get("/", host, /*gzip=*/false);
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_NE(plain.body().find("<html"), std::string::npos);

  EXPECT_EQ(get("/icons/32x32.png", host).result(), http::status::ok);
  EXPECT_EQ(get("/no-such-file.js", host).result(), http::status::not_found);
  // A page reached through another name (DNS rebinding) gets nothing.
  EXPECT_EQ(get("/index.html", "evil.example:" + std::to_string(server->port())).result(),
            http::status::misdirected_request);
}

TEST_F(BridgeServerTest, AnswersCommandsAndEventsOnceTheSecretIsShown) {
  auto ws = open(server->origin());
  ASSERT_TRUE(show(*ws, server->token()));

  ws->write(net::buffer(std::string(R"({"id":7,"cmd":"play_notification_sound","args":{}})")));
  EXPECT_EQ(Json::parse(read(*ws)), Json::parse(R"({"id":7,"ok":true,"value":null})"));

  ASSERT_TRUE(t.app.events().emit("signaling-status", R"({"status":"disconnected"})"));
  EXPECT_EQ(Json::parse(read(*ws)),
            Json::parse(R"({"event":"signaling-status","payload":{"status":"disconnected"}})"));
}

// Each secret works once: the launch secret (on the browser's command line,
// which every local user can read) is spent by the page's first
// connection, and the page gets the next one for a reload.
TEST_F(BridgeServerTest, EachSecretWorksOnce) {
  const std::string launch = server->token();
  auto first = open(server->origin());
  auto next = show(*first, launch);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 64u);
  EXPECT_NE(*next, launch);

  auto replay = open(server->origin());
  EXPECT_EQ(show(*replay, launch), std::nullopt);
  // The first page keeps working; a reload gets in with the next secret,
  // and then that one is spent too.
  first->write(net::buffer(std::string(R"({"id":1,"cmd":"play_notification_sound","args":{}})")));
  EXPECT_EQ(Json::parse(read(*first))["ok"], true);
  auto reload = open(server->origin());
  auto after_reload = show(*reload, *next);
  ASSERT_TRUE(after_reload);
  auto again = open(server->origin());
  EXPECT_EQ(show(*again, *next), std::nullopt);
  EXPECT_EQ(server->token(), *after_reload);
}

// Another site's page may link to the page, frame it or fetch from it;
// the browser says so, and such requests get nothing.
TEST_F(BridgeServerTest, RefusesCrossSiteRequests) {
  auto get_with = [&](const char* name, const std::string& value) {
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), server->port()});
    http::request<http::empty_body> request(http::verb::get, "/index.html", 11);
    request.set(http::field::host, host);
    request.set(name, value);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response.result();
  };
  for (const char* site : {"cross-site", "same-site"}) {
    EXPECT_EQ(get_with("Sec-Fetch-Site", site), http::status::forbidden) << site;
  }
  EXPECT_EQ(get_with("Origin", "http://evil.example"), http::status::forbidden);
  EXPECT_EQ(get_with("Origin", "null"), http::status::forbidden);
  for (const char* site : {"none", "same-origin"}) {
    EXPECT_EQ(get_with("Sec-Fetch-Site", site), http::status::ok) << site;
  }
  EXPECT_EQ(get_with("Origin", server->origin()), http::status::ok);
}

TEST_F(BridgeServerTest, RefusesStrangers) {
  // Another origin (a web page the user visits) cannot even connect.
  EXPECT_THROW(open("http://evil.example"), beast::system_error);
  EXPECT_THROW(open(""), beast::system_error);

  // Without the secret, the first message ends the connection and no
  // command runs.
  const std::string good = "\"" + server->token() + "\"";
  const std::string deep = std::string(75000, '[') + std::string(75000, ']');
  const std::string attempts[] = {
      R"({"token":"0000"})",
      R"({"id":1,"cmd":"play_notification_sound","args":{}})",
      "{\"token\":\"" + server->token().substr(1) + "x\"}",
      // Which of two tokens counts would be a guess.
      R"({"token":"0000","token":)" + good + "}",
      R"({"token":)" + good + R"(,"token":)" + good + "}",
      // Nesting that would exhaust a recursive reader's stack.
      R"({"token":)" + good + R"(,"x":)" + deep + "}",
      deep,
  };
  for (const auto& first : attempts) {
    auto ws = open(server->origin());
    ws->write(net::buffer(first));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws->read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << first;
  }
  EXPECT_TRUE(t.fakes.attention.calls.empty());
}

TEST_F(BridgeServerTest, IdleStrangersAreShedSoThePageGetsIn) {
  // More idle connections than the server keeps before authentication.
  constexpr int kIdle = 40;
  constexpr int kCap = 32;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(io);
    idle.back().connect({net::ip::make_address("127.0.0.1"), server->port()});
    const timeval patience{10, 0};  // a read that should end at once, if it does not
    setsockopt(idle.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  auto ws = open(server->origin());
  ASSERT_TRUE(show(*ws, server->token()));
  // The page's connection was the newest: the oldest strangers made room.
  for (int i = 0; i < kIdle + 1 - kCap; ++i) {
    char byte;
    beast::error_code ec;
    idle[i].read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << i << ec.message();
  }
}

// A process of another user that holds the secret gets no answer, from
// whichever loopback address and source port it connects: also not from
// another 127.x address with the bridge's own port as its source port,
// where a lookup by ports alone would find the server's own end of that
// very connection, owned by the app's user.
TEST_F(BridgeServerTest, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string token = server->token();
  const std::uint16_t bridge_port = server->port();
  const pid_t child = fork();
  if (child == 0) {
    // The child connects as "nobody"; exit 0 means nothing answered it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const struct {
      const char* address;
      std::uint16_t source_port;
    } origins[] = {
        {"127.0.0.1", 0}, {"127.0.0.2", bridge_port}, {"127.0.0.3", bridge_port}, {"127.0.0.2", 0}};
    for (const auto& from : origins) {
      try {
        net::io_context io2;
        tcp::socket socket(io2);
        socket.open(tcp::v4());
        socket.set_option(net::socket_base::reuse_address(true));
        socket.bind({net::ip::make_address(from.address), from.source_port});
        socket.connect({net::ip::make_address("127.0.0.1"), bridge_port});
        websocket::stream<tcp::socket> ws(std::move(socket));
        const std::string origin = "http://127.0.0.1:" + std::to_string(bridge_port);
        ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        ws.handshake("127.0.0.1:" + std::to_string(bridge_port), "/bridge");
        ws.write(net::buffer(R"({"token":")" + token + "\"}"));
        beast::flat_buffer buffer;
        ws.read(buffer);
        _exit(1);  // answered
      } catch (const boost::system::system_error&) {
        // Refused, closed or reset: no answer.
      }
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same user is let in, and the secret was never spent.
  auto ws = open(server->origin());
  EXPECT_TRUE(show(*ws, token));
}

}  // namespace
}  // namespace corvane
