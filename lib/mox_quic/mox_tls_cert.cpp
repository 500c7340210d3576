/*
 * Makes a fresh Ed25519 key and a certificate signed with that same key, and returns both as PEM
 * text. One flag runs through the steps: naming, extending, signing and writing each proceed only
 * if what came before succeeded, so a single check at the end covers them. The OpenSSL objects sit
 * in owning pointers and are freed on every path.
 */
#include "mox_quic/mox_tls_cert.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

constexpr const char* default_common_name = "mox-node";
// Backdates the start by five minutes, so that a peer whose clock runs slightly behind still
// accepts the certificate.
constexpr long not_before_slack_s = 300;
constexpr long lifetime_s = 31536000;
constexpr size_t max_error_len = 255;

constexpr const char* err_keygen = "EVP_PKEY_Q_keygen(ED25519) failed";
constexpr const char* err_alloc = "X509_new failed";
constexpr const char* err_build = "self-signed X509 Ed25519 cert generation failed";

struct Extension {
  int nid;
  const char* value;
};
// CA:TRUE with keyCertSign lets the certificate serve as its own trust anchor; pathlen:0 allows no
// intermediate CA below it.
constexpr Extension extensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,digitalSignature,keyCertSign"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
};

template <auto fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    fn(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509_ptr = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using Name = std::unique_ptr<X509_NAME, Free<X509_NAME_free>>;

// Appends the oldest queued OpenSSL error, then empties the queue so that later calls do not
// inherit the rest.
std::unexpected<std::string> fail(const char* step) {
  std::string msg = step;
  if (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  if (msg.size() > max_error_len) msg.resize(max_error_len);
  return std::unexpected(std::move(msg));
}

std::string bio_text(BIO* b) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

// A first byte of 0x80 becomes 0x01, and 0xFF becomes 0x7F. The number is written into the serial
// the certificate already owns.
bool set_random_serial(X509* x) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Positive, and the first byte never 0, so the serial stays 8 bytes long.
  bytes[0] = (bytes[0] & 0x7f) | 0x01;
  Bn bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

}  // namespace

std::expected<Tls_identity, std::string> mox_generate_ed25519_cert(std::string_view common_name) {
  const std::string cn = common_name.empty() ? std::string(default_common_name) : std::string(common_name);
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported by fail.
  ERR_clear_error();
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(err_keygen);
  X509_ptr x(X509_new());
  if (!x) return fail(err_alloc);

  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 && set_random_serial(x.get()) &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -not_before_slack_s) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), lifetime_s) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1;
  if (ok) {
    // Subject and issuer are the same name, as self-signing needs; both setters copy it. OpenSSL
    // limits a CN to 64 characters, so a longer one fails here.
    Name name(X509_NAME_new());
    ok = name &&
         X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), int(cn.size()), -1, 0) == 1 &&
         X509_set_subject_name(x.get(), name.get()) == 1 && X509_set_issuer_name(x.get(), name.get()) == 1;
  }
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    for (const Extension& e : extensions) {
      // X509_add_ext stores a copy, so ext still frees its own.
      Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value));
      if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) {
        ok = false;
        break;
      }
    }
  }
  // Ed25519 signs the whole message itself: no separate digest.
  if (ok) ok = X509_sign(x.get(), key.get(), nullptr) > 0;
  Tls_identity out;
  if (ok) {
    Bio cert_bio(BIO_new(BIO_s_mem()));
    ok = cert_bio && PEM_write_bio_X509(cert_bio.get(), x.get()) == 1;
    if (ok) out.cert_pem = bio_text(cert_bio.get());
  }
  if (ok) {
    // Secure heap where the process has one; plain memory otherwise.
    Bio key_bio(BIO_new(BIO_s_secmem()));
    ok = key_bio && PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) out.key_pem = bio_text(key_bio.get());
  }
  if (!ok || out.cert_pem.empty() || out.key_pem.empty()) return fail(err_build);
  return out;
}
