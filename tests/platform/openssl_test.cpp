/*
 * Builds a self-signed Ed25519 certificate in memory and checks that its signature verifies with
 * its own key and not with another. The fields are set before signing, because the signature
 * covers them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace {
template <auto F> struct Deleter { template <class T> void operator()(T* p) const { F(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
}

TEST(OpenSsl, SelfSignedEd25519CertificateVerifies) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(key);
  Cert cert(X509_new());
  ASSERT_TRUE(cert);
  ASSERT_EQ(X509_set_version(cert.get(), X509_VERSION_3), 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The certificate is valid for 3600 seconds from now, though X509_verify checks the signature
  // alone.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mox-test"), -1, -1, 0);
  // An issuer equal to the subject is what makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 signs the whole message: no separate digest.
  ASSERT_GT(X509_sign(cert.get(), key.get(), nullptr), 0);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(cert.get())), EVP_PKEY_ED25519);

  Pkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // Exactly 0 means a signature mismatch; a negative result would be an error.
  EXPECT_EQ(X509_verify(cert.get(), other.get()), 0);
}
