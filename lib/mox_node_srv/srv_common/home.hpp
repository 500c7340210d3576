#pragma once
// Home directories, short digests, discovery of the desktop's addresses through marker files,
// and two small text operations. Synchronous, stateless, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace Srv_common {

// HOME when set and not empty, else USERPROFILE when set (even empty), else none.
std::optional<std::string> user_home_dir();
// The trimmed MOX_HOME when not empty, else the user's home joined with ".mox".
std::optional<std::string> mox_home_dir();
// "~" and "~/..." against the user's home; every other text comes back trimmed.
std::string expand_home_path(std::string_view path);

// The first n (all 64 when n is absent or 64 or more) lower-case hex digits of the BLAKE3 digest.
std::string blake3_hex(std::optional<int> n, std::string_view bytes);

// Largest prefix of a marker or cache file that counts.
inline constexpr std::size_t marker_read_cap = 512;

std::optional<std::string> ui_addr_cache_file();
// The trimmed content of the first acceptable marker in start and up to four of its ancestors.
// A marker counts only when it is a regular file (not a link) owned by this user and not
// writable by group or others; any other file of that name is skipped as if absent.
std::optional<std::string> discover_marker_upwards(std::string_view marker, std::string_view start);
std::optional<std::string> fallback_cache_ui_sock_file();
// Explicit value, then MOX_SOCK, then ".mox_sock" upwards from root (default "."), then the cache.
std::optional<std::string> discover_mox_sock(std::optional<std::string_view> explicit_value = std::nullopt,
                                             std::optional<std::string_view> root = std::nullopt);
// Explicit value, then MOX_CTL_SOCK, then ".mox_ctl" upwards.
std::optional<std::string> discover_mox_ctl(std::optional<std::string_view> explicit_value = std::nullopt,
                                            std::optional<std::string_view> root = std::nullopt);
// Explicit value, then MOX_REMOTE, then ".mox_remote" upwards.
std::optional<std::string> discover_mox_remote(std::optional<std::string_view> explicit_value = std::nullopt,
                                               std::optional<std::string_view> root = std::nullopt);

bool is_janet_filename(std::string_view text);
std::string first_nonempty_line(std::string_view text);

// The README the system keeps in the node home (508 bytes).
extern const std::string_view node_home_readme;

}  // namespace Srv_common
