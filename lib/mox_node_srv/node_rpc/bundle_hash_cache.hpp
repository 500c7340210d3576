#pragma once
// The content hashes of node binaries found on this machine, remembered by file identity so that a
// connect need not read and hash a binary that has not changed since the last one did.

#include <optional>
#include <string>

namespace Node_rpc {

// What tells one state of a file from another: a write changes its change time, which no program
// can set back.
struct File_identity {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const File_identity&) const = default;
};

// Nothing for a path that is not a regular file.
std::optional<File_identity> identity_of(const std::string& path);

// The 16-digit BLAKE3 hash of the file's bytes, from the cache under the home directory when the
// file is as it was then, else read and hashed (and remembered when the file held still meanwhile).
// Nothing for a file that cannot be read or is empty.
std::optional<std::string> bundle_hash16(const std::string& path);

}  // namespace Node_rpc
