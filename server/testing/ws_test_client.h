// A small WebSocket client for the service's tests, on Boost.Beast: it
// speaks the protocol message by message, so tests can send what a broken
// or hostile client would send and see exactly what the service answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/testing/test_tls.h"

namespace corvane::signal::testing {

using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;  // 0: no answer at all
  std::string body;
};

// One plain HTTP GET (over TLS unless `tls` is false).
HttpAnswer http_get(std::uint16_t port, std::string_view path, bool tls = true);

// Masked client frames, as many as asked, back to back.
std::string client_frames(int opcode, std::string_view payload, int count = 1);

class WsTestClient {
 public:
  struct Options {
    bool tls = true;
    std::string path = "/signal";
    std::string origin;  // sent when not empty
    // The socket's receive buffer in bytes (0: the system's default); a
    // small one makes a client that does not read back up the service fast.
    int receive_buffer = 0;
  };

  explicit WsTestClient(std::uint16_t port) : WsTestClient(port, Options{}) {}
  WsTestClient(std::uint16_t port, Options options);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // TLS and the upgrade; answers the HTTP status (101 when it worked, 0 when
  // there was no HTTP answer).
  int connect();

  void send(std::string_view text);
  void send_binary(std::string_view data);
  // Bytes straight onto the connection below the WebSocket framing (for
  // frames a proper client would never send, and floods of them).
  void send_raw(std::string_view bytes);

  // The next text message. Nothing when the service closed the connection
  // (close_code() says how) or nothing came within `timeout`. Pings are
  // answered while reading, as any WebSocket client does; a client that
  // does not read does not answer them.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);
  bool closed() const { return closed_; }
  int close_code() const { return close_code_; }
  // Pongs seen while reading.
  int pongs() const { return pongs_; }

  // Reads the challenge and answers it for `device`; answers the service's
  // reply (normally "authenticated").
  std::optional<std::string> login(const TestDevice& device);
  // The nonce of the last challenge read by login().
  const std::string& nonce() const { return nonce_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  int close_code_ = 0;
  int pongs_ = 0;
  std::string nonce_;
};

// A field of a JSON text, as text ("" when absent or not a string), and
// the JSON text of a member of any type ("" when absent).
std::string json_string(std::string_view json, std::string_view name);
std::string json_member(std::string_view json, std::string_view name);

}  // namespace corvane::signal::testing
