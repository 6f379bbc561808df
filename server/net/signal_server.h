// The network side of corvane-signal: one I/O thread per core, each with
// its own event loop, listening socket (SO_REUSEPORT) and connections, so
// that a connection is only ever touched by one thread. TLS runs on OpenSSL
// directly over the non-blocking socket, and the WebSocket framing is our
// own: an idle connection then holds no buffer at all (OpenSSL releases its
// record buffers, we release ours), and the messages bound for one
// connection leave in one TLS record and one system call. Messages to a
// connection on another thread go through that thread's inbox, one wake-up
// per batch.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "server/config.h"

namespace corvane::signal {

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
};

class Server {
 public:
  // Loads the TLS material and binds the listening sockets; nothing runs
  // until start().
  static std::expected<std::unique_ptr<Server>, std::string> create(ServerOptions options);
  ~Server();  // stops and joins if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0).
  std::uint16_t port() const;
  void start();
  // Stops accepting, says goodbye (close 1001) to every connection, waits
  // up to the shutdown grace for them to close, then stops the threads.
  // Thread-safe; returns when everything has stopped.
  void stop();

  struct Stats {
    std::uint64_t connections = 0;  // open now
    std::uint64_t devices = 0;      // logged in now
    std::uint64_t relayed = 0;      // since start
  };
  Stats stats() const;
  // The metrics endpoint's bound port (0: none).
  std::uint16_t metrics_port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::signal
