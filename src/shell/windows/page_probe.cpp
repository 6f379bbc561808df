#include "shell/windows/page_probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvane {
namespace {

std::string socket_error(const char* what) {
  return std::string(what) + " failed: Windows error code " + std::to_string(WSAGetLastError());
}

}  // namespace

std::string page_request(std::uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
}

std::string bridge_upgrade_request(std::uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return "GET /bridge HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::expected<int, std::string> loopback_http_status(std::uint16_t port,
                                                     const std::string& request) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::unexpected("WSAStartup failed");
  struct Cleanup {
    SOCKET s = INVALID_SOCKET;
    ~Cleanup() {
      if (s != INVALID_SOCKET) closesocket(s);
      WSACleanup();
    }
  } held;
  held.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (held.s == INVALID_SOCKET) return std::unexpected(socket_error("socket"));
  DWORD timeout_ms = 10000;
  setsockopt(held.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(held.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(socket_error("connecting to the bridge server"));
  }
  if (send(held.s, request.data(), static_cast<int>(request.size()), 0) !=
      static_cast<int>(request.size())) {
    return std::unexpected(socket_error("sending to the bridge server"));
  }
  // Only the status line is needed: "HTTP/1.1 200 OK".
  std::string head;
  char chunk[512];
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    const int got = recv(held.s, chunk, sizeof chunk, 0);
    if (got <= 0) return std::unexpected("the bridge server sent no answer");
    head.append(chunk, static_cast<std::size_t>(got));
  }
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) {
    return std::unexpected("the bridge server's answer is not HTTP");
  }
  return std::atoi(head.c_str() + head.find(' ') + 1);
}

}  // namespace corvane
