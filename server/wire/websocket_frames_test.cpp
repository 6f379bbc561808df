#include "server/wire/websocket_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::signal {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

TEST(WebSocketFramesTest, AcceptKeyFollowsTheStandard) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFramesTest, ClientFramesRoundTripAtEveryLengthForm) {
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  for (std::size_t length : {0u, 5u, 125u, 126u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(length);
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7);
    std::string frame;
    append_client_frame(frame, Opcode::kText, payload, mask);
    FrameHeader h;
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame.data());
    // Every prefix shorter than the header needs more.
    for (std::size_t cut = 0; cut < (length < 126 ? 6u : length < 65536 ? 8u : 14u); ++cut) {
      ASSERT_EQ(parse_client_frame_header(data, cut, 1 << 20, h).status, HeaderStatus::kNeedMore)
          << cut;
    }
    ASSERT_EQ(parse_client_frame_header(data, frame.size(), 1 << 20, h).status,
              HeaderStatus::kComplete);
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, Opcode::kText);
    EXPECT_EQ(h.payload_length, length);
    EXPECT_EQ(h.header_length + length, frame.size());
    std::string unmasked(length, '\0');
    // Unmasking in two pieces must match unmasking at once.
    const std::size_t half = length / 2 + 1 > length ? length : length / 2 + 1;
    unmask_copy(data + h.header_length, half, h.mask, 0,
                reinterpret_cast<std::uint8_t*>(unmasked.data()));
    unmask_copy(data + h.header_length + half, length - half, h.mask, half,
                reinterpret_cast<std::uint8_t*>(unmasked.data() + half));
    EXPECT_EQ(unmasked, payload);
  }
}

TEST(WebSocketFramesTest, RefusesWhatAServerMustRefuse) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::size_t max;
    std::uint16_t close;
  };
  const std::vector<Case> cases = {
      {"unmasked", bytes({0x81, 0x02, 'h', 'i'}), 100, kCloseProtocolError},
      {"reserved bit", bytes({0xC1, 0x80, 0, 0, 0, 0}), 100, kCloseProtocolError},
      {"unknown opcode", bytes({0x83, 0x80, 0, 0, 0, 0}), 100, kCloseProtocolError},
      {"fragmented ping", bytes({0x09, 0x80, 0, 0, 0, 0}), 100, kCloseProtocolError},
      {"long ping", bytes({0x89, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}), 100, kCloseProtocolError},
      {"too big from the header alone", bytes({0x81, 0xFE, 0x01, 0x00}), 255, kCloseTooBig},
      {"non-minimal length", bytes({0x81, 0xFE, 0x00, 0x05, 0, 0, 0, 0}), 100, kCloseProtocolError},
      {"64-bit length with the top bit", bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 1, 0, 0}), 100,
       kCloseProtocolError},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    const auto r = parse_client_frame_header(c.data.data(), c.data.size(), c.max, h);
    EXPECT_EQ(r.status, HeaderStatus::kInvalid) << c.name;
    EXPECT_EQ(r.close_code, c.close) << c.name;
  }
  // The limit itself is allowed.
  FrameHeader h;
  const auto at_limit = bytes({0x81, 0xFE, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(parse_client_frame_header(at_limit.data(), at_limit.size(), 256, h).status,
            HeaderStatus::kComplete);
}

TEST(WebSocketFramesTest, ServerFramesAreUnmaskedWithTheShortestLength) {
  std::string out;
  append_frame(out, Opcode::kText, "hi");
  EXPECT_EQ(out, std::string("\x81\x02hi", 4));
  out.clear();
  append_frame(out, Opcode::kText, std::string(300, 'x'));
  EXPECT_EQ(out.substr(0, 4), std::string("\x81\x7E\x01\x2C", 4));
  out.clear();
  append_close_frame(out, kCloseTooBig);
  EXPECT_EQ(out, std::string("\x88\x02\x03\xF1", 4));
}

}  // namespace
}  // namespace corvane::signal
