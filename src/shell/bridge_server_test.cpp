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
  ws->write(net::buffer(R"({"token":")" + server->token() + "\"}"));
  EXPECT_EQ(read(*ws), R"({"ready":true})");

  ws->write(net::buffer(std::string(R"({"id":7,"cmd":"play_notification_sound","args":{}})")));
  EXPECT_EQ(Json::parse(read(*ws)), Json::parse(R"({"id":7,"ok":true,"value":null})"));

  ASSERT_TRUE(t.app.events().emit("signaling-status", R"({"status":"disconnected"})"));
  EXPECT_EQ(Json::parse(read(*ws)),
            Json::parse(R"({"event":"signaling-status","payload":{"status":"disconnected"}})"));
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
  ws->write(net::buffer(R"({"token":")" + server->token() + "\"}"));
  EXPECT_EQ(read(*ws), R"({"ready":true})");
  // The page's connection was the newest: the oldest strangers made room.
  for (int i = 0; i < kIdle + 1 - kCap; ++i) {
    char byte;
    beast::error_code ec;
    idle[i].read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << i << ec.message();
  }
}

TEST_F(BridgeServerTest, RefusesPeersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const pid_t child = fork();
  if (child == 0) {
    // The child connects as "nobody"; exit 0 means the server refused it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      net::io_context io2;
      websocket::stream<tcp::socket> ws(io2);
      ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server->port()});
      const std::string origin = server->origin();
      ws.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
      ws.handshake(host, "/bridge");
      _exit(1);
    } catch (const beast::system_error&) {
      _exit(0);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same user is let in.
  EXPECT_NO_THROW(open(server->origin()));
}

}  // namespace
}  // namespace corvane
