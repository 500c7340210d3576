#include "mox_quic/mox_tls_cert.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace fs = std::filesystem;

namespace {

struct X509_deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct Pkey_deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509_ptr = std::unique_ptr<X509, X509_deleter>;
using Pkey = std::unique_ptr<EVP_PKEY, Pkey_deleter>;

X509_ptr parse_cert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509_ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return x;
}

Pkey parse_key(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  Pkey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = pclose(p);
  return out;
}

std::string serial_hex(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* h = BN_bn2hex(bn);
  std::string s(h);
  OPENSSL_free(h);
  BN_free(bn);
  return s;
}

}  // namespace

TEST(TlsCert, TheOpensslToolReadsAndVerifiesIt) {
  auto id = mox_generate_ed25519_cert("");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->cert_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(id->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  char dir_tmpl[] = "/tmp/mox-cert-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const fs::path cert = fs::path(dir_tmpl) / "cert.pem";
  std::ofstream(cert) << id->cert_pem;
  int status = -1;
  const std::string text = run("openssl x509 -in " + cert.string() + " -noout -text 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ED25519", "Public Key Algorithm: ED25519",
                           "Issuer: CN=mox-node", "Subject: CN=mox-node", "X509v3 Basic Constraints: critical",
                           "CA:TRUE, pathlen:0", "X509v3 Key Usage: critical", "Digital Signature, Certificate Sign",
                           "TLS Web Server Authentication", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
                           "Not Before:", "Not After :"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  const std::string verified =
      run("openssl verify -check_ss_sig -CAfile " + cert.string() + " " + cert.string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << verified;
  EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
  fs::remove_all(dir_tmpl);
}

TEST(TlsCert, KeyValiditySerialAndName) {
  auto a = mox_generate_ed25519_cert("node-7.example");
  auto b = mox_generate_ed25519_cert("node-7.example");
  ASSERT_TRUE(a && b);
  X509_ptr xa = parse_cert(a->cert_pem), xb = parse_cert(b->cert_pem);
  ASSERT_TRUE(xa && xb);
  Pkey key = parse_key(a->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_check_private_key(xa.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(xa.get(), X509_get0_pubkey(xa.get())), 1);
  EXPECT_NE(X509_check_private_key(xb.get(), key.get()), 1) << "each call makes a fresh key";

  char cn[128];
  X509_NAME_get_text_by_NID(X509_get_subject_name(xa.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "node-7.example");

  // Serials: positive, 8 bytes (16 hex digits, first byte 0x01..0x7f), different.
  const std::string sa = serial_hex(xa.get()), sb = serial_hex(xb.get());
  EXPECT_EQ(sa.size(), 16u) << sa;
  EXPECT_EQ(sb.size(), 16u) << sb;
  EXPECT_LT(std::stoul(sa.substr(0, 2), nullptr, 16), 0x80u);
  EXPECT_EQ(std::stoul(sa.substr(0, 2), nullptr, 16) & 1, 1u);
  EXPECT_NE(sa, sb);

  // Valid from 300 s ago to 365 days ahead (a second of slack for the clock ticking).
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(xa.get()), X509_get0_notAfter(xa.get())), 1);
  EXPECT_EQ(int64_t(days) * 86400 + secs, 31536000 + 300);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(xa.get())), 1);
  EXPECT_NEAR(double(days) * 86400 + secs, -300.0, 2.0);
}

TEST(TlsCert, ANameOpensslRefusesIsAnError) {
  auto r = mox_generate_ed25519_cert(std::string(100, 'n'));  // a common name is at most 64 characters
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("self-signed X509 Ed25519 cert generation failed: ")) << r.error();
  EXPECT_LE(r.error().size(), 255u);
}
