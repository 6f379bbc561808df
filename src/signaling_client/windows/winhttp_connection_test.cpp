// connect_signaling and the session over WinHTTP, under Wine, against the
// scripted service of testing/scripted_service.py (started by
// testing/run-with-service, which names its ports and test CA in the
// environment). The CA is added to the prefix's root store, the way a
// Windows app's trust is configured; the service has a certificate for
// "localhost".
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "common/async_runtime.h"
#include "common/event_sink.h"
#include "device_identity/device_identity_store.h"
#include "platform/fakes.h"
#include "signaling_client/signaling_client.h"
#include "testing/event_recorder.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Wine starts slowly.
constexpr std::chrono::milliseconds kWait = 20s;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

bool trust_test_ca() {
  const std::string pem = environment("CORVANE_TEST_CA_PEM");
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return false;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr)) {
    return false;
  }
  return CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), size);
}

class WinHttpConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(trust_test_ca()) << GetLastError(); }

  std::expected<SignalingConnectionInfo, SignalingError> connect(const std::string& endpoint) {
    std::promise<std::expected<SignalingConnectionInfo, SignalingError>> result;
    client.connect(runtime, identity, events, endpoint,
                   [&](auto answer) { result.set_value(std::move(answer)); });
    return result.get_future().get();
  }

  static std::string url(const char* port_variable, std::string_view path) {
    return "wss://localhost:" + environment(port_variable) + std::string(path);
  }

  FakePlatform fakes;
  DeviceIdentityStore identity{fakes.credentials, fakes.random, fakes.device_name};
  SignalingClient client{fakes.clock, fakes.random};
  testing::EventRecorder events;
  AsyncRuntime runtime;
};

TEST_F(WinHttpConnectionTest, AuthenticatesRelaysAndDisconnects) {
  const std::string endpoint = url("CORVANE_TEST_SIGNAL_PORT", "/signal");
  auto info = connect(endpoint);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  auto own = identity.own_device().value();
  std::string upper = own.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(info->endpoint, endpoint);
  EXPECT_EQ(info->fingerprint, upper);  // as the service spelled it
  ASSERT_TRUE(events.wait_for("signaling-status", 0, kWait).has_value());

  // A second attempt while connected is refused after its own handshake.
  EXPECT_EQ(connect(endpoint).error().text(), "a signaling connection is already active");

  // The service echoes: what the core sends comes back as a message.
  ASSERT_TRUE(client.send_raw(R"({"type":"echo-test","n":1})").has_value());
  EXPECT_EQ(events.wait_for("signaling-message", 0, kWait), R"({"type":"echo-test","n":1})");

  EXPECT_EQ(client.disconnect().value(), true);
  EXPECT_EQ(client.connection_info().value(), std::nullopt);
  // A fresh connection is possible at once.
  ASSERT_TRUE(connect(endpoint).has_value());
  // The disconnect was asked for: no status event besides the two "connected".
  EXPECT_EQ(events.count("signaling-status"), 2u);
}

TEST_F(WinHttpConnectionTest, ServiceClosingEndsTheSession) {
  ASSERT_TRUE(connect(url("CORVANE_TEST_SIGNAL_PORT", "/close-after-auth")).has_value());
  EXPECT_EQ(
      events.wait_for("signaling-status", 1, kWait),
      R"({"status":"disconnected","message":"Signaling connection was closed; reconnect is not automatic."})");
  EXPECT_EQ(client.connection_info().value(), std::nullopt);
}

TEST_F(WinHttpConnectionTest, AuthenticationFailures) {
  ConnectLimits limits;
  limits.challenge = 1s;
  client.set_connect_limits(limits);
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/authenticated-first", "signaling server sent an invalid authentication challenge"},
      {"/binary-first", "signaling server sent an invalid authentication challenge"},
      {"/reject", "signaling server rejected device authentication: device-already-connected"},
      {"/second-challenge", "signaling server closed during authentication"},
      {"/wrong-fingerprint", "signaling server authenticated a different device identity"},
      {"/bad-ice", "signaling server sent invalid ICE server configuration"},
      {"/silent", "signaling connection timed out"},
      {"/end-before-challenge", "signaling server closed during authentication"},
  };
  for (const auto& c : cases) {
    auto result = connect(url("CORVANE_TEST_SIGNAL_PORT", c.path));
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().text(), c.error) << c.path;
    EXPECT_EQ(client.connection_info().value(), std::nullopt) << c.path;
  }
  EXPECT_EQ(events.count("signaling-status"), 0u);
}

TEST_F(WinHttpConnectionTest, CertificatesAreChecked) {
  // A certificate from a CA the system does not trust, and the right
  // certificate under a name it does not carry. Wine reports every
  // certificate refusal as a failed secure channel (Windows itself names
  // the certificate).
  for (auto endpoint : {url("CORVANE_TEST_UNTRUSTED_PORT", "/signal"),
                        "wss://127.0.0.1:" + environment("CORVANE_TEST_SIGNAL_PORT") + "/signal"}) {
    auto result = connect(endpoint);
    ASSERT_FALSE(result.has_value()) << endpoint;
    EXPECT_EQ(result.error().text(),
              "signaling connection failed: the secure connection could not be set up")
        << endpoint;
  }
  // Nothing listens: a transport failure, not a certificate one.
  auto refused = connect("wss://localhost:1/signal");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "signaling connection failed: cannot connect to the server");
}

}  // namespace
}  // namespace corvane
