#include "lib/session_peers.h"

#include <gtest/gtest.h>

#include "device_identity/trusted_devices.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/testing/test_app.h"
#include "testing/identity_helpers.h"

namespace corvane {
namespace {

using testing::TestApp;
using namespace test_vector;

std::string relay(std::string_view from) {
  return Json{{"type", "relay"}, {"fromFingerprint", from}, {"message", {{"type", "offer"}}}}
      .dump();
}

TEST(SessionPeersTest, OnlyStrangersRelaysAreStray) {
  TestApp t;
  const std::string viewer = fingerprint_from(kViewerPublic);
  const std::string host = fingerprint_from(kHostPublic);
  const std::string other = fingerprint_from(kOtherPublic);
  t.fakes.credentials.plant(kIdentityAccount, kHostSeed);
  t.fakes.credentials.plant(
      kTrustedDevicesAccount,
      trusted_devices_json({{"Viewer", kViewerPublic, viewer}, {"Host", kHostPublic, host}}));
  auto stray = [&](std::string_view event, const std::string& payload) {
    return is_stray_relay(t.app.context(), event, payload);
  };

  // Nobody is in a session yet: every relay is a stranger's.
  EXPECT_TRUE(stray("signaling-message", relay(viewer)));
  // Only relays can be dropped.
  EXPECT_FALSE(stray("signaling-status", relay(viewer)));
  EXPECT_FALSE(stray("signaling-message", R"({"type":"pairing-code"})"));
  EXPECT_FALSE(stray("signaling-message", R"({"type":"relay","message":{}})"));
  EXPECT_FALSE(stray("signaling-message", "not json"));

  // As host: the viewer being challenged is the session's peer, in any
  // letter case and with spaces.
  ASSERT_TRUE(t.call("begin_screen_request_authentication",
                     Json{{"fingerprint", viewer}, {"requestId", kRequestId}}.dump())
                  .ok);
  std::string upper = viewer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& from : {viewer, " " + viewer + "\n", upper}) {
    EXPECT_FALSE(stray("signaling-message", relay(from))) << from;
  }
  EXPECT_TRUE(stray("signaling-message", relay(other)));
  EXPECT_TRUE(stray("signaling-message", relay(host)));
}

TEST(SessionPeersTest, TheViewersRequestTargetIsNoStranger) {
  TestApp t;
  OutgoingRequests target;
  AppContext context = t.app.context();
  context.outgoing_requests = &target;
  const std::string host = fingerprint_from(kHostPublic);
  EXPECT_TRUE(is_stray_relay(context, "signaling-message", relay(host)));
  target.note("  " + host + " ", std::string(32, 'a'), {});
  EXPECT_FALSE(is_stray_relay(context, "signaling-message", relay(host)));
  EXPECT_TRUE(is_stray_relay(context, "signaling-message", relay(fingerprint_from(kOtherPublic))));
}

}  // namespace
}  // namespace corvane
