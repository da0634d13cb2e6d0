#pragma once
// A certificate authority made at test time (OpenSSL), so TLS tests never depend on files or on
// the system's roots. Keys are P-256; certificates are valid from an hour ago for one day.
//
//   test::TestCa ca;
//   auto leaf = ca.issue({"localhost"});
//   WebDouble web({.tls = leaf});                        // serves with the leaf
//   net::TlsSettings tls{.extra_root_pem = {ca.root_pem()}};   // the client trusts the CA
#include <string>
#include <vector>

namespace quillo::test {

// A certificate (PEM) with its private key (PEM, unencrypted).
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  // A new CA key and self-signed root named `common_name`. Throws std::runtime_error on an
  // OpenSSL failure.
  explicit TestCa(std::string common_name = "Quillo Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The root certificate, to add as a trusted root.
  const std::string& root_pem() const { return root_pem_; }

  // A server certificate for these DNS names and IP addresses (subject alternative names),
  // signed by this CA.
  TlsIdentity issue(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {}) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string root_pem_;
};

}  // namespace quillo::test
