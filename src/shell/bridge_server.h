// BridgeServer: the page's way into the core. Serves the embedded page on
// 127.0.0.1 at a random port, with the content security policy as a
// header, and a /bridge WebSocket that speaks the request envelope.
//
// Who may talk to it: the page must send the per-launch secret (handed to
// it in the URL fragment) as its first message; Host and Origin must be
// this server's own; and the TCP peer must belong to the same user, since
// other local users can read our command line and connect to loopback.
#pragma once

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
  // The secret the page must present; for tests.
  const std::string& token() const;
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

// Whether the loopback TCP connection from `peer_port` to `local_port` is
// owned by the user running this process (looked up in /proc/net/tcp*).
bool peer_is_same_user(std::uint16_t local_port, std::uint16_t peer_port);

}  // namespace corvane
