// The HTTP side of a connection before it becomes a WebSocket: reading the
// request (Beast's parser, fed with whatever bytes have arrived) and
// deciding what to answer: the upgrade on "/signal", 200 on "/healthz",
// and a refusal for everything else, foreign browser origins included.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::signal {

struct UpgradePolicy {
  // Origins (lower case, as browsers serialise them) allowed to open the
  // WebSocket. Requests without an Origin header (the app's native client)
  // are always allowed.
  std::vector<std::string> allowed_origins;
  // A header set by a trusted reverse proxy carrying the client's address
  // (for example "X-Forwarded-For"); empty when not behind one.
  std::string forwarded_header;
};

enum class RequestKind { kWebSocket, kHealth, kRefused };

struct UpgradeVerdict {
  RequestKind kind = RequestKind::kRefused;
  // The complete HTTP response to send (101, 200 or an error status).
  std::string response;
  // For logs: why a request was refused.
  std::string reason;
  // The right-most entry of the forwarded header (all its lines read as
  // one list), when the policy names one and the request carries it.
  std::string forwarded_address;
};

class HttpRequestReader {
 public:
  enum class Status { kNeedMore, kDone, kError };

  HttpRequestReader();
  ~HttpRequestReader();
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // Feeds received bytes; the request head may arrive in any number of
  // pieces.
  Status feed(const char* data, std::size_t size);
  // After kDone: the bytes that followed the request head (a client may
  // send its first frame right behind it).
  std::string take_leftover();

  // Only after kDone.
  UpgradeVerdict verdict(const UpgradePolicy& policy) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The response to a request that could not be read at all.
std::string bad_request_response();

}  // namespace corvane::signal
