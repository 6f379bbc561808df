#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  require(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "bad extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// `issuer` null: self-signed.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  static long serial = 1;
  X509* certificate = X509_new();
  require(certificate != nullptr, "out of memory");
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return certificate;
}

std::string pem_of(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

TestCa::TestCa() : keys_(new Keys) {
  keys_->key = new_key();
  X509* ca = new_certificate(keys_->key, "Corvane Test CA", nullptr, keys_->key);
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  require(X509_sign(ca, keys_->key, EVP_sha256()) > 0, "signing the CA failed");
  keys_->certificate = ca;
  certificate_pem_ = pem_of(ca);
}

TestCa::~TestCa() {
  if (!trust_file_.empty()) {
    std::remove(trust_file_.c_str());
    const std::string dir = trust_file_.substr(0, trust_file_.rfind('/'));
    ::rmdir((dir + "/certs").c_str());
    ::rmdir(dir.c_str());
  }
  X509_free(keys_->certificate);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

IssuedCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = new_key();
  const std::string common_name = dns_names.empty() ? "server" : dns_names.front();
  X509* certificate = new_certificate(key, common_name.c_str(), keys_->certificate, keys_->key);
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(certificate, keys_->certificate, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate, keys_->certificate, NID_key_usage, "critical,digitalSignature");
  add_extension(certificate, keys_->certificate, NID_ext_key_usage, "serverAuth");
  add_extension(certificate, keys_->certificate, NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) add_extension(certificate, keys_->certificate, NID_subject_alt_name, names);
  require(X509_sign(certificate, keys_->key, EVP_sha256()) > 0, "signing failed");
  IssuedCertificate issued{pem_of(certificate), pem_of(key)};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return issued;
}

void TestCa::trust_in_this_process() {
  if (trust_file_.empty()) {
    char dir[] = "/tmp/corvane-test-ca-XXXXXX";
    require(::mkdtemp(dir) != nullptr, "no temporary directory");
    trust_file_ = std::string(dir) + "/ca.pem";
    std::ofstream(trust_file_) << certificate_pem_;
    // An empty directory in place of the system's, so only our CA counts.
    const std::string certs = std::string(dir) + "/certs";
    ::mkdir(certs.c_str(), 0700);
    ::setenv("SSL_CERT_DIR", certs.c_str(), 1);
  }
  ::setenv("SSL_CERT_FILE", trust_file_.c_str(), 1);
}

}  // namespace corvane::testing
