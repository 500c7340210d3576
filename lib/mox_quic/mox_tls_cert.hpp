#pragma once
// The throw-away TLS identity of a node: an Ed25519 key and a self-signed certificate.

#include <expected>
#include <string>
#include <string_view>

struct Tls_identity {
  std::string cert_pem;
  std::string key_pem;  // unencrypted PKCS #8: a secret, never logged or written world-readable
};

// A CA certificate (path length 0) for the common name ("mox-node" when empty), valid from
// 5 minutes ago for 365 days, for localhost, 127.0.0.1 and ::1. The error is the failing
// step with the first OpenSSL error, cut to 255 characters.
std::expected<Tls_identity, std::string> mox_generate_ed25519_cert(std::string_view common_name);
