// A TLS WebSocket client over WinHTTP, the signaling transport on Windows:
// certificates are checked against the system's root store and the host's
// name, and the system's proxy settings apply, as users expect of a Windows
// app. Calls block; abort() from another thread ends any of them at once,
// which is how deadlines and stop requests are carried out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "signaling_client/endpoint.h"

namespace corvane {

class WinHttpWebSocket {
 public:
  struct Message {
    enum class Kind { kText, kBinary, kClose };
    Kind kind = Kind::kText;
    std::string data;
  };
  struct Failure {
    enum class Kind { kEnded, kTooLarge, kError };
    Kind kind = Kind::kError;
    std::string description;  // the transport's own words
  };

  WinHttpWebSocket();
  ~WinHttpWebSocket();
  WinHttpWebSocket(const WinHttpWebSocket&) = delete;
  WinHttpWebSocket& operator=(const WinHttpWebSocket&) = delete;

  // Connects and upgrades: the standard client handshake, no subprotocol.
  std::expected<void, Failure> open(const SignalingEndpoint& endpoint);

  // The next whole message, refused past `max_bytes`.
  std::expected<Message, Failure> receive(std::size_t max_bytes);

  std::expected<void, Failure> send_text(std::string_view text);

  // Sends a close frame and waits for the service's, then lets go.
  void close();

  // Ends every pending and later call; safe from any thread, repeatable.
  void abort();

 private:
  struct Handles;
  // The WebSocket handle, or null once aborted; calls blocked on a handle
  // that abort() closes return at once.
  void* socket_handle();

  std::mutex mutex_;  // guards the handles against abort() from another thread
  std::unique_ptr<Handles> handles_;
  bool aborted_ = false;  // guarded by mutex_
};

// "Windows error code N" style text for a WinHTTP failure, with the name of
// the common ones (for example a refused certificate).
std::string winhttp_error_text(std::uint32_t code);

}  // namespace corvane
