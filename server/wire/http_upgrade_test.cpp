#include "server/wire/http_upgrade.h"

#include <gtest/gtest.h>

namespace corvane::signal {
namespace {

const char* kUpgrade =
    "GET /signal HTTP/1.1\r\nHost: signal.example\r\nUpgrade: websocket\r\nConnection: keep-alive, "
    "Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

UpgradeVerdict verdict_for(const std::string& request, const UpgradePolicy& policy = {}) {
  HttpRequestReader reader;
  EXPECT_EQ(reader.feed(request.data(), request.size()), HttpRequestReader::Status::kDone)
      << request;
  return reader.verdict(policy);
}

int status_of(const UpgradeVerdict& v) { return std::stoi(v.response.substr(9, 3)); }

TEST(HttpUpgradeTest, UpgradesOnlyTheSignalPath) {
  const auto v = verdict_for(std::string(kUpgrade) + "\r\n");
  EXPECT_EQ(v.kind, RequestKind::kWebSocket);
  EXPECT_EQ(v.response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(
      verdict_for("GET /signal?v=1 HTTP/1.1\r\n" + std::string(kUpgrade).substr(22) + "\r\n").kind,
      RequestKind::kWebSocket);

  const auto health = verdict_for("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(health.kind, RequestKind::kHealth);
  EXPECT_EQ(status_of(health), 200);
}

TEST(HttpUpgradeTest, Refusals) {
  const std::string base(kUpgrade);
  auto without = [&](std::string_view header) {
    std::string r = base;
    const auto at = r.find(header);
    return r.erase(at, r.find("\r\n", at) + 2 - at) + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"other path", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"foreign origin", base + "Origin: https://evil.example\r\n\r\n", 403},
      {"null origin", base + "Origin: null\r\n\r\n", 403},
      {"POST", "POST /signal HTTP/1.1\r\n" + base.substr(base.find("\r\n") + 2) + "\r\n", 405},
      {"no upgrade header", without("Upgrade:"), 426},
      {"wrong version", without("Sec-WebSocket-Version:") + "Sec-WebSocket-Version: 8\r\n\r\n",
       426},
      {"missing key", without("Sec-WebSocket-Key:"), 400},
      {"short key", without("Sec-WebSocket-Key:").insert(22, "Sec-WebSocket-Key: abc==\r\n"), 400},
      {"HTTP/1.0", "GET /signal HTTP/1.0\r\n" + base.substr(base.find("\r\n") + 2) + "\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto v = verdict_for(c.request);
    EXPECT_EQ(v.kind, RequestKind::kRefused) << c.name;
    EXPECT_EQ(status_of(v), c.status) << c.name;
  }
}

TEST(HttpUpgradeTest, OriginsMustBeListedAndProxyAddressIsTheLastHop) {
  UpgradePolicy policy;
  policy.allowed_origins = {"https://app.example"};
  policy.forwarded_header = "X-Forwarded-For";
  EXPECT_EQ(verdict_for(std::string(kUpgrade) + "Origin: HTTPS://App.Example\r\n\r\n", policy).kind,
            RequestKind::kWebSocket);
  EXPECT_EQ(
      verdict_for(std::string(kUpgrade) + "Origin: https://app.example.evil\r\n\r\n", policy).kind,
      RequestKind::kRefused);
  // A client can write anything into the header; only the entry the
  // proxy added (the right-most of all lines together) is trusted.
  struct Case {
    const char* proxy;
    const char* headers;
  };
  const Case cases[] = {
      {"nginx, $proxy_add_x_forwarded_for on the client's line",
       "X-Forwarded-For: 10.0.0.1, 203.0.113.5\r\n"},
      {"HAProxy, option forwardfor below the client's line",
       "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 203.0.113.5\r\n"},
      {"HAProxy below a client list",
       "x-forwarded-for: 10.0.0.1, 10.0.0.2\r\nX-Forwarded-For: 203.0.113.5\r\n"},
      {"HAProxy below nginx",
       "X-Forwarded-For: 10.0.0.1, 198.51.100.7\r\nX-Forwarded-For:  203.0.113.5 \r\n"},
      {"no client line", "X-Forwarded-For: 203.0.113.5\r\n"},
  };
  for (const auto& c : cases) {
    const auto v = verdict_for(std::string(kUpgrade) + c.headers + "\r\n", policy);
    EXPECT_EQ(v.forwarded_address, "203.0.113.5") << c.proxy;
  }
}

TEST(HttpUpgradeTest, ReadsRequestsInPiecesAndKeepsWhatFollows) {
  const std::string request = std::string(kUpgrade) + "\r\n" + "FRAME";
  HttpRequestReader reader;
  // Byte by byte, as a slow client might send it.
  for (std::size_t i = 0; i + 6 < request.size(); ++i) {
    ASSERT_EQ(reader.feed(request.data() + i, 1), HttpRequestReader::Status::kNeedMore) << i;
  }
  EXPECT_EQ(reader.feed(request.data() + request.size() - 6, 6), HttpRequestReader::Status::kDone);
  EXPECT_EQ(reader.take_leftover(), "FRAME");
  EXPECT_EQ(reader.verdict({}).kind, RequestKind::kWebSocket);

  HttpRequestReader garbage;
  const std::string bad = "\x16\x03\x01 not http\r\n\r\n";
  EXPECT_EQ(garbage.feed(bad.data(), bad.size()), HttpRequestReader::Status::kError);
  HttpRequestReader huge;
  const std::string big = "GET /signal HTTP/1.1\r\nX: " + std::string(9000, 'a');
  EXPECT_EQ(huge.feed(big.data(), big.size()), HttpRequestReader::Status::kError);
}

}  // namespace
}  // namespace corvane::signal
