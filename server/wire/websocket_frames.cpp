#include "server/wire/websocket_frames.h"

#include <openssl/evp.h>

#include <cstring>

namespace corvane::signal {
namespace {

bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

bool is_known(std::uint8_t op) {
  return op == 0x0 || op == 0x1 || op == 0x2 || op == 0x8 || op == 0x9 || op == 0xA;
}

}  // namespace

HeaderResult parse_client_frame_header(const std::uint8_t* data, std::size_t size,
                                       std::size_t max_payload, FrameHeader& header) {
  if (size < 2) return {HeaderStatus::kNeedMore};
  const std::uint8_t b0 = data[0];
  const std::uint8_t b1 = data[1];
  if ((b0 & 0x70) != 0) return {HeaderStatus::kInvalid, kCloseProtocolError};
  if (!is_known(b0 & 0x0F)) return {HeaderStatus::kInvalid, kCloseProtocolError};
  header.fin = (b0 & 0x80) != 0;
  header.opcode = static_cast<Opcode>(b0 & 0x0F);
  header.masked = (b1 & 0x80) != 0;
  // Clients must mask: an unmasked frame means a broken or hostile client.
  if (!header.masked) return {HeaderStatus::kInvalid, kCloseProtocolError};

  std::uint64_t length = b1 & 0x7F;
  std::size_t pos = 2;
  if (length == 126) {
    if (size < 4) return {HeaderStatus::kNeedMore};
    length = (std::uint64_t{data[2]} << 8) | data[3];
    if (length < 126) return {HeaderStatus::kInvalid, kCloseProtocolError};
    pos = 4;
  } else if (length == 127) {
    if (size < 10) return {HeaderStatus::kNeedMore};
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | data[2 + i];
    if (length < 65536 || (length >> 63) != 0) {
      return {HeaderStatus::kInvalid, kCloseProtocolError};
    }
    pos = 10;
  }
  if (is_control(header.opcode)) {
    if (!header.fin || length > 125) return {HeaderStatus::kInvalid, kCloseProtocolError};
  } else if (length > max_payload) {
    return {HeaderStatus::kInvalid, kCloseTooBig};
  }
  if (size < pos + 4) return {HeaderStatus::kNeedMore};
  std::memcpy(header.mask.data(), data + pos, 4);
  header.payload_length = length;
  header.header_length = pos + 4;
  return {HeaderStatus::kComplete};
}

void unmask_copy(const std::uint8_t* in, std::size_t size, const std::array<std::uint8_t, 4>& mask,
                 std::size_t offset, std::uint8_t* out) {
  // Eight bytes at a time with the mask rotated to the payload offset.
  std::uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) & 3];
  std::uint64_t wide;
  std::memcpy(&wide, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, in + i, 8);
    chunk ^= wide;
    std::memcpy(out + i, &chunk, 8);
  }
  for (; i < size; ++i) out[i] = in[i] ^ rotated[i & 7];
}

std::size_t write_frame_header(Opcode opcode, std::uint64_t length, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  std::uint8_t header[10];
  const std::size_t n = write_frame_header(opcode, payload.size(), header);
  out.append(reinterpret_cast<const char*>(header), n);
  out.append(payload);
}

void append_close_frame(std::string& out, std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  append_frame(out, Opcode::kClose, std::string_view(payload, 2));
}

void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         const std::array<std::uint8_t, 4>& mask, bool fin) {
  std::uint8_t header[14];
  const std::size_t n = write_frame_header(opcode, payload.size(), header);
  if (!fin) header[0] &= 0x7F;
  header[1] |= 0x80;
  std::memcpy(header + n, mask.data(), 4);
  out.append(reinterpret_cast<const char*>(header), n + 4);
  const std::size_t start = out.size();
  out.resize(start + payload.size());
  unmask_copy(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), mask, 0,
              reinterpret_cast<std::uint8_t*>(out.data() + start));
}

std::string websocket_accept_key(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(client_key);
  input.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace corvane::signal
