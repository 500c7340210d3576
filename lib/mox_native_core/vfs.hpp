#pragma once
// Typed confined file access: owned nodes beneath a root, and the two path-free checks.
// Node operations fail with a positive Linux error number (1 for a refusal of the guard:
// a link, an escape, a special file or a swapped file).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct mox_vfs_node;
struct mox_vfs_stat_t;

namespace Mox_native_core {

enum class VfsError { Eperm, Enoent, Eacces, Einval, Enametoolong, Eother };

std::expected<void, VfsError> vfs_validate_component(std::string_view name);
// The component must exist beneath the root and be a regular file or a directory, reached
// without a symbolic link or a mount crossing.
std::expected<void, VfsError> vfs_probe_beneath(std::string_view root, std::string_view component);

struct VfsStat {
  bool is_dir = false;
  int mode = 0;  // permission bits
  uint32_t version = 0;  // modification seconds
  uint64_t path_id = 0;  // inode
  int64_t size = 0;      // 0 for a directory
  int64_t mtime_ns = 0;
  bool operator==(const VfsStat&) const = default;
};

VfsStat of_raw_stat(const mox_vfs_stat_t& st);

namespace Vfs {

// Open mode bits.
inline constexpr int read = 0x01;
inline constexpr int write = 0x02;
inline constexpr int trunc = 0x10;
inline constexpr int dir = 0x20;
inline constexpr int excl = 0x40;

// One file or directory; its descriptors close when it is released or closed.
class Node {
 public:
  Node() = default;
  explicit Node(mox_vfs_node* n) : node_(n) {}
  Node(Node&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  Node& operator=(Node&& o) noexcept;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();
  mox_vfs_node* raw() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  void reset();

 private:
  mox_vfs_node* node_ = nullptr;
};

template <class T>
using Result = std::expected<T, int>;

Result<std::pair<Node, VfsStat>> open_root(std::string_view root, bool allow_file);
Result<Node> clone(const Node& node);
Result<std::pair<Node, VfsStat>> walk_step(const Node& dir, std::string_view component);
Result<VfsStat> open_node(Node& node, int mode);
// The directory node now stands for the new object; clone it first to keep it.
Result<VfsStat> create(Node& dir, std::string_view name, int perm, int mode, bool is_dir);
// At most 2 MiB per call; a count of 0 or less reads nothing but still checks the node.
Result<std::string> pread(Node& node, int64_t offset, int64_t count);
Result<size_t> pwrite(Node& node, int64_t offset, std::string_view bytes);
Result<VfsStat> stat(const Node& node);
Result<void> wstat(Node& node, std::optional<int> mode, std::optional<int64_t> size);
// A directory entry that is neither a regular file nor a directory: it is not served, only named.
struct Unlisted {
  std::string name;
  bool symlink = false;  // else a device, a pipe or a socket
  bool operator==(const Unlisted&) const = default;
};
// The regular files and directories; the other entries go to unlisted when it is given.
Result<std::vector<std::pair<std::string, VfsStat>>> readdir(const Node& dir, std::vector<Unlisted>* unlisted = nullptr);
Result<void> remove(Node& node);
Result<void> rename(Node& node, const Node& dst_dir, std::string_view new_name);
void close(Node& node);

}  // namespace Vfs
}  // namespace Mox_native_core
