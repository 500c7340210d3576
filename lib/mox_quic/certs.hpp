#pragma once
// TLS identities of QUIC listeners: generated or given, staged as files for the TLS library.

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Mox_quic {

// Whether a setting of the certificate and trust options is unset or only white space.
bool blank(const std::optional<std::string>& s);

inline constexpr std::string_view default_common_name = "mox-node";
inline constexpr std::string_view msg_cert_key_pair = "both --cert and --key must be provided together";

struct Self_signed {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed Ed25519 certificate (common name "mox-node" when empty).
std::expected<Self_signed, std::string> generate_self_signed_cert(std::string_view common_name = default_common_name);
// The 64 lower-case hex digits of the BLAKE3 digest of the PEM text.
std::string cert_fingerprint_hex(std::string_view cert_pem);

struct StagedCerts {
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::function<void()> cleanup;  // removes what was staged; nothing for files the caller gave
};

std::expected<StagedCerts, std::string> ensure_server_certs(const std::optional<std::string>& cert_file,
                                                            const std::optional<std::string>& key_file,
                                                            std::string_view common_name = default_common_name);

// Makes SIGTERM, SIGINT and SIGHUP, where they would end the process unhandled, first remove
// every directory staged by ensure_server_certs that is still in use, then end it as before.
void remove_staged_on_signals();

// Process-wide, from 1: every staged directory and pinned-certificate file takes the next value,
// so that names stay unique within the process.
int next_cert_seq();
// "<temporary directory>/<prefix>-<pid>-<seq>-<16 random bits><suffix>".
std::string staged_name(std::string_view prefix, std::string_view suffix);
// Create or truncate, write, then set the mode (a failure of the last step is ignored).
std::expected<void, std::string> write_file_mode(const std::string& path, std::string_view data, unsigned mode);

}  // namespace Mox_quic
