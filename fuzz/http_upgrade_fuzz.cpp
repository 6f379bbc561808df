// The service's reader of the HTTP request before the WebSocket upgrade.
// The input is fed twice: whole, and in pieces whose sizes come from the
// input itself (a request head may arrive in any number of reads); both
// readers must accept the same requests with the same verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/wire/http_upgrade.h"

using namespace corvane::signal;

namespace {

// The reader refuses a head longer than 8 KiB; past that, a reader fed at
// once and one fed piece by piece legitimately stop at different points.
constexpr std::size_t kComparableSize = 8 * 1024;

void check_verdict(const UpgradeVerdict& v) {
  switch (v.kind) {
    case RequestKind::kWebSocket:
      FUZZ_CHECK(v.response.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
      FUZZ_CHECK(v.response.find("\r\nSec-WebSocket-Accept: ") != std::string::npos);
      break;
    case RequestKind::kHealth:
      FUZZ_CHECK(v.response.starts_with("HTTP/1.1 200 OK\r\n"));
      break;
    case RequestKind::kRefused:
      FUZZ_CHECK(v.response.starts_with("HTTP/1.1 4"));
      FUZZ_CHECK(!v.reason.empty());
      break;
  }
  FUZZ_CHECK(v.response.ends_with("\r\n\r\n") || v.response.ends_with("ok\n"));
  // One address, trimmed, as a log line and a rate-limit key may use it.
  const std::string& address = v.forwarded_address;
  FUZZ_CHECK(address.find_first_of(",\r\n") == std::string::npos);
  FUZZ_CHECK(address.empty() || (address.front() != ' ' && address.back() != ' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = bytes[0] % 64 + 1;
  const std::string_view input(reinterpret_cast<const char*>(bytes + 1), size - 1);
  UpgradePolicy policy;
  policy.allowed_origins = {"https://corvane.example"};
  policy.forwarded_header = "X-Forwarded-For";

  HttpRequestReader whole;
  const auto whole_status = whole.feed(input.data(), input.size());

  HttpRequestReader pieces;
  auto pieces_status = HttpRequestReader::Status::kNeedMore;
  std::size_t fed = 0;
  while (fed < input.size() && pieces_status == HttpRequestReader::Status::kNeedMore) {
    const std::size_t n = std::min(piece, input.size() - fed);
    pieces_status = pieces.feed(input.data() + fed, n);
    fed += n;
  }

  if (pieces_status == HttpRequestReader::Status::kDone) {
    check_verdict(pieces.verdict(policy));
  }
  if (input.size() > kComparableSize) return 0;
  // Beast checks the request line of a first piece at once but, after a
  // short read, waits for the end of the head before looking again: a
  // reader fed in pieces may still wait where the other has refused.
  FUZZ_CHECK(whole_status == pieces_status ||
             (whole_status == HttpRequestReader::Status::kError &&
              pieces_status == HttpRequestReader::Status::kNeedMore));
  if (whole_status != HttpRequestReader::Status::kDone) return 0;

  const UpgradeVerdict a = whole.verdict(policy);
  const UpgradeVerdict b = pieces.verdict(policy);
  FUZZ_CHECK(a.kind == b.kind && a.response == b.response && a.reason == b.reason &&
             a.forwarded_address == b.forwarded_address);
  FUZZ_CHECK(whole.take_leftover() == pieces.take_leftover() + std::string(input.substr(fed)));
  return 0;
}
