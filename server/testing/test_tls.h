// Test helpers: a throw-away certificate for "localhost" and 127.0.0.1, and
// a device identity that can log in.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvane::signal::testing {

struct TestCertificate {
  std::string directory;
  std::string cert_file;  // the chain up to the test authority, also the clients' trust anchor
  std::string key_file;
};

// Issued once per process by a test authority, in a temporary directory.
const TestCertificate& test_certificate();

// A fresh temporary directory.
std::string make_temp_dir();

struct TestDevice {
  TestDevice(std::string name = "Test device");
  std::string display_name;
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
  std::string public_key_hex() const;
  std::string fingerprint() const;
  // The 128-hex-digit signature of the login statement for `nonce_hex`.
  std::string sign_login(std::string_view nonce_hex) const;
  std::string authenticate_message(std::string_view nonce_hex) const;
};

}  // namespace corvane::signal::testing
