// Helpers shared by the tests of the signaling client and of its commands:
// the process's test CA and loopback certificate, and trusted peers in a
// fake store (the event recorder is testing/event_recorder.h).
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
#include "testing/event_recorder.h"
#include "device_identity/trusted_devices.h"
#include "platform/fakes.h"
#include "testing/test_ca.h"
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
                                        std::string_view receiver_public_hex, std::string_view type,
                                        std::string_view request_id, std::string_view sdp,
                                        std::string_view signature_hex);
// Makes `devices` the trusted-device registry stored in `credentials`.
void trust(FakeCredentialStore& credentials, const std::vector<TrustedDeviceInfo>& devices);

}  // namespace corvane::testing
