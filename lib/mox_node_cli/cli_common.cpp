/*
 * Holds small helpers for command-line programs: path resolution, whole-stream reading, a yes/no
 * prompt, exit handling and connection reports. Diagnostics and prompts go to standard error,
 * which leaves standard output to the version line and to what out writes. Some helpers end the
 * process themselves, so a caller that must clean up has to do so beforehand.
 */
#include "mox_node_cli/cli_common.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Mox_node_cli {

void report_out_of_range(std::string_view what, long long value, long long lo, long long hi) {
  // A string_view need not end in NUL, so its length is passed as the precision.
  std::fprintf(stderr, "Error: %.*s %lld is out of range (%lld..%lld)\n", static_cast<int>(what.size()), what.data(),
               value, lo, hi);
  std::fflush(stderr);
}

namespace {

using mox_workspace::trim;

std::string join(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  // Adds a slash where one is missing: "/" and "a" give "/a", not "//a".
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  // If the current directory cannot be read, paths are built on "." and so stay relative.
  return ec ? std::string(".") : p.string();
}

}  // namespace

void print_version(std::string_view program) {
  std::printf("%.*s %.*s (protocol v1.1)\n", int(program.size()), program.data(), int(program_version.size()),
              program_version.data());
  std::fflush(stdout);
}

// With HOME=/home/u, "~/a" becomes "/home/u/a"; in /w, "a/b" becomes "/w/a/b" and "" becomes "/w".
// "~name" is treated as an ordinary relative name, and ".." parts are kept as they are.
std::string resolve_root_dir(std::string_view path) {
  const char* home = std::getenv("HOME");
  std::string p(path);
  if (p == "~") {
    p = home ? home : ".";
  } else if (p.starts_with("~/") && home && *home) {
    p = join(home, p.substr(2));
  }
  if (!p.empty() && p.front() == '/') return p;
  std::string cwd = current_dir();
  if (p.empty() || p == ".") return cwd;
  return join(cwd, p);
}

// fread returns 0 at the end and on an error alike, so a caller that must tell them apart checks
// ferror afterwards, as read_file_exn does.
std::string read_all_channel(std::FILE* in) {
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, in)) out.append(buf, n);
  return out;
}

std::string read_file_exn(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "Error reading %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::string data = read_all_channel(f);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "Error reading %s: %s\n", path.c_str(), std::strerror(err));
    std::exit(1);
  }
  return data;
}

void exit_if_nonzero(int status) {
  // Returns just for 0, so a caller can go on to its next step without testing the status.
  if (status != 0) std::exit(status);
}

bool prompt_yes_default_yes(std::string_view prompt, std::FILE* in) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::string line;
  int c;
  // Separates a bare Enter, which means yes, from end of input with nothing typed, which means no.
  // A last line without a newline still counts as an answer.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += char(c);
  }
  if (!any) return false;
  std::string answer(trim(line));
  for (char& ch : answer) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return answer.empty() || answer == "y" || answer == "yes";
}

std::string provision_status_line(const Connection_status_t& status, std::string_view label) {
  using namespace Connection_status;
  const std::string l(label);
  // The final branch takes whatever is not named above it, now Ssh_provisioned. A new alternative
  // needs its own branch, or it lands there. For 1572864 bytes that branch prints 1.50 MB.
  return std::visit(
      [&](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        char buf[1024];
        if constexpr (std::is_same_v<T, Tcp>) {
          std::snprintf(buf, sizeof buf, "Connected to mox-node %s\n", l.c_str());
        } else if constexpr (std::is_same_v<T, Quic>) {
          std::snprintf(buf, sizeof buf, "Connected via QUIC to mox-node %s\n", l.c_str());
        } else if constexpr (std::is_same_v<T, Ssh_existing>) {
          std::snprintf(buf, sizeof buf, "Connected via SSH (%s) → %s\n", s.detail.c_str(), l.c_str());
        } else if constexpr (std::is_same_v<T, Ssh_cached>) {
          std::snprintf(buf, sizeof buf, "Connected via SSH (cached mox-node) → %s\n", l.c_str());
        } else {
          // Two decimals of a megabyte do not depend on the locale's decimal point here:
          // the C locale is the only one the programs run in.
          std::snprintf(buf, sizeof buf, "Provisioned mox-node (%.2f MB → %s) & connected to %s\n",
                        double(s.bytes) / 1048576.0, s.remote_path.c_str(), l.c_str());
        }
        return buf;
      },
      status);
}

void log_provision_status(bool enabled, const Connection_status_t& status, std::string_view label) {
  if (!enabled) return;
  std::string line = provision_status_line(status, label);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Writes by length, so NUL bytes pass through, and does not flush.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  // The view points into s, so s must outlive it and stay unchanged while the view is in use.
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace Mox_node_cli
