// The service's WebSocket frame reader on a stream of client frames: every
// header it accepts must describe a frame within the limits, and must be
// exactly what the client-side writer produces for the same frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "server/wire/websocket_frames.h"

using namespace corvane::signal;

namespace {
// Small enough that the fuzzer reaches the too-big refusal.
constexpr std::size_t kMaxPayload = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    FrameHeader header;
    const HeaderResult result =
        parse_client_frame_header(data + pos, size - pos, kMaxPayload, header);
    if (result.status == HeaderStatus::kNeedMore) {
      FUZZ_CHECK(size - pos < 14);  // no header is longer
      return 0;
    }
    if (result.status == HeaderStatus::kInvalid) {
      FUZZ_CHECK(result.close_code == kCloseProtocolError || result.close_code == kCloseTooBig);
      return 0;
    }
    FUZZ_CHECK(header.masked);
    FUZZ_CHECK(header.header_length == 6 || header.header_length == 8 ||
               header.header_length == 14);
    FUZZ_CHECK(header.header_length <= size - pos);
    const bool control = static_cast<std::uint8_t>(header.opcode) >= 0x8;
    FUZZ_CHECK(header.payload_length <= (control ? 125 : kMaxPayload));
    FUZZ_CHECK(!control || header.fin);
    const std::size_t available = size - pos - header.header_length;
    if (header.payload_length > available) return 0;

    // Unmasked in two pieces, as the service does when a frame arrives
    // split across reads; the offset must carry the mask on.
    const std::size_t length = header.payload_length;
    const std::uint8_t* masked = data + pos + header.header_length;
    std::string payload(length, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(payload.data());
    const std::size_t split = length / 3;
    unmask_copy(masked, split, header.mask, 0, out);
    unmask_copy(masked + split, length - split, header.mask, split, out + split);

    std::string rewritten;
    append_client_frame(rewritten, header.opcode, payload, header.mask, header.fin);
    FUZZ_CHECK(rewritten.size() == header.header_length + length);
    FUZZ_CHECK(rewritten.compare(0, rewritten.size(), reinterpret_cast<const char*>(data + pos),
                                 rewritten.size()) == 0);
    pos += header.header_length + length;
  }
  return 0;
}
