// The test CA: keys, a self-signed root and server certificates, all with OpenSSL's API.
#include "support/test_ca.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillo::test {
namespace {

// Deleter for the OpenSSL handles held in Owned. unique_ptr calls it only for a non-null pointer,
// so a handle whose creation failed can be stored first and tested afterwards.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL reports failure through return values; this turns one into an exception, and the Owned
// handles of the caller are released as it unwinds.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" needs the
// public key already set on `cert`, and "keyid" reads the subject key identifier already on
// `issuer`. X509_add_ext stores a copy, so `ext` is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "bad extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "cannot add extension");
}

// Fills in what the root and the server certificates share. The caller still has to set the issuer
// name, add the extensions and sign, with signing last because the signature covers all the rest.
// The certificate takes its own reference to `key`, so the caller keeps its handle.
Owned<X509> new_certificate(const std::string& common_name, EVP_PKEY* key) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  Owned<BIGNUM> serial(BN_new());
  BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  // Both offsets are seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string to_pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write certificate");
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is freed on
  // return.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "cannot write key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Impl {
  Owned<EVP_PKEY> key;
  Owned<X509> root;
};

TestCa::TestCa(std::string common_name) : impl_(new Impl) {
  impl_->key = new_key();
  impl_->root = new_certificate(common_name, impl_->key.get());
  X509* root = impl_->root.get();
  // Self-signed: the issuer is the certificate's own subject.
  X509_set_issuer_name(root, X509_get_subject_name(root));
  add_extension(root, root, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be on the root before issue() runs, since the "keyid" of a server certificate is taken
  // from it.
  add_extension(root, root, NID_subject_key_identifier, "hash");
  check(X509_sign(root, impl_->key.get(), EVP_sha256()) > 0, "cannot sign the root");
  root_pem_ = to_pem(root);
}

TestCa::~TestCa() { delete impl_; }

// Makes a fresh key for each certificate and signs with the CA's key, so the CA itself is left
// unchanged.
TlsIdentity TestCa::issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
  Owned<EVP_PKEY> key = new_key();
  std::string first = !dns_names.empty()      ? dns_names.front()
                      : !ip_addresses.empty() ? ip_addresses.front()
                                              : "server";
  Owned<X509> cert = new_certificate(first, key.get());
  X509* root = impl_->root.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(root));
  add_extension(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), root, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), root, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), root, NID_authority_key_identifier, "keyid");
  std::string names;
  for (const auto& n : dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!names.empty()) add_extension(cert.get(), root, NID_subject_alt_name, names);
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "cannot sign the certificate");
  return TlsIdentity{to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace quillo::test
