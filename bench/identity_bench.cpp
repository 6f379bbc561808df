// The identity's hot paths: signing (every signaling login and view
// request), loading and checking the registry (every relayed signal and
// request), and fingerprints.
#include <benchmark/benchmark.h>

#include <numeric>

#include "device_identity/device_identity_store.h"
#include "device_identity/trusted_devices.h"
#include "platform/fakes.h"
#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

// Six entries with 15-character names: the most the 2560-byte limit holds.
TrustedDevices six_devices() {
  TrustedDevices devices;
  for (int n = 0; n < 6; ++n) {
    std::array<unsigned char, 32> seed;
    std::iota(seed.begin(), seed.end(), static_cast<unsigned char>(n * 7));
    const KeyPair pair(seed);
    devices.push_back({"Workstation-" + std::to_string(100 + n), hex_encode(pair.public_key()),
                       fingerprint_of(pair.public_key())});
  }
  return devices;
}

// Signing a 159-byte statement (the size of a view-screen statement) with
// the loaded device key, lock included.
void BM_Sign(benchmark::State& state) {
  FakeCredentialStore credentials;
  FakeRandom random;
  FakeDeviceName names;
  DeviceIdentityStore identity(credentials, random, names);
  const std::vector<unsigned char> message(159, 0x5a);
  if (!identity.sign(message)) state.SkipWithError("no identity");
  for (auto _ : state) {
    auto signature = identity.sign(message);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_Sign);

// Loading and checking all six entries.
void BM_RegistryLoadAndVerifySix(benchmark::State& state) {
  FakeCredentialStore credentials;
  const TrustedDevices devices = six_devices();
  credentials.plant(kTrustedDevicesAccount, trusted_devices_json(devices));
  TrustedDeviceRegistry registry(credentials);
  if (registry.load() != devices) state.SkipWithError("registry does not load");
  for (auto _ : state) {
    auto loaded = registry.load();
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_RegistryLoadAndVerifySix);

// Finding the last of six entries: the relay's target check.
void BM_RegistryFindLastOfSix(benchmark::State& state) {
  FakeCredentialStore credentials;
  const TrustedDevices devices = six_devices();
  credentials.plant(kTrustedDevicesAccount, trusted_devices_json(devices));
  TrustedDeviceRegistry registry(credentials);
  const std::string wanted = devices.back().fingerprint;
  for (auto _ : state) {
    auto found = registry.find(wanted);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RegistryFindLastOfSix);

// The same on the desktop's Secret Service, as every relayed signal does it
// (run under tests/with-keyring: it writes the registry of a private
// keyring). Measures the D-Bus round trips beside the checks above.
void BM_RegistryFindLastOfSixOnSecretService(benchmark::State& state) {
  auto credentials = CreateSecretServiceStore();
  const TrustedDevices devices = six_devices();
  if (!credentials->write(kTrustedDevicesAccount, trusted_devices_json(devices))) {
    state.SkipWithError("no Secret Service (run under tests/with-keyring)");
    return;
  }
  TrustedDeviceRegistry registry(*credentials);
  const std::string wanted = devices.back().fingerprint;
  for (auto _ : state) {
    auto found = registry.find(wanted);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RegistryFindLastOfSixOnSecretService)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
  PublicKey key;
  std::iota(key.begin(), key.end(), static_cast<unsigned char>(1));
  for (auto _ : state) {
    auto fingerprint = fingerprint_of(key);
    benchmark::DoNotOptimize(fingerprint);
  }
}
BENCHMARK(BM_Fingerprint);

}  // namespace
}  // namespace corvane
