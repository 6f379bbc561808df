// One view-request authentication round between two cores in one process:
// the host issues a challenge, the viewer signs it, the host verifies it
// and the request becomes pending (then is rejected, so the next round can
// start). Measured through the dispatcher, as the interfaces call it, and
// on the modules alone to show what the command layer adds.
#include <benchmark/benchmark.h>

#include "device_identity/trusted_devices.h"
#include "host_requests/host_request_manager.h"
#include "host_requests/view_screen_statement.h"
#include "host_requests/view_screen_test_vector.h"
#include "lib/testing/test_app.h"

namespace corvane {
namespace {

using namespace test_vector;

PublicKey key_of(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

void trust(FakeCredentialStore& credentials, std::string name, std::string_view public_hex) {
  credentials.plant(kTrustedDevicesAccount,
                    trusted_devices_json({{std::move(name), std::string(public_hex),
                                           fingerprint_of(key_of(public_hex))}}));
}

Json call(testing::TestApp& t, const char* name, const Json& args) {
  CommandOutcome outcome;
  t.app.dispatcher().call(name, args.dump(), [&](CommandOutcome o) { outcome = std::move(o); });
  if (!outcome.ok) throw std::runtime_error(name + (": " + outcome.json));
  return Json::parse(outcome.json);
}

void BM_RoundThroughCommands(benchmark::State& state) {
  testing::TestApp viewer;
  testing::TestApp host;
  viewer.fakes.credentials.plant(kIdentityAccount, kViewerSeed);
  host.fakes.credentials.plant(kIdentityAccount, kHostSeed);
  trust(viewer.fakes.credentials, "Host PC", kHostPublic);
  trust(host.fakes.credentials, "Viewer PC", kViewerPublic);
  const std::string viewer_fingerprint = fingerprint_of(key_of(kViewerPublic));

  for (auto _ : state) {
    Json offer = call(host, "begin_screen_request_authentication",
                      {{"fingerprint", viewer_fingerprint}, {"requestId", kRequestId}});
    Json signature = call(viewer, "sign_view_screen_challenge",
                          {{"challenge", offer["signedMessage"]},
                           {"requestId", offer["requestId"]},
                           {"hostFingerprint", offer["hostFingerprint"]}});
    Json request = call(host, "authenticate_screen_request",
                        {{"fingerprint", offer["fingerprint"]},
                         {"requestId", offer["requestId"]},
                         {"signature", signature}});
    benchmark::DoNotOptimize(request);
    call(host, "respond_to_screen_request", {{"requestId", kRequestId}, {"approve", false}});
  }
}
BENCHMARK(BM_RoundThroughCommands)->Unit(benchmark::kMicrosecond);

void BM_RoundOnModules(benchmark::State& state) {
  FakeCredentialStore host_credentials, viewer_credentials;
  FakeRandom host_random, viewer_random;
  FakeDeviceName names;
  FakeClock clock;
  host_credentials.plant(kIdentityAccount, kHostSeed);
  viewer_credentials.plant(kIdentityAccount, kViewerSeed);
  trust(viewer_credentials, "Host PC", kHostPublic);
  trust(host_credentials, "Viewer PC", kViewerPublic);
  DeviceIdentityStore host_identity(host_credentials, host_random, names);
  DeviceIdentityStore viewer_identity(viewer_credentials, viewer_random, names);
  TrustedDeviceRegistry host_registry(host_credentials), viewer_registry(viewer_credentials);
  HostRequestManager manager(clock, host_random);
  const std::string viewer_fingerprint = fingerprint_of(key_of(kViewerPublic));

  for (auto _ : state) {
    auto viewer = host_registry.find(viewer_fingerprint).value();
    auto offer = manager.begin_authentication(host_identity, viewer, kRequestId).value();
    auto signature =
        sign_view_screen_challenge(viewer_identity, viewer_registry, offer.signed_message,
                                   offer.request_id, offer.host_fingerprint)
            .value();
    auto request = manager.authenticate(offer.fingerprint, offer.request_id, signature);
    benchmark::DoNotOptimize(request);
    (void)manager.respond(kRequestId, false);
  }
}
BENCHMARK(BM_RoundOnModules)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
