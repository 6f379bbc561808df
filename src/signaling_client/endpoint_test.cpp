#include "signaling_client/endpoint.h"

#include <gtest/gtest.h>

#include <string_view>

namespace corvane {
namespace {

using namespace std::string_view_literals;

struct WhatwgCase {
  std::string_view input;
  bool accepted;
  std::string_view host;
  int port;
  std::string_view target;
};

// How Node's URL (a WHATWG parser) reads each text; see endpoint_cases.mjs.
constexpr WhatwgCase kWhatwgCases[] = {
#include "signaling_client/testdata/endpoint_cases.inc"
};

TEST(EndpointTest, ReadsEveryCaseAsTheWhatwgParserDoes) {
  for (const auto& c : kWhatwgCases) {
    SCOPED_TRACE(::testing::Message() << "endpoint <" << c.input << ">");
    auto endpoint = parse_signaling_endpoint(c.input);
    ASSERT_EQ(endpoint.has_value(), c.accepted);
    if (!endpoint) {
      EXPECT_EQ(endpoint.error().text(),
                "signaling endpoint must be a valid wss:// URL without embedded credentials");
      continue;
    }
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->target, c.target);
  }
}

// Hosts a browser maps through IDNA. The core has no IDNA mapping, and
// connecting to a name spelt differently from the browser's would be worse
// than refusing it; the interface's endpoint is a plain ASCII name.
TEST(EndpointTest, RefusesHostsThatNeedIdna) {
  for (std::string_view text : {"wss://ex\xc3\xa4mple.com/"sv, "wss://ex%C3%A4mple.com/"sv,
                                "wss://\xe2\x84\xaa.example/"sv}) {
    EXPECT_FALSE(parse_signaling_endpoint(text).has_value()) << text;
  }
}

TEST(EndpointTest, AddressAndHostHeaderFollowTheHostKind) {
  struct Case {
    std::string_view input;
    SignalingEndpoint::HostKind kind;
    std::string_view address;
    std::string_view host_header;
  };
  const Case cases[] = {
      {"wss://[::1]:9000/signal", SignalingEndpoint::HostKind::kIpv6, "::1", "[::1]:9000"},
      {"wss://[::1]:443/", SignalingEndpoint::HostKind::kIpv6, "::1", "[::1]"},
      {"wss://127.1:8443", SignalingEndpoint::HostKind::kIpv4, "127.0.0.1", "127.0.0.1:8443"},
      {"WSS://Signal.Example.COM/x", SignalingEndpoint::HostKind::kDomain, "signal.example.com",
       "signal.example.com"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_signaling_endpoint(c.input);
    ASSERT_TRUE(endpoint.has_value()) << c.input;
    EXPECT_EQ(endpoint->host_kind, c.kind) << c.input;
    EXPECT_EQ(endpoint->address(), c.address) << c.input;
    EXPECT_EQ(endpoint->host_header(), c.host_header) << c.input;
  }
}

}  // namespace
}  // namespace corvane
