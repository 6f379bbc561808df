#include "server/wire/http_upgrade.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <boost/range/iterator_range.hpp>

#include "server/wire/websocket_frames.h"

namespace corvane::signal {
namespace http = boost::beast::http;

namespace {

// A request head larger than this is not a WebSocket client we serve.
constexpr std::uint32_t kMaxRequestHead = 8 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string status_response(int status, std::string_view reason,
                            std::string_view extra_headers = {}, std::string_view body = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

UpgradeVerdict refuse(int status, std::string_view reason, std::string why,
                      std::string_view extra_headers = {}) {
  UpgradeVerdict v;
  v.kind = RequestKind::kRefused;
  v.response = status_response(status, reason, extra_headers);
  v.reason = std::move(why);
  return v;
}

bool has_token(std::string_view value, std::string_view token) {
  for (auto const& element : http::token_list(value)) {
    if (lower(element) == token) return true;
  }
  return false;
}

// Sec-WebSocket-Key must be the base64 form of 16 bytes: 22 characters
// and "==".
bool is_valid_key(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

struct HttpRequestReader::Impl {
  http::request_parser<http::empty_body> parser;
  std::string pending;
};

HttpRequestReader::HttpRequestReader() : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(kMaxRequestHead);
  impl_->parser.body_limit(0);
  impl_->parser.eager(false);
}

HttpRequestReader::~HttpRequestReader() = default;

HttpRequestReader::Status HttpRequestReader::feed(const char* data, std::size_t size) {
  // Beast takes a head only once it is complete: keep what it has not
  // taken yet.
  std::string& pending = impl_->pending;
  pending.append(data, size);
  if (pending.size() > kMaxRequestHead + 4) return Status::kError;
  while (!impl_->parser.is_header_done()) {
    boost::beast::error_code ec;
    const std::size_t n =
        impl_->parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    pending.erase(0, n);
    if (ec == http::error::need_more) return Status::kNeedMore;
    if (ec) return Status::kError;
    if (n == 0) return Status::kNeedMore;
  }
  // A WebSocket opening request has no body; a request that announces one
  // is not something we answer.
  const auto& req = impl_->parser.get();
  if (req.chunked() || impl_->parser.content_length().value_or(0) != 0) return Status::kError;
  return Status::kDone;
}

std::string HttpRequestReader::take_leftover() { return std::move(impl_->pending); }

UpgradeVerdict HttpRequestReader::verdict(const UpgradePolicy& policy) const {
  const auto& req = impl_->parser.get();
  std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));

  UpgradeVerdict verdict;
  if (!policy.forwarded_header.empty()) {
    // Proxies add the client's address after whatever the client sent:
    // HAProxy as a header line of its own below the client's, nginx by
    // appending ", address" to the client's line. Every line of the header
    // is one list, and only its last entry was written by our proxy.
    for (const auto& field : boost::make_iterator_range(req.equal_range(policy.forwarded_header))) {
      std::string_view value = field.value();
      const auto comma = value.rfind(',');
      if (comma != std::string_view::npos) value = value.substr(comma + 1);
      verdict.forwarded_address = std::string(trim(value));
    }
  }

  if (path == "/healthz") {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return refuse(405, "Method Not Allowed", "health check with a method other than GET",
                    "Allow: GET, HEAD\r\n");
    }
    verdict.kind = RequestKind::kHealth;
    verdict.response =
        status_response(200, "OK", {}, req.method() == http::verb::get ? "ok\n" : "");
    if (req.method() == http::verb::head) {
      verdict.response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
          "Connection: close\r\n\r\n";
    }
    return verdict;
  }
  if (path != "/signal") return refuse(404, "Not Found", "unknown path");

  // A browser page from a site we do not know must not be able to open a
  // session with the user's cookies or network position (cross-site
  // WebSocket hijacking). Native clients send no Origin at all.
  if (auto it = req.find(http::field::origin); it != req.end()) {
    const std::string origin = lower(trim(it->value()));
    const auto& allowed = policy.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
      return refuse(403, "Forbidden", "origin not allowed");
    }
  }
  if (req.method() != http::verb::get) {
    return refuse(405, "Method Not Allowed", "upgrade with a method other than GET",
                  "Allow: GET\r\n");
  }
  if (req.version() != 11) return refuse(400, "Bad Request", "upgrade needs HTTP/1.1");
  if (!has_token(req[http::field::upgrade], "websocket") ||
      !has_token(req[http::field::connection], "upgrade")) {
    return refuse(426, "Upgrade Required", "not a WebSocket upgrade",
                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
  }
  if (trim(req[http::field::sec_websocket_version]) != "13") {
    return refuse(426, "Upgrade Required", "unsupported WebSocket version",
                  "Sec-WebSocket-Version: 13\r\n");
  }
  const std::string_view key = trim(req[http::field::sec_websocket_key]);
  if (!is_valid_key(key)) return refuse(400, "Bad Request", "invalid Sec-WebSocket-Key");

  verdict.kind = RequestKind::kWebSocket;
  verdict.response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket_accept_key(key) + "\r\n\r\n";
  return verdict;
}

std::string bad_request_response() { return status_response(400, "Bad Request"); }

}  // namespace corvane::signal
