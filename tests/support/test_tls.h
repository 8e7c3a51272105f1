// Certificates and TLS server contexts for tests, made with OpenSSL's C API:
// a CA, server certificates it issues (or self-signed ones), written to
// temporary PEM files when a path is needed.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;    // SSL_CTX
struct evp_pkey_st;   // EVP_PKEY
struct x509_st;       // X509

namespace quorvel::testing {

struct PkeyFree {
  void operator()(evp_pkey_st* key) const;
};
struct X509Free {
  void operator()(x509_st* cert) const;
};
struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;
using X509Ptr = std::unique_ptr<x509_st, X509Free>;
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

struct CertAndKey {
  X509Ptr cert;
  PkeyPtr key;
};

struct CertOptions {
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses;  // e.g. "127.0.0.1"
  long valid_from_seconds = -3600;        // relative to now
  long valid_to_seconds = 86400;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Quorvel Test CA");
  ~TestCa();
  // A server certificate issued by this CA.
  CertAndKey issue(const std::string& common_name, const CertOptions& options = {}) const;
  // The CA certificate as a PEM file (created once; removed with the CA).
  const std::string& caFile() const { return ca_file_; }
  x509_st* cert() const { return ca_.cert.get(); }

 private:
  CertAndKey ca_;
  std::string ca_file_;
};

// A certificate signed by its own key, trusted by nobody.
CertAndKey selfSigned(const std::string& common_name, const CertOptions& options = {});

struct ServerTlsOptions {
  int min_version = 0;  // 0: library default; else e.g. TLS1_VERSION
  int max_version = 0;
};
// A server context holding the certificate and key.
SslCtxPtr makeServerContext(const CertAndKey& cert_and_key, const ServerTlsOptions& options = {});
// A server context for 127.0.0.1, with a certificate `ca` issues for that
// address: what the test servers on loopback present.
SslCtxPtr loopbackServerContext(const TestCa& ca);

}  // namespace quorvel::testing
