// A scriptable signaling service for tests: TLS WebSocket on loopback,
// with a certificate from the test CA. Tests accept each connection and
// then send any frame at any moment and read what the client sent, so
// every step of authentication and of the session can be made to go wrong
// on purpose. Runs on its own thread; every call here is blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/test_ca.h"
#include "testing/event_recorder.h"

namespace corvane::testing {

using namespace std::chrono_literals;

class TestSignalServer {
 public:
  struct Options {
    // False: TCP connections are accepted and then left alone, like a
    // service that hangs before TLS.
    bool complete_handshakes = true;
  };

  class Peer;

  TestSignalServer(const IssuedCertificate& certificate, Options options);
  explicit TestSignalServer(const IssuedCertificate& certificate)
      : TestSignalServer(certificate, Options{}) {}
  ~TestSignalServer();
  TestSignalServer(const TestSignalServer&) = delete;
  TestSignalServer& operator=(const TestSignalServer&) = delete;

  std::uint16_t port() const;
  // "wss://<host>:<port><path>".
  std::string endpoint(std::string_view host = "127.0.0.1",
                       std::string_view path = "/signal") const;

  // The next connection whose WebSocket upgrade completed.
  std::shared_ptr<Peer> accept(std::chrono::milliseconds wait = kPatience);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One client connection, seen from the service.
class TestSignalServer::Peer {
 public:
  struct Transport;
  explicit Peer(std::shared_ptr<Transport> transport);
  ~Peer();

  // The upgrade request: its target and its header lines ("Name: value").
  std::string target() const;
  std::string request_headers() const;

  void send_text(std::string_view text);
  void send_binary(std::string_view data);
  void ping(std::string_view payload);
  void pong(std::string_view payload);
  void close();  // a close frame without status code
  void drop();   // the TCP connection goes, without a close frame

  // The next thing the client did, read on demand: "text:<message>",
  // "binary:<data>", "pong:<payload>", "close" (its close frame arrived)
  // and last "end" (the connection is gone). Nothing within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait = kPatience);

  // The service's side of authentication: a challenge with a fresh nonce,
  // the client's "authenticate" read and its signature verified, then
  // "authenticated" naming the fingerprint of the key the client sent (or
  // `fingerprint` when given) and `ice_servers_json` when given. Answers
  // the authenticated fingerprint, or why the client's proof was refused.
  struct Login {
    std::optional<std::string> fingerprint;
    std::optional<std::string> ice_servers_json;
  };
  std::expected<std::string, std::string> authenticate(const Login& login);
  std::expected<std::string, std::string> authenticate() { return authenticate(Login{}); }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace corvane::testing
