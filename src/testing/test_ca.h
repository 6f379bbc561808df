// A certificate authority made at test time, so TLS in tests is verified
// exactly as in the product: the client trusts the authority through
// SSL_CERT_FILE and checks the server's name against its certificate.
#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  // A fresh P-256 authority, valid from an hour ago for a day.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for the given DNS names and IP addresses.
  IssuedCertificate issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

  const std::string& certificate_pem() const { return certificate_pem_; }

  // Writes the authority's certificate to a temporary file and points
  // SSL_CERT_FILE at it, so that this process trusts it and nothing else.
  void trust_in_this_process();

 private:
  struct Keys;
  Keys* keys_;
  std::string certificate_pem_;
  std::string trust_file_;
};

}  // namespace corvane::testing
