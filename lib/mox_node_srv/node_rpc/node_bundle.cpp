/*
 * Finds node executables on this machine, tells from their leading bytes which platform each is
 * for, and names each by a hash of its content. Every candidate passes through bundle_of_file, and
 * discover_node_bundles collects the results in order of preference. primary_bundles_by_target
 * then keeps the first one per platform, so the order of the search steps decides which build
 * wins. The content itself is read later by read_bundle_bytes, which compares it with the hash
 * recorded at discovery.
 */
#include "mox_node_srv/node_rpc/node_bundle.hpp"

#include "mox_native_core/native_core.hpp"
#include "mox_node_srv/node_rpc/bundle_hash_cache.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_workspace/text_helpers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <format>

namespace Node_rpc {

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t elf_machine_x86_64 = 62;
constexpr std::uint16_t elf_machine_aarch64 = 183;
constexpr std::uint32_t macho_cpu_arm64 = 0x0100000C;
constexpr std::uint32_t macho_cpu_x86_64 = 0x01000007;
constexpr std::int64_t sniff_bytes = 20;  // enough for the ELF machine and the Mach-O CPU type

// The os and arch serve only as a fallback for a file whose bytes do not settle them; names are
// tried from left to right.
struct Name_row {
  std::string_view os;
  std::string_view arch;
  std::array<std::string_view, 3> names;  // empty entries unused
};
constexpr std::array<Name_row, 5> bundle_names{{
    {"linux", "x86_64", {"mox-node-linux-x86_64", "mox-node-linux-amd64", ""}},
    {"linux", "aarch64", {"mox-node-linux-aarch64", "mox-node-linux-arm64", ""}},
    {"darwin", "aarch64", {"mox-node-darwin-aarch64", "mox-node-darwin-arm64", "mox-node-macos-arm64"}},
    {"darwin", "x86_64", {"mox-node-darwin-x86_64", "mox-node-macos-x86_64", ""}},
    {"freebsd", "x86_64", {"mox-node-freebsd-x86_64", "", ""}},
}};

// Entries must be lower case, because the running program's name is lower-cased before it is
// looked up here.
constexpr std::array<std::string_view, 3> node_exe_names{"mox-node", "mox-node.exe", "mox_node.exe"};

// Reads n little-endian bytes from the highest offset down: 3E 00 gives 0x003E, which is 62. The
// caller must make sure that off + n lies within b, and n must not exceed 4 or the top bytes are
// shifted out.
std::uint32_t le(std::string_view b, std::size_t off, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A variable that is unset and one that holds only blanks look the same to callers.
std::optional<std::string> trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string t(mox_workspace::trim(v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::pair<std::string, std::string> sniff_binary_os_arch(std::string_view fallback_os, std::string_view fallback_arch,
                                                         std::string_view b) {
  // The machine field is the two bytes at offset 18, so 20 bytes are the least that hold it. The
  // literal is split because E is a hex digit and would otherwise join the \x7f escape.
  if (b.size() >= 20 && b.starts_with("\x7f" "ELF")) {
    const auto m = le(b, 18, 2);
    if (m == elf_machine_x86_64) return {"linux", "x86_64"};
    if (m == elf_machine_aarch64) return {"linux", "aarch64"};
    return {"linux", std::string(fallback_arch)};
  }
  // Here the CPU type is the four bytes at offset 4, hence the minimum of 8.
  if (b.size() >= 8 && b.starts_with("\xcf\xfa\xed\xfe")) {
    const auto cpu = le(b, 4, 4);
    if (cpu == macho_cpu_arm64) return {"darwin", "aarch64"};
    if (cpu == macho_cpu_x86_64) return {"darwin", "x86_64"};
    return {"darwin", std::string(fallback_arch)};
  }
  // The MZ mark says nothing about the CPU, so the caller's arch stands.
  if (b.size() >= 2 && b.starts_with("MZ")) return {"windows", std::string(fallback_arch)};
  return {std::string(fallback_os), std::string(fallback_arch)};
}

std::optional<Bundle_file> bundle_of_file(std::string_view fallback_os, std::string_view fallback_arch,
                                          const std::string& path) {
  const auto id = identity_of(path);
  if (!id || id->size == 0) return std::nullopt;
  // The platform is in the first bytes; the hash needs them all, unless it is remembered.
  auto [os, arch] = sniff_binary_os_arch(fallback_os, fallback_arch, Srv_common::read_file_capped(path, sniff_bytes));
  auto hash16 = bundle_hash16(path);
  if (!hash16) return std::nullopt;
  // The name must be formatted before the next line moves its parts away. For linux and x86_64 it
  // reads .cache/mox/bin/mox-node-linux-x86_64- followed by the hash, so a changed build gets a
  // new name.
  std::string rel = std::format("{}/mox-node-{}-{}-{}", remote_bin_dir, os, arch, *hash16);
  return Bundle_file{NodeBundle{std::move(os), std::move(arch), std::move(*hash16), std::move(rel)}, path, id->size};
}

std::expected<std::string, std::string> read_bundle_bytes(const Bundle_file& b) {
  auto bytes = Srv_common::read_file_full(b.path);
  // The recorded hash sets how many digits are computed, so both sides of the comparison have the
  // same length.
  const int digits = static_cast<int>(b.bundle.hash16.size());
  if (!bytes || bytes->empty() || Srv_common::blake3_hex(digits, *bytes) != b.bundle.hash16)
    return std::unexpected(std::format("local mox-node bundle {} changed or went away while connecting", b.path));
  return std::move(*bytes);
}

std::optional<std::string> locate_local_mox_node_path() {
  // A path that is set but is not a regular file is no error; the search goes on beside the
  // running program.
  if (auto v = trimmed_env("MOX_NODE_BIN"); v && Srv_common::is_regular_file(*v)) return v;
  const std::string self = Srv_common::resolve_self_executable().first;
  if (self.empty()) return std::nullopt;
  const fs::path self_path(self);
  const std::string base = lower(self_path.filename().string());
  if (std::ranges::find(node_exe_names, base) != node_exe_names.end() && Srv_common::is_regular_file(self)) return self;
  for (auto name : node_exe_names) {
    const std::string p = (self_path.parent_path() / name).string();
    if (Srv_common::is_regular_file(p)) return p;
  }
  return std::nullopt;
}

std::vector<Bundle_file> discover_node_bundles(std::optional<std::string> node_bin) {
  std::vector<Bundle_file> out;
  auto add = [&](std::string_view fos, std::string_view farch, const std::string& path) {
    auto b = bundle_of_file(fos, farch, path);
    if (!b) return;
    // rel_path holds os, arch and hash, so copies of one build collapse into the first one found,
    // while different builds for the same platform all stay.
    const bool seen = std::ranges::any_of(out, [&](const Bundle_file& x) { return x.bundle.rel_path == b->bundle.rel_path; });
    if (!seen) out.push_back(std::move(*b));
  };
  const auto [los, larch] = Mox_native_core::host_os_arch();
  // The caller's choice goes first and so ranks above whatever is found later. A path that yields
  // no bundle is skipped without an error.
  if (node_bin) {
    std::string t(mox_workspace::trim(*node_bin));
    if (!t.empty()) add(los, larch, t);
  }
  if (auto local = locate_local_mox_node_path()) add(los, larch, *local);
  std::vector<std::string> dirs;
  if (auto d = trimmed_env("MOX_NODE_BUNDLE_DIR")) dirs.push_back(*d);
  if (auto home = Srv_common::user_home_dir()) dirs.push_back((fs::path(*home) / ".cache/mox/dist").string());
  if (const std::string self = Srv_common::resolve_self_executable().first; !self.empty())
    dirs.push_back(fs::path(self).parent_path().string());
  // Directories rank in the order they were pushed: the configured one, the home cache, then the
  // program's own. Only names from the table are tried; other files there are ignored.
  for (const auto& dir : dirs)
    for (const auto& row : bundle_names)
      for (auto name : row.names)
        if (!name.empty()) add(row.os, row.arch, (fs::path(dir) / name).string());
  return out;
}

// Keeps the first bundle for each os and arch pair: with two linux x86_64 builds in the input, the
// second is left out even though its hash differs.
std::vector<NodeBundle> primary_bundles_by_target(const std::vector<Bundle_file>& bundles) {
  std::vector<NodeBundle> out;
  for (const auto& b : bundles) {
    const bool have = std::ranges::any_of(
        out, [&](const NodeBundle& x) { return x.os == b.bundle.os && x.arch == b.bundle.arch; });
    if (!have) out.push_back(b.bundle);
  }
  return out;
}

// The prefix is needed because rel_path is relative to the remote home.
StagedBundle staged_of_bundle(const NodeBundle& b) { return StagedBundle{b.os, b.arch, b.hash16, "~/" + b.rel_path}; }

std::vector<StagedBundle> staged_tuples_of_bundles(const std::vector<Bundle_file>& bundles) {
  std::vector<StagedBundle> out;
  for (const auto& b : primary_bundles_by_target(bundles)) out.push_back(staged_of_bundle(b));
  return out;
}

}  // namespace Node_rpc
