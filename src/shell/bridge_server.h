// BridgeServer: the page's way into the core. Serves the embedded page on
// 127.0.0.1 at a random port, with the content security policy as a
// header, and a /bridge WebSocket that speaks the request envelope.
//
// Who may talk to it: the TCP peer must belong to the same user (checked
// as each connection is accepted), since other local users can read our
// command line and connect to loopback; Host and Origin must be this
// server's own, and the page's requests not cross-site; and the page must
// send the secret as its first message. The secret works once: the first
// comes in the URL fragment, and each accepted connection is handed the
// next, which the page keeps for a reload.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/core_app.h"

namespace corvane {

struct BridgeOptions {
  // When set, the page's {"selfCheck": ...} report is handed here, and
  // the "self-check" event follows the answer to the page's first command.
  std::function<void(std::string report_json)> on_self_check;
};

class BridgeServer {
 public:
  // Binds 127.0.0.1 at a random port and starts serving on the app's runtime.
  static std::expected<std::unique_ptr<BridgeServer>, std::string> Start(CoreApp& app,
                                                                         BridgeOptions options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:<port>
  std::string origin() const;
  // The page's address with the secret in its fragment; `extra` is added
  // to the fragment as further "&"-separated parameters.
  std::string page_url(const std::string& extra = {}) const;
  // The secret the next page connection must present (each works once);
  // for tests.
  std::string token() const;
  // Relayed messages from devices outside the current session that were
  // dropped because the page was too far behind to be sent them.
  std::uint64_t dropped_relays() const;

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The content security policy sent with every response.
std::string content_security_policy(std::uint16_t port);

// One TCP connection to the bridge, which listens on 127.0.0.1 only:
// this server's end and the peer's, addresses in network byte order.
struct BridgeConnection {
  std::array<unsigned char, 4> local_address{};
  std::uint16_t local_port = 0;
  std::array<unsigned char, 4> peer_address{};
  std::uint16_t peer_port = 0;
};

// Whether the peer's end of `connection` (the established socket whose own
// address and port are the peer's and whose other end is ours) is owned by
// the user running this process. No such socket, or an owner that cannot
// be told, is a refusal. Linux: /proc/net/tcp*; Windows: the TCP table's
// owning process and its user.
bool peer_is_same_user(const BridgeConnection& connection);

}  // namespace corvane
