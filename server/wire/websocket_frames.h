// The WebSocket frame layer of the service (RFC 6455), written for the
// relay's hot path: headers are parsed in place, payloads unmasked straight
// into the caller's buffer, and outgoing frames appended to one batch so
// that many messages leave in one TLS record and one system call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::signal {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the service sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::kContinuation;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t payload_length = 0;
  std::size_t header_length = 0;
};

enum class HeaderStatus { kNeedMore, kComplete, kInvalid };

struct HeaderResult {
  HeaderStatus status;
  std::uint16_t close_code = 0;  // for kInvalid: why the connection must close
};

// Reads one client frame header from `data`. Refuses what a server must
// refuse: reserved bits (no extension is negotiated), unknown opcodes,
// unmasked client frames, fragmented or oversize control frames, and data
// frames longer than `max_payload` (refused from the header alone, before
// any of the payload is buffered).
HeaderResult parse_client_frame_header(const std::uint8_t* data, std::size_t size,
                                       std::size_t max_payload, FrameHeader& header);

// Copies `size` payload bytes to `out`, removing the mask. `offset` is the
// position of `in` within the frame's payload (the mask repeats every four
// bytes). `in` and `out` may be the same.
void unmask_copy(const std::uint8_t* in, std::size_t size, const std::array<std::uint8_t, 4>& mask,
                 std::size_t offset, std::uint8_t* out);

// Server frame header (never masked) for a payload of `length` bytes;
// answers the number of bytes written to `out` (at most 10).
std::size_t write_frame_header(Opcode opcode, std::uint64_t length, std::uint8_t* out);

// Appends one whole unmasked frame.
void append_frame(std::string& out, Opcode opcode, std::string_view payload);

// Appends a close frame with `code` (and no reason text).
void append_close_frame(std::string& out, std::uint16_t code);

// Appends a masked frame as a client sends it (tests and the load
// generator).
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         const std::array<std::uint8_t, 4>& mask, bool fin = true);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept_key(std::string_view client_key);

}  // namespace corvane::signal
