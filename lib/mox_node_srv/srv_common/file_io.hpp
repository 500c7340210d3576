#pragma once
// Whole-file reads with a byte cap, directory creation, tolerant removal and the atomic write that
// every file the system writes goes through.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace Srv_common {

// A failed file operation: the path (or what was opened), ": " and the system's message.
struct File_error {
  std::string message;
  friend bool operator==(const File_error&, const File_error&) = default;
};

// The bytes of a file no longer than max, or "file exceeds %d-byte limit (%d bytes)" and the like.
std::expected<std::string, std::string> read_file_capped_res(const std::string& path, std::int64_t max);
// At most the first max bytes; "" when the file cannot be read.
std::string read_file_capped(const std::string& path, std::int64_t max);
std::optional<std::string> read_file_full(const std::string& path);
// blake3_hex(n, bytes) of the file's bytes, read a piece at a time: a large file (a program of a
// sanitised build is hundreds of megabytes) is never held whole. Nothing when it cannot be read.
std::optional<std::string> blake3_file_hex(std::optional<int> n, const std::string& path);
void remove_noerr(const std::string& path);
constexpr int sanitize_perm(int mode) { return mode & 0777; }
// Creates dir and its missing parents; every failure is left for the first real use to report.
void mkdir_p(const std::string& dir, int mode = 0700);
// The process-wide temporary-name counter: 0, 1, 2, ... across all threads.
std::int64_t next_temp_id();
// Writes data to "%s.%d.%d.tmp" (path, process id, next_temp_id) created exclusively, without
// following links and with its final mode from the start, syncs it and renames it over path. A name
// that is already taken is passed over for the next one.
// On every failure the temporary file is removed and path keeps its old content.
std::expected<void, File_error> write_file_atomic(const std::string& path, std::string_view data, int mode = 0600);

// "%s.%d.%d.tmp" for path, process id and counter value.
std::string temp_name_for(const std::string& path, long pid, std::int64_t n);

}  // namespace Srv_common
