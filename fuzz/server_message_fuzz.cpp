// The app's readers of what the service sends: the authentication messages
// and the pairing frames. Whatever they accept must satisfy the checks the
// session relies on afterwards.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "protocol/pairing_verification.h"
#include "protocol/protocol.h"

using namespace corvane;

namespace {
// A fixed "now", so that a crash reproduces on any day.
constexpr std::int64_t kNow = 1'800'000'000;
// No frame may announce an expiry further ahead than a pairing code lives.
constexpr std::uint64_t kLongestLifetime = 330;

bool expires_soon(std::uint64_t expires_at) {
  return expires_at > kNow && expires_at <= kNow + kLongestLifetime;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto message = read_server_message(text)) {
    if (auto* authenticated = std::get_if<AuthenticatedMessage>(&*message)) {
      // Checked as the connection does; must not crash on anything read.
      (void)check_ice_servers(authenticated->ice_servers);
      for (const auto& server : authenticated->ice_servers) {
        for (const auto& url : server.urls) (void)is_valid_ice_url(url);
      }
    }
  }

  auto frame = read_pairing_frame(text, kNow);
  if (!frame) {
    FUZZ_CHECK(!frame.error().empty());
    return 0;
  }
  FUZZ_CHECK(is_request_id(frame->request_id, true));
  switch (frame->kind) {
    case PairingFrameKind::kCode:
      FUZZ_CHECK(is_pairing_code(frame->code));
      FUZZ_CHECK(expires_soon(frame->expires_at));
      break;
    case PairingFrameKind::kRequest:
      FUZZ_CHECK(frame->peer.has_value() && expires_soon(frame->expires_at));
      FUZZ_CHECK(frame->commitment.empty() || is_pairing_digest_text(frame->commitment));
      break;
    case PairingFrameKind::kNonce:
      FUZZ_CHECK(frame->peer.has_value() && read_pairing_nonce(frame->nonce).has_value());
      break;
    case PairingFrameKind::kReveal:
      FUZZ_CHECK(!frame->peer.has_value() && read_pairing_nonce(frame->nonce).has_value());
      break;
    case PairingFrameKind::kResult:
      FUZZ_CHECK(frame->status == "approved" || frame->status == "rejected" ||
                 frame->status == "expired");
      break;
    case PairingFrameKind::kError:
      break;
  }
  return 0;
}
