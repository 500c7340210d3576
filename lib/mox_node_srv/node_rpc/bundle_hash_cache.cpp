/*
 * Answers the short content hash of a file, from a small text cache when the path still has the
 * identity it was stored under, and by hashing the bytes otherwise. The identity is taken before
 * the hash and compared again after it, so a hash is stored only for a file that held still and
 * had settled. The cache only saves work: without a home directory, or with a malformed line, the
 * file is simply hashed again.
 */
#include "mox_node_srv/node_rpc/bundle_hash_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <format>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"

namespace Node_rpc {

namespace {

constexpr int hash_digits = 16;
constexpr std::int64_t cache_file_cap = 65536;
constexpr std::size_t cache_entries_kept = 64;
// File times move in clock ticks, so a file rewritten within a tick of being hashed may keep its
// identity; only a file left alone for longer than this is remembered.
constexpr long long settle_ns = 2'000'000'000LL;

struct Entry {
  File_identity id;
  std::string hash16;
  std::string path;
};

std::optional<std::string> cache_file() {
  auto home = Srv_common::user_home_dir();
  if (!home || home->empty()) return std::nullopt;
  return *home + "/.cache/mox/bundle-hashes";
}

// One line per file: hash, the identity's five numbers, then the path (which may hold spaces).
std::string line_of(const Entry& e) {
  return std::format("{} {} {} {} {} {} {}\n", e.hash16, e.id.dev, e.id.ino, e.id.size, e.id.mtime_ns, e.id.ctime_ns,
                     e.path);
}

// Reads the fields in the order line_of writes them. A line that breaks off, holds a hash of
// another length or lacks a path gives nothing, and load skips that line alone.
std::optional<Entry> parse_line(std::string_view line) {
  Entry e;
  std::istringstream in{std::string(line)};
  if (!(in >> e.hash16 >> e.id.dev >> e.id.ino >> e.id.size >> e.id.mtime_ns >> e.id.ctime_ns)) return std::nullopt;
  if (e.hash16.size() != hash_digits) return std::nullopt;
  // Takes the rest of the line rather than one word, which keeps a path with spaces whole.
  std::getline(in >> std::ws, e.path);
  if (e.path.empty()) return std::nullopt;
  return e;
}

std::vector<Entry> load(const std::string& file) {
  std::vector<Entry> out;
  std::istringstream in(Srv_common::read_file_capped(file, cache_file_cap));
  for (std::string line; std::getline(in, line);)
    if (auto e = parse_line(line)) out.push_back(std::move(*e));
  return out;
}

// Written whole under a temporary name: two connects at once lose at most one entry, never the file.
void remember(const std::string& file, std::vector<Entry> entries, Entry fresh) {
  // One entry per path: the stale identity goes before the new one enters at the front. The newest
  // thus come first, and the resize below drops the entries stored longest ago.
  std::erase_if(entries, [&](const Entry& e) { return e.path == fresh.path; });
  entries.insert(entries.begin(), std::move(fresh));
  if (entries.size() > cache_entries_kept) entries.resize(cache_entries_kept);
  std::string text;
  for (const auto& e : entries) text += line_of(e);
  (void)Srv_common::write_file_atomic(file, text, 0600);
}

}  // namespace

std::optional<File_identity> identity_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return File_identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                       static_cast<long long>(st.st_size),
                       static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                       static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

std::optional<std::string> bundle_hash16(const std::string& path) {
  const auto before = identity_of(path);
  if (!before || before->size == 0) return std::nullopt;
  const auto file = cache_file();
  std::vector<Entry> entries;
  if (file) {
    entries = load(*file);
    for (const auto& e : entries)
      if (e.path == path && e.id == *before) return e.hash16;
  }
  auto hashed = Srv_common::blake3_file_hex(hash_digits, path);
  if (!hashed) return std::nullopt;
  std::string hash = std::move(*hashed);
  const long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // Judged by the later of the two times. A file changed 1.5 s ago gives 1'500'000'000, which is
  // not above settle_ns, so its hash is returned but not stored; a time ahead of the clock gives a
  // negative age and counts as unsettled too.
  const bool settled = now_ns - std::max(before->mtime_ns, before->ctime_ns) > settle_ns;
  if (file && settled && identity_of(path) == before) remember(*file, std::move(entries), Entry{*before, hash, path});
  return hash;
}

}  // namespace Node_rpc
