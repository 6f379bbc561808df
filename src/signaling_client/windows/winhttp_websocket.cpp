#include "signaling_client/windows/winhttp_websocket.h"

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <vector>

namespace corvane {
namespace {

struct HandleClose {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

std::optional<std::wstring> widen(std::string_view text) {
  std::wstring out;
  for (char c : text) {
    // The endpoint parser admits ASCII hosts and percent-encoded targets.
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

WinHttpWebSocket::Failure error(DWORD code) {
  return {WinHttpWebSocket::Failure::Kind::kError, winhttp_error_text(code)};
}

// A handle closed by abort() makes every call on it fail with this code.
bool is_abort(DWORD code) {
  return code == ERROR_WINHTTP_OPERATION_CANCELLED || code == ERROR_INVALID_HANDLE;
}

// The service dropped the connection without a close frame: WinHTTP
// reports the missing frame as a broken response or the reset connection.
bool is_end_of_stream(DWORD code) {
  return code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_CONNECTION_ERROR;
}

}  // namespace

struct WinHttpWebSocket::Handles {
  Handle session;
  Handle connection;
  Handle request;
  Handle socket;
};

WinHttpWebSocket::WinHttpWebSocket() : handles_(std::make_unique<Handles>()) {}
WinHttpWebSocket::~WinHttpWebSocket() { abort(); }

std::string winhttp_error_text(std::uint32_t code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection could not be set up";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name cannot be resolved";
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
  }
  return "Windows error code " + std::to_string(code);
}

std::expected<void, WinHttpWebSocket::Failure> WinHttpWebSocket::open(
    const SignalingEndpoint& endpoint) {
  auto host = widen(endpoint.address());
  auto target = widen(endpoint.target.empty() ? "/" : endpoint.target);
  if (!host || !target) return std::unexpected(error(ERROR_INVALID_PARAMETER));

  // No user agent of our own: the standard handshake only.
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::unexpected(error(GetLastError()));
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // Systems without TLS 1.3 in WinHTTP refuse the combined flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  Handle connection(WinHttpConnect(session.get(), host->c_str(), endpoint.port, 0));
  if (!connection) return std::unexpected(error(GetLastError()));
  Handle request(WinHttpOpenRequest(connection.get(), L"GET", target->c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_SECURE));
  if (!request) return std::unexpected(error(GetLastError()));
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return std::unexpected(error(GetLastError()));
  }
  HINTERNET raw_request = request.get();
  {
    std::lock_guard hold(mutex_);
    if (aborted_) return std::unexpected(error(ERROR_WINHTTP_OPERATION_CANCELLED));
    handles_->session = std::move(session);
    handles_->connection = std::move(connection);
    handles_->request = std::move(request);
  }
  if (!WinHttpSendRequest(raw_request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0) ||
      !WinHttpReceiveResponse(raw_request, nullptr)) {
    return std::unexpected(error(GetLastError()));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(raw_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(error(GetLastError()));
  }
  if (status != 101) {
    return std::unexpected(
        Failure{Failure::Kind::kError,
                "the server refused the upgrade with status " + std::to_string(status)});
  }
  Handle socket(WinHttpWebSocketCompleteUpgrade(raw_request, 0));
  if (!socket) return std::unexpected(error(GetLastError()));
  std::lock_guard hold(mutex_);
  if (aborted_) return std::unexpected(error(ERROR_WINHTTP_OPERATION_CANCELLED));
  handles_->socket = std::move(socket);
  handles_->request.reset();
  return {};
}

std::expected<WinHttpWebSocket::Message, WinHttpWebSocket::Failure> WinHttpWebSocket::receive(
    std::size_t max_bytes) {
  HINTERNET socket = socket_handle();
  Message message;
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    DWORD read = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    const DWORD code = WinHttpWebSocketReceive(socket, chunk.data(),
                                               static_cast<DWORD>(chunk.size()), &read, &type);
    if (code != NO_ERROR) {
      if (is_abort(code) || is_end_of_stream(code)) {
        return std::unexpected(Failure{Failure::Kind::kEnded, winhttp_error_text(code)});
      }
      return std::unexpected(error(code));
    }
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      message.kind = Message::Kind::kClose;
      return message;
    }
    const bool binary = type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
                        type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
    message.kind = binary ? Message::Kind::kBinary : Message::Kind::kText;
    if (message.data.size() + read > max_bytes) {
      return std::unexpected(Failure{Failure::Kind::kTooLarge, "message too big"});
    }
    message.data.append(chunk.data(), read);
    if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
      return message;
    }
  }
}

std::expected<void, WinHttpWebSocket::Failure> WinHttpWebSocket::send_text(std::string_view text) {
  const DWORD code =
      WinHttpWebSocketSend(socket_handle(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                           const_cast<char*>(text.data()), static_cast<DWORD>(text.size()));
  if (code != NO_ERROR) return std::unexpected(error(code));
  return {};
}

void WinHttpWebSocket::close() {
  WinHttpWebSocketClose(socket_handle(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  abort();
}

HINTERNET WinHttpWebSocket::socket_handle() {
  std::lock_guard hold(mutex_);
  return handles_->socket.get();
}

void WinHttpWebSocket::abort() {
  // Closing a handle makes the calls blocked on it return.
  std::lock_guard hold(mutex_);
  aborted_ = true;
  handles_->socket.reset();
  handles_->request.reset();
  handles_->connection.reset();
  handles_->session.reset();
}

}  // namespace corvane
