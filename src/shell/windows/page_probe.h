// The bridge server as a client on this machine sees it, for the
// self-check where no browser can: the page is served, and a WebSocket
// upgrade to the bridge from this user's process is let through by the
// same-user check.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace corvane {

// The HTTP status the server on 127.0.0.1:`port` answers `request` (a
// whole request head) with, or why there was none.
std::expected<int, std::string> loopback_http_status(std::uint16_t port,
                                                     const std::string& request);

// GET / as the browser asks for the page.
std::string page_request(std::uint16_t port);
// The browser's WebSocket upgrade to /bridge.
std::string bridge_upgrade_request(std::uint16_t port);

}  // namespace corvane
