/*
 * Puts owned nodes and std::expected results over the low-level file calls. open_root gives the
 * first Node, walk_step derives further ones from a directory, and the remaining operations borrow
 * the raw pointer until close or the destructor releases it. The operations check for an empty
 * Node first, and names are checked for NUL bytes before they become C strings. The two path
 * checks report a VfsError, while node operations report a positive error number.
 */
#include "mox_native_core/vfs.hpp"

#include <algorithm>
#include <cstdlib>

#include "mox_native_core/mox_vfs_at.hpp"

namespace Mox_native_core {

namespace {

// Limits the buffer one pread can allocate, whatever count the caller asks for.
constexpr int64_t max_read = 2 * 1024 * 1024;
constexpr int err_io = 5, err_badf = 9, err_inval = 22;

// A C string ends at its first NUL, so the low layer would see a shorter name than the caller
// passed. Callers refuse such names instead.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Takes the negative codes of the two path checks; -2 becomes Enoent, and a code not listed here
// becomes Eother.
VfsError check_error(int code) {
  switch (code) {
    case -1: return VfsError::Eperm;
    case -2: return VfsError::Enoent;
    case -13: return VfsError::Eacces;
    case -22: return VfsError::Einval;
    case -36: return VfsError::Enametoolong;
    default: return VfsError::Eother;
  }
}

// Flips the sign, so -13 is reported as 13. A positive code does not fit that convention and
// becomes 5; callers have already handled 0.
std::unexpected<int> node_error(int code) { return std::unexpected(code < 0 ? -code : err_io); }

}  // namespace

std::expected<void, VfsError> vfs_validate_component(std::string_view name) {
  if (has_nul(name)) return std::unexpected(VfsError::Einval);
  // The length goes along with the pointer, so this name needs no terminated copy, unlike the
  // strings in vfs_probe_beneath.
  const int r = mox_vfs_validate_component(name.data(), name.size());
  if (r != 0) return std::unexpected(check_error(r));
  return {};
}

std::expected<void, VfsError> vfs_probe_beneath(std::string_view root, std::string_view component) {
  if (has_nul(root) || has_nul(component)) return std::unexpected(VfsError::Einval);
  const int r = mox_vfs_probe_beneath(std::string(root).c_str(), std::string(component).c_str());
  if (r != 0) return std::unexpected(check_error(r));
  return {};
}

VfsStat of_raw_stat(const mox_vfs_stat_t& st) {
  return VfsStat{st.is_dir != 0, int(st.mode), st.version, st.path_id, st.size, st.mtime_ns};
}

namespace Vfs {

Node& Node::operator=(Node&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::exchange(o.node_, nullptr);
  }
  return *this;
}

Node::~Node() { reset(); }

// The pointer is cleared before the close, which lets reset run again, directly or from the
// destructor, without closing one node twice.
void Node::reset() { mox_vfs_close(std::exchange(node_, nullptr)); }

Result<std::pair<Node, VfsStat>> open_root(std::string_view root, bool allow_file) {
  if (has_nul(root)) return std::unexpected(err_inval);
  mox_vfs_node* n = nullptr;
  mox_vfs_stat_t st{};
  const int r = mox_vfs_open_root(std::string(root).c_str(), allow_file ? 1 : 0, &n, &st);
  if (r != 0) return node_error(r);
  return std::pair{Node(n), of_raw_stat(st)};
}

Result<Node> clone(const Node& node) {
  // An empty or moved-from Node answers 9 here, as in the other node operations, and its null
  // pointer never reaches the low layer.
  if (!node) return std::unexpected(err_badf);
  mox_vfs_node* n = nullptr;
  const int r = mox_vfs_clone(node.raw(), &n);
  if (r != 0) return node_error(r);
  return Node(n);
}

Result<std::pair<Node, VfsStat>> walk_step(const Node& dir, std::string_view component) {
  if (!dir) return std::unexpected(err_badf);
  if (has_nul(component)) return std::unexpected(err_inval);
  mox_vfs_node* n = nullptr;
  mox_vfs_stat_t st{};
  const int r = mox_vfs_walk_step(dir.raw(), std::string(component).c_str(), &n, &st);
  if (r != 0) return node_error(r);
  // The new node has its own owner; dir is const here and stays usable for further steps.
  return std::pair{Node(n), of_raw_stat(st)};
}

Result<VfsStat> open_node(Node& node, int mode) {
  if (!node) return std::unexpected(err_badf);
  mox_vfs_stat_t st{};
  const int r = mox_vfs_open(node.raw(), mode, &st);
  if (r != 0) return node_error(r);
  return of_raw_stat(st);
}

Result<VfsStat> create(Node& dir, std::string_view name, int perm, int mode, bool is_dir) {
  if (!dir) return std::unexpected(err_badf);
  if (has_nul(name)) return std::unexpected(err_inval);
  mox_vfs_stat_t st{};
  // The mask keeps the nine permission bits: octal 4755 is passed on as 0755.
  const int r = mox_vfs_create(dir.raw(), std::string(name).c_str(), uint32_t(perm) & 0777, mode, is_dir ? 1 : 0, &st);
  if (r != 0) return node_error(r);
  return of_raw_stat(st);
}

Result<std::string> pread(Node& node, int64_t offset, int64_t count) {
  if (!node) return std::unexpected(err_badf);
  // Clamps before the cast to an unsigned size: -1 gives 0, 100 stays 100 and 3 MiB becomes 2 MiB.
  // A result shorter than count therefore need not mean the end of the file.
  const size_t want = count <= 0 ? 0 : size_t(count < max_read ? count : max_read);
  // The buffer is not cleared first: the read fills what is kept, and reads are up to 2 MiB.
  std::string buf;
  size_t got = 0;
  int r = 0;
  buf.resize_and_overwrite(want, [&](char* p, size_t n) {
    r = mox_vfs_pread(node.raw(), offset, p, n, &got);
    // The returned length becomes the string's size. It may not exceed n, hence the min, and a
    // failed read leaves the string empty.
    return r == 0 ? std::min(got, n) : 0;
  });
  if (r != 0) return node_error(r);
  return buf;
}

Result<size_t> pwrite(Node& node, int64_t offset, std::string_view bytes) {
  if (!node) return std::unexpected(err_badf);
  size_t written = 0;
  const int r = mox_vfs_pwrite(node.raw(), offset, bytes.data(), bytes.size(), &written);
  if (r != 0) return node_error(r);
  // The count is handed on as reported. A caller that needs all bytes stored has to compare it
  // with bytes.size().
  return written;
}

Result<VfsStat> stat(const Node& node) {
  if (!node) return std::unexpected(err_badf);
  mox_vfs_stat_t st{};
  const int r = mox_vfs_stat(node.raw(), &st);
  if (r != 0) return node_error(r);
  return of_raw_stat(st);
}

Result<void> wstat(Node& node, std::optional<int> mode, std::optional<int64_t> size) {
  if (!node) return std::unexpected(err_badf);
  // A flag goes before each value because 0 is a valid mode and a valid size: an absent size
  // passes 0, 0, while a request to truncate passes 1, 0.
  const int r = mox_vfs_wstat(node.raw(), mode ? 1 : 0, mode ? uint32_t(*mode) & 0777 : 0, size ? 1 : 0,
                              size ? *size : 0);
  if (r != 0) return node_error(r);
  return {};
}

Result<std::vector<std::pair<std::string, VfsStat>>> readdir(const Node& dir, std::vector<Unlisted>* unlisted) {
  if (!dir) return std::unexpected(err_badf);
  mox_vfs_dirent_t* entries = nullptr;
  size_t count = 0;
  const int r = mox_vfs_readdir(dir.raw(), &entries, &count);
  if (r != 0) return node_error(r);
  std::vector<std::pair<std::string, VfsStat>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Entries that are not listed are appended to the caller's vector, which is not cleared first,
    // or dropped when no vector was given.
    if (entries[i].unlisted == MOX_VFS_LISTED)
      out.emplace_back(entries[i].name, of_raw_stat(entries[i].st));
    else if (unlisted)
      unlisted->push_back(Unlisted{entries[i].name, entries[i].unlisted == MOX_VFS_UNLISTED_SYMLINK});
  }
  // Names and stats were copied into the vectors above, so nothing returned points into this
  // array.
  free(entries);
  return out;
}

Result<void> remove(Node& node) {
  if (!node) return std::unexpected(err_badf);
  // The Node keeps its handle after a removal; it is still closed by close or the destructor.
  const int r = mox_vfs_remove(node.raw());
  if (r != 0) return node_error(r);
  return {};
}

Result<void> rename(Node& node, const Node& dst_dir, std::string_view new_name) {
  // Both nodes are checked before the name, so an empty node together with a bad name reports 9,
  // not 22.
  if (!node || !dst_dir) return std::unexpected(err_badf);
  if (has_nul(new_name)) return std::unexpected(err_inval);
  const int r = mox_vfs_rename(node.raw(), dst_dir.raw(), std::string(new_name).c_str());
  if (r != 0) return node_error(r);
  return {};
}

void close(Node& node) { node.reset(); }

}  // namespace Vfs
}  // namespace Mox_native_core
