#include "server/testing/test_tls.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "device_identity/identity.h"
#include "server/wire/messages.h"
#include "testing/test_ca.h"

namespace corvane::signal::testing {

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string make_temp_dir() {
  std::string pattern = "/tmp/corvane-signal-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

const TestCertificate& test_certificate() {
  static const TestCertificate cert = [] {
    static corvane::testing::TestCa authority;
    const auto issued = authority.issue({"localhost"}, {"127.0.0.1"});
    TestCertificate c;
    c.directory = make_temp_dir();
    c.cert_file = c.directory + "/cert.pem";
    c.key_file = c.directory + "/key.pem";
    // The server's chain, whose last certificate is the authority that
    // clients trust when given the same file.
    write_file(c.cert_file, issued.certificate_pem + authority.certificate_pem());
    write_file(c.key_file, issued.private_key_pem);
    return c;
  }();
  return cert;
}

TestDevice::TestDevice(std::string name) : display_name(std::move(name)) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::string TestDevice::public_key_hex() const { return hex_encode(public_key); }

std::string TestDevice::fingerprint() const { return fingerprint_of(public_key); }

std::string TestDevice::sign_login(std::string_view nonce_hex) const {
  auto nonce = hex_decode(nonce_hex);
  if (!nonce || nonce->size() != 32) throw std::runtime_error("bad nonce");
  std::string statement = "Corvane signaling authentication v1";
  statement.push_back('\0');
  statement.append(reinterpret_cast<const char*>(nonce->data()), nonce->size());
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                       secret_key.data());
  return hex_encode(sig);
}

std::string TestDevice::authenticate_message(std::string_view nonce_hex) const {
  std::string out = "{\"type\":\"authenticate\",\"publicKey\":";
  append_json_string(out, public_key_hex());
  out += ",\"displayName\":";
  append_json_string(out, display_name);
  out += ",\"signature\":";
  append_json_string(out, sign_login(nonce_hex));
  return out + "}";
}

}  // namespace corvane::signal::testing
