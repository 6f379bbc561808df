// The Secret Service store where no secret service can be reached: this
// process points its session bus at nothing before libsecret first looks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

constexpr std::string_view kNoAccessPrefix = "Couldn't access platform secure storage: ";

TEST(SecretServiceUnreachableTest, EveryAccessIsNoAccessWithTheSystemsMessage) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1), 0);
  auto store = CreateSecretServiceStore();

  auto read = store->read("device-ed25519-v1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, CredentialError::Kind::kNoAccess);
  const std::string text = read.error().text();
  EXPECT_EQ(text.substr(0, kNoAccessPrefix.size()), kNoAccessPrefix);
  EXPECT_GT(text.size(), kNoAccessPrefix.size()) << "the system's message is missing";

  auto written = store->write("device-ed25519-v1", "00");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, CredentialError::Kind::kNoAccess);

  // The size limit is judged before the service is contacted.
  EXPECT_EQ(store->write("trusted-devices-v1", std::string(1281, 'x')).error().kind,
            CredentialError::Kind::kTooLong);
}

}  // namespace
}  // namespace corvane
