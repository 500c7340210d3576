#pragma once
// Routines several commands of both programs share.

#include "mox_platform/cli.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace Mox_node_cli {

inline constexpr std::string_view program_version = "0.1.0";

// Writes "%s %s (protocol v1.1)\n" with the program name and the version, and flushes.
void print_version(std::string_view program);

// s on standard output as it stands.
void out(std::string_view s);
// The text of an optional setting, without a copy.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s);

// "~" and "~/…" through HOME, then made absolute against the current directory.
std::string resolve_root_dir(std::string_view path);

// Writes "Error: %s %lld is out of range (%lld..%lld)\n" to standard error.
void report_out_of_range(std::string_view what, long long value, long long lo, long long hi);

// An integer argument or option that what it goes to (the wire, a count) keeps in T: a value
// that does not fit is refused with report_out_of_range, never cut down to another one, and the
// result is none (the command then ends with status 2). An absent value gives the fallback.
template <typename T>
std::optional<T> ranged_integer(const Cli::Args& args, std::string_view key, std::string_view what, T fallback = T{}) {
  const long long v = args.integer(key).value_or(static_cast<long long>(fallback));
  if (std::in_range<T>(v)) return static_cast<T>(v);
  report_out_of_range(what, v, static_cast<long long>(std::numeric_limits<T>::min()),
                      static_cast<long long>(std::numeric_limits<T>::max()));
  return std::nullopt;
}

// Reads a stream to its end.
std::string read_all_channel(std::FILE* in);

// Reads a whole file as raw bytes; on failure writes "Error reading %s: %s\n" and ends the
// program with status 1.
std::string read_file_exn(const std::string& path);

// Ends the program with the status when it is not 0.
void exit_if_nonzero(int status);

// Writes the prompt to standard error and reads one line: empty, "y" or "yes" (trimmed, any
// case) answer yes; end of input and anything else answer no.
bool prompt_yes_default_yes(std::string_view prompt, std::FILE* in = stdin);

// How a node link was made.
namespace Connection_status {
struct Tcp {};
struct Quic {};
struct Ssh_existing { std::string detail; };
struct Ssh_cached {};
struct Ssh_provisioned { std::string remote_path; int64_t bytes = 0; };
}  // namespace Connection_status
using Connection_status_t =
    std::variant<Connection_status::Tcp, Connection_status::Quic, Connection_status::Ssh_existing,
                 Connection_status::Ssh_cached, Connection_status::Ssh_provisioned>;

// The report line for a link, or "" (the caller decides whether to print it).
std::string provision_status_line(const Connection_status_t& status, std::string_view label);
// Writes the report line to standard error when enabled.
void log_provision_status(bool enabled, const Connection_status_t& status, std::string_view label);

using mox_workspace::quoted_literal;

}  // namespace Mox_node_cli
