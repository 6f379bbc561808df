#include "signaling_client/testing/test_support.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <numeric>

namespace corvane::testing {

TestCa& process_test_ca() {
  static TestCa* ca = [] {
    auto* created = new TestCa;
    created->trust_in_this_process();
    return created;
  }();
  return *ca;
}

const IssuedCertificate& loopback_certificate() {
  static const IssuedCertificate certificate =
      process_test_ca().issue({"localhost"}, {"127.0.0.1", "::1"});
  return certificate;
}

namespace {

std::array<unsigned char, 32> test_peer_seed(int n) {
  std::array<unsigned char, 32> seed;
  std::iota(seed.begin(), seed.end(), static_cast<unsigned char>(40 + n));
  return seed;
}

}  // namespace

KeyPair test_peer_keys(int n) { return KeyPair(test_peer_seed(n)); }

std::string test_peer_seed_hex(int n) { return hex_encode(test_peer_seed(n)); }

TrustedDeviceInfo test_peer(int n) {
  const KeyPair pair = test_peer_keys(n);
  return {"Peer " + std::to_string(n), hex_encode(pair.public_key()),
          fingerprint_of(pair.public_key())};
}

bool independently_verified_description(std::string_view sender_public_hex,
                                        std::string_view receiver_public_hex, std::string_view type,
                                        std::string_view request_id, std::string_view sdp,
                                        std::string_view signature_hex) {
  auto sender = hex_decode(sender_public_hex);
  auto receiver = hex_decode(receiver_public_hex);
  auto id = hex_decode(request_id);
  auto signature = hex_decode(signature_hex);
  if (!sender || !receiver || !id || !signature || sender->size() != 32 || receiver->size() != 32 ||
      id->size() != 16 || signature->size() != 64) {
    return false;
  }
  std::vector<unsigned char> statement;
  const std::string_view prefix = "Corvane session description v1";
  statement.insert(statement.end(), prefix.begin(), prefix.end());
  statement.push_back(0x00);
  auto append_sha256 = [&](const void* data, std::size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), size, digest);
    statement.insert(statement.end(), digest, digest + sizeof digest);
  };
  append_sha256(sender->data(), sender->size());
  append_sha256(receiver->data(), receiver->size());
  statement.push_back(type == "offer" ? 0x01 : type == "answer" ? 0x02 : 0xff);
  statement.insert(statement.end(), id->begin(), id->end());
  append_sha256(sdp.data(), sdp.size());
  if (statement.size() != 144) return false;

  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, sender->data(), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool verified = context != nullptr &&
                        EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(context, signature->data(), signature->size(),
                                         statement.data(), statement.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return verified;
}

void trust(FakeCredentialStore& credentials, const std::vector<TrustedDeviceInfo>& devices) {
  credentials.plant(kTrustedDevicesAccount, trusted_devices_json(devices));
}

}  // namespace corvane::testing
