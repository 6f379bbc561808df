// Helpers shared by the tests of the signaling client and of its commands:
// the process's test CA and loopback certificate, an event recorder that
// waits for events instead of sleeping, and trusted peers in a fake store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event_sink.h"
#include "device_identity/trusted_devices.h"
#include "platform/fakes.h"
#include "signaling_client/testing/test_ca.h"
#include "signaling_client/testing/test_signal_server.h"

namespace corvane::testing {

// Created, and trusted through SSL_CERT_FILE, on first use.
TestCa& process_test_ca();
// Issued by process_test_ca() for localhost, 127.0.0.1 and ::1.
const IssuedCertificate& loopback_certificate();

// A device other than this one, with a real key pair picked by `n`.
TrustedDeviceInfo test_peer(int n);
// That device's key pair, to sign as it, and its seed as the credential
// store keeps it (to make a core that is that device).
KeyPair test_peer_keys(int n);
std::string test_peer_seed_hex(int n);

// Whether `signature_hex` signs a relayed offer or answer as the signed
// session-description layout says, checked the way a reviewer would: the
// 144-byte statement rebuilt here from the published layout with OpenSSL's
// SHA-256, and the signature verified with OpenSSL's Ed25519, not with the
// code under test. Keys are 64 hex digits.
bool independently_verified_description(std::string_view sender_public_hex,
                                        std::string_view receiver_public_hex,
                                        std::string_view type, std::string_view request_id,
                                        std::string_view sdp, std::string_view signature_hex);
// Makes `devices` the trusted-device registry stored in `credentials`.
void trust(FakeCredentialStore& credentials, const std::vector<TrustedDeviceInfo>& devices);

class EventRecorder final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event,
                                        std::string_view payload_json) override;
  // For an EventHub listener: records like emit().
  void record(std::string_view event, std::string_view payload_json) { (void)emit(event, payload_json); }

  // Later emissions of `event` fail with `error` (they are still recorded).
  void refuse(std::string event, std::string error);

  // The payload of the `index`-th event called `event` (counting from 0),
  // waiting for it to be emitted.
  std::optional<std::string> wait_for(std::string_view event, std::size_t index = 0,
                                      std::chrono::milliseconds wait = kPatience);
  std::size_t count(std::string_view event) const;
  std::vector<std::pair<std::string, std::string>> all() const;

  // The thread that emits a payload containing `marker` is held inside
  // emit() until release(); wait_held() waits until that has happened.
  void hold_when(std::string marker);
  bool wait_held(std::chrono::milliseconds wait = kPatience);
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mutex_
  std::map<std::string, std::string, std::less<>> refusals_;  // guarded by mutex_
  std::optional<std::string> hold_marker_;                   // guarded by mutex_
  bool holding_ = false;                                     // guarded by mutex_
};

}  // namespace corvane::testing
