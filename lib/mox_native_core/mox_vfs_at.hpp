#pragma once
// Confined file access beneath a root: files are reached one validated name component at
// a time, each opened relative to its parent's descriptor without following symbolic
// links, crossing mounts or leaving the root. Nodes are pairs of open descriptors, never
// paths. Only regular files and directories are visible.
//
// Every operation returns 0 or a negative Linux error number from a fixed set; -1 means
// the guard refused (a symbolic link, an escape, a special file, a file swapped since it
// was walked, a root that cannot be removed or moved). The typed layer is
// Mox_native_core::Vfs.

#include <cstddef>
#include <cstdint>

extern "C" {

// Open mode bits.
inline constexpr int MOX_VFS_READ = 0x01;
inline constexpr int MOX_VFS_WRITE = 0x02;
inline constexpr int MOX_VFS_TRUNC = 0x10;
inline constexpr int MOX_VFS_DIR = 0x20;
inline constexpr int MOX_VFS_EXCL = 0x40;

struct mox_vfs_stat_t {
  int is_dir;
  uint32_t mode;     // permission bits only
  uint32_t version;  // modification time in whole seconds, cut to 32 bits
  uint64_t path_id;  // inode number
  int64_t size;      // 0 for a directory
  int64_t mtime_ns;
};

// Kinds of entries a listing names but the file service does not serve.
enum : unsigned char { MOX_VFS_LISTED = 0, MOX_VFS_UNLISTED_SYMLINK = 1, MOX_VFS_UNLISTED_OTHER = 2 };

struct mox_vfs_dirent_t {
  char name[256];
  mox_vfs_stat_t st;
  // MOX_VFS_LISTED for a regular file or a directory; otherwise the entry is only named (its
  // stat is not filled).
  unsigned char unlisted;
};

struct mox_vfs_node;

// 0 when name[0, len) is one component: 1..255 bytes, not "." or "..", and no NUL, '/',
// ':' or '\\'. Otherwise -22.
int mox_vfs_validate_component(const char* name, size_t len);
// 0 when the component exists beneath the root directory and is a regular file or a
// directory; -1 (link, mount crossing, special file), -2, -5, -13 or -22 otherwise.
int mox_vfs_probe_beneath(const char* root, const char* component);

// The root itself may be reached through symbolic links: it is trusted.
int mox_vfs_open_root(const char* root, int allow_file, mox_vfs_node** out, mox_vfs_stat_t* st);
int mox_vfs_clone(const mox_vfs_node* node, mox_vfs_node** out);
int mox_vfs_walk_step(const mox_vfs_node* dir, const char* component, mox_vfs_node** out, mox_vfs_stat_t* st);
int mox_vfs_open(mox_vfs_node* node, int mode, mox_vfs_stat_t* st);
// Turns the directory node into the node of the new, open file or directory.
int mox_vfs_create(mox_vfs_node* dir, const char* name, uint32_t perm, int mode, int is_dir, mox_vfs_stat_t* st);
// One positioned read; *got is 0 at end of file.
int mox_vfs_pread(mox_vfs_node* node, int64_t offset, void* buf, size_t count, size_t* got);
// Writes all bytes.
int mox_vfs_pwrite(mox_vfs_node* node, int64_t offset, const void* data, size_t count, size_t* written);
int mox_vfs_stat(const mox_vfs_node* node, mox_vfs_stat_t* st);
int mox_vfs_wstat(mox_vfs_node* node, int set_mode, uint32_t mode, int set_size, int64_t size);
// A malloc'd array of the entries that are regular files or directories, unsorted.
int mox_vfs_readdir(const mox_vfs_node* dir, mox_vfs_dirent_t** entries, size_t* count);
// The node stays valid (and must still be closed).
int mox_vfs_remove(mox_vfs_node* node);
// The node now names the moved file.
int mox_vfs_rename(mox_vfs_node* node, const mox_vfs_node* dst_dir, const char* new_name);
void mox_vfs_close(mox_vfs_node* node);

}  // extern "C"
