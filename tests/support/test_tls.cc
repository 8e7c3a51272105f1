/*
 * Makes keys and certificates in memory and loads them into server contexts. The CA, the
 * certificates it issues and the self-signed ones all come from makeCert, which varies by issuer
 * and CA flag. A test creates a TestCa, points its client at the CA's PEM file and passes an
 * issued certificate to makeServerContext. Errors raised through fail carry OpenSSL's own error
 * text.
 */
#include "tests/support/test_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {};
  // Takes the oldest entry off this thread's OpenSSL error queue.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test_tls: " + what + ": " + buf);
}

PkeyPtr newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("EVP_EC_gen");
  return PkeyPtr(key);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies both certificates because "hash" is computed from the subject's public
  // key and "keyid" is read from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Serials must differ between certificates of one issuer; the atomic counter keeps them distinct
// across threads.
std::atomic<long> next_serial{1000};

// A certificate for `key` with `common_name`, signed by `issuer_key`; issued
// by `issuer` (nullptr: by itself).
X509Ptr makeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                 const CertOptions& options) {
  X509Ptr cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial++);
  // Both offsets count from now, so a negative valid_to_seconds makes a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), options.valid_from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(x), options.valid_to_seconds);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // The name is copied, so the common name has to be in place before a self-issued certificate
  // uses it as issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : x;
  // Needs the public key set above, since the identifier is its hash.
  addExtension(x, ext_issuer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    addExtension(x, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, ext_issuer, NID_basic_constraints, "CA:FALSE");
    addExtension(x, ext_issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(x, ext_issuer, NID_ext_key_usage, "serverAuth");
    std::string san;
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
    // a chain of temporaries that starts with a literal.
    auto add = [&san](const char* kind, const std::string& value) {
      if (!san.empty()) san += ',';
      san += kind;
      san += value;
    };
    for (const std::string& dns : options.dns_names) add("DNS:", dns);
    for (const std::string& ip : options.ip_addresses) add("IP:", ip);
    if (!san.empty()) addExtension(x, ext_issuer, NID_subject_alt_name, san);
  }
  // Copies the issuer's subject key identifier, which the CA received when it was made; "always"
  // turns a missing one into an error.
  if (issuer) addExtension(x, ext_issuer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

}  // namespace

void PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
void X509Free::operator()(x509_st* cert) const { X509_free(cert); }
void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

TestCa::TestCa(const std::string& common_name) {
  ca_.key = newKey();
  CertOptions options;
  // Valid from a day ago to ten days ahead, which encloses the default span of issued
  // certificates, an hour ago to one day ahead.
  options.valid_from_seconds = -86400;
  options.valid_to_seconds = 10 * 86400;
  ca_.cert = makeCert(ca_.key.get(), common_name, nullptr, ca_.key.get(), true, options);
  char path[] = "/tmp/quorvel-test-ca-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("test_tls: mkstemp failed");
  FILE* f = ::fdopen(fd, "w");
  PEM_write_X509(f, ca_.cert.get());
  std::fclose(f);
  ca_file_ = path;
}

TestCa::~TestCa() { std::remove(ca_file_.c_str()); }

CertAndKey TestCa::issue(const std::string& common_name, const CertOptions& options) const {
  CertAndKey out;
  out.key = newKey();
  out.cert = makeCert(out.key.get(), common_name, ca_.cert.get(), ca_.key.get(), false, options);
  return out;
}

CertAndKey selfSigned(const std::string& common_name, const CertOptions& options) {
  CertAndKey out;
  out.key = newKey();
  out.cert = makeCert(out.key.get(), common_name, nullptr, out.key.get(), false, options);
  return out;
}

SslCtxPtr makeServerContext(const CertAndKey& cert_and_key, const ServerTlsOptions& options) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) fail("SSL_CTX_new");
  if (SSL_CTX_use_certificate(ctx.get(), cert_and_key.cert.get()) != 1) fail("use_certificate");
  // The certificate is loaded first, so OpenSSL can reject a key that does not match it.
  if (SSL_CTX_use_PrivateKey(ctx.get(), cert_and_key.key.get()) != 1) fail("use_PrivateKey");
  // Zero means no upper limit and must not count as an old version. TLS1_1_VERSION enters this
  // branch, TLS1_2_VERSION does not.
  if (options.max_version != 0 && options.max_version < TLS1_2_VERSION) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  if (options.min_version) SSL_CTX_set_min_proto_version(ctx.get(), options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
  return ctx;
}

SslCtxPtr loopbackServerContext(const TestCa& ca) {
  CertOptions options;
  options.ip_addresses = {"127.0.0.1"};
  // The temporary pair may go after this call, as the context holds its own references to
  // certificate and key.
  return makeServerContext(ca.issue("127.0.0.1", options));
}

}  // namespace quorvel::testing
