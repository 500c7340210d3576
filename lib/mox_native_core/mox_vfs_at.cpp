/*
 * Gives file access below a root directory through nodes that hold open descriptors, so that paths
 * are never resolved again from the top. A node starts at the root or as a clone, and each step
 * down takes one validated name, opened relative to its directory's descriptor with links refused.
 * Opening, creating and renaming change the node in place, while reads, writes and stats use its
 * descriptor. Creating, removing, renaming and opening for writing go through a parent descriptor
 * and a name. Calls return 0 or a negative code from one fixed set, and each node is released with
 * its close call.
 */
#include "mox_native_core/mox_vfs_at.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Owns both descriptors but has no destructor: deleting a node closes nothing, so every error path
// closes them by hand.
struct mox_vfs_node {
  int fd = -1;
  // The directory in which leaf_name is found; -1 for a root, which therefore cannot be removed,
  // renamed or opened for writing as a file.
  int parent_fd = -1;
  char leaf_name[256] = {};
  int is_dir = 0;
  int is_open = 0;
  int open_mode = 0;
  // Device and inode together identify the file that was walked to, so that a later open by name
  // can tell whether the name still leads to it.
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

// One less than the size of leaf_name, which leaves room for the terminating zero: the unchecked
// memcpy calls into that field rely on it.
constexpr size_t max_component = 255;
constexpr size_t first_listing_room = 32;

// System errors folded into the fixed set the callers know; every refusal caused by a
// link or an escape reads as -1.
int map_errno(int e) {
  switch (e) {
    case EPERM:
    case EXDEV:
    case EMLINK:
    case ELOOP:
      return -1;
    case ENOENT: return -2;
    case EBADF: return -9;
    case EACCES: return -13;
    case EEXIST: return -17;
    case ENOTDIR: return -20;
    case EISDIR: return -21;
    case EINVAL: return -22;
    case EFBIG: return -27;
    case ENOSPC: return -28;
    case ENAMETOOLONG: return -36;
    case ENOTEMPTY: return -39;
    case EOVERFLOW: return -75;
    case EOPNOTSUPP: return -95;
    default: return -5;
  }
}

// Must run before any close() or other call that could overwrite errno, which is why error paths
// store its result first.
int last_error() { return map_errno(errno); }

bool valid_name(const char* name) { return name && mox_vfs_validate_component(name, strlen(name)) == 0; }

bool is_reg_or_dir(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// A null out is allowed, so callers can pass on an optional stat pointer unchecked. Directories
// report size 0 whatever the filesystem says.
void fill_stat(const struct stat& s, mox_vfs_stat_t* out) {
  if (!out) return;
  const int64_t mtime_ns = int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  out->is_dir = S_ISDIR(s.st_mode) ? 1 : 0;
  out->mode = uint32_t(s.st_mode & 0777);
  // Whole seconds only: an mtime of 1.5 s gives mtime_ns 1500000000 and version 1, so two changes
  // within the same second share a version.
  out->version = uint32_t(mtime_ns / 1000000000);
  out->path_id = uint64_t(s.st_ino);
  out->size = S_ISDIR(s.st_mode) ? 0 : int64_t(s.st_size);
  out->mtime_ns = mtime_ns;
}

// Opens one validated component beneath a directory descriptor. Without openat2 (an old
// kernel, or a filter forbidding it) a plain openat with O_NOFOLLOW still cannot leave the
// directory or follow a link, because the name has no slash and is not "..".
int open_beneath_single(int dirfd, const char* name, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // openat2 refuses a non-zero mode with EINVAL when nothing is to be created, hence the 0.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // NO_XDEV also stops at mount points: a name on which another filesystem is mounted fails with
  // EXDEV, which callers see as -1.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // Only ENOSYS and EPERM lead to the fallback. Any other error is openat2's real answer, and
  // trying again could open what it has just refused, such as a mount point.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
  int r;
  do {
    r = openat(dirfd, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (r < 0 && errno == EINTR);
  return r;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int dup_cloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

extern "C" {

// Returns 0 for a usable name and -22 otherwise. The length is given separately, so a zero byte
// inside it is caught too. "..." passes, being an ordinary name, while "a:b" and "a/b" do not.
int mox_vfs_validate_component(const char* name, size_t len) {
  if (!name || len == 0 || len > max_component) return -22;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return -22;
  for (size_t i = 0; i < len; ++i) {
    const char c = name[i];
    if (c == '\0' || c == '/' || c == ':' || c == '\\') return -22;
  }
  return 0;
}

// Tests whether component exists directly below root as a regular file or directory, without
// making a node. Its codes are coarser than map_errno's: a root that cannot be opened is -2
// whatever the cause, and an open failure that is neither a link, a mount crossing nor a missing
// name is -13.
int mox_vfs_probe_beneath(const char* root, const char* component) {
  if (!root || !component || !valid_name(component)) return -22;
  const int rfd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return -2;
  const int cfd = open_beneath_single(rfd, component, O_RDONLY | O_NONBLOCK, 0);
  // Saved here because close(rfd) may change errno.
  const int err = errno;
  close(rfd);
  if (cfd < 0) {
    if (err == EXDEV || err == EMLINK || err == ELOOP) return -1;
    return err == ENOENT ? -2 : -13;
  }
  struct stat st{};
  const int sr = fstat(cfd, &st);
  close(cfd);
  if (sr != 0) return -5;
  return is_reg_or_dir(st) ? 0 : -1;
}

// The root path is resolved in the ordinary way, links included; confinement applies to the names
// below it. The node gets no parent and no leaf name.
int mox_vfs_open_root(const char* root, int allow_file, mox_vfs_node** out, mox_vfs_stat_t* st) {
  if (!root || !out) return -22;
  *out = nullptr;
  const int fd = open(root, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (allow_file ? 0 : O_DIRECTORY));
  if (fd < 0) return last_error();
  struct stat s{};
  if (fstat(fd, &s) != 0) {
    const int r = last_error();
    close(fd);
    return r;
  }
  // A directory is always accepted, a regular file only with allow_file (otherwise -20), and
  // anything else is -1.
  const int refusal = S_ISDIR(s.st_mode) ? 0 : S_ISREG(s.st_mode) ? (allow_file ? 0 : -20) : -1;
  if (refusal) {
    close(fd);
    return refusal;
  }
  auto* n = new (std::nothrow) mox_vfs_node;
  if (!n) {
    close(fd);
    return -5;
  }
  n->fd = fd;
  n->is_dir = S_ISDIR(s.st_mode) ? 1 : 0;
  n->dev = s.st_dev;
  n->ino = s.st_ino;
  fill_stat(s, st);
  *out = n;
  return 0;
}

// The clone has its own descriptors, so either node can be closed first. Duplicates share a file
// offset, which does no harm because reads and writes here pass explicit offsets.
int mox_vfs_clone(const mox_vfs_node* node, mox_vfs_node** out) {
  if (!node || !out || node->fd < 0) return -9;
  *out = nullptr;
  auto* n = new (std::nothrow) mox_vfs_node(*node);
  if (!n) return -5;
  n->fd = dup_cloexec(node->fd);
  // The struct copy brought over the source's descriptor number, which n does not own; it is
  // cleared until a duplicate replaces it.
  n->parent_fd = -1;
  if (n->fd < 0) {
    const int r = last_error();
    delete n;
    return r;
  }
  if (node->parent_fd >= 0) {
    n->parent_fd = dup_cloexec(node->parent_fd);
    if (n->parent_fd < 0) {
      const int r = last_error();
      close(n->fd);
      delete n;
      return r;
    }
  }
  *out = n;
  return 0;
}

// Makes a new node for one name inside dir and leaves dir untouched. The file is opened read-only
// at this point; writing needs mox_vfs_open afterwards.
int mox_vfs_walk_step(const mox_vfs_node* dir, const char* component, mox_vfs_node** out, mox_vfs_stat_t* st) {
  if (!dir || !component || !out || dir->fd < 0) return -22;
  *out = nullptr;
  if (!dir->is_dir) return -20;
  if (!valid_name(component)) return -22;
  // Non-blocking, so that a FIFO or a device cannot hold the open.
  int fd = open_beneath_single(dir->fd, component, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return last_error();
  struct stat s{};
  if (fstat(fd, &s) != 0) {
    const int r = last_error();
    close(fd);
    return r;
  }
  if (!is_reg_or_dir(s)) {
    close(fd);
    return -1;
  }
  auto* n = new (std::nothrow) mox_vfs_node;
  if (!n) {
    close(fd);
    return -5;
  }
  // A duplicate, so the new node can still reopen, remove or rename its file after dir has been
  // closed.
  n->parent_fd = dup_cloexec(dir->fd);
  if (n->parent_fd < 0) {
    const int r = last_error();
    close(fd);
    delete n;
    return r;
  }
  n->fd = fd;
  memcpy(n->leaf_name, component, strlen(component) + 1);
  n->is_dir = S_ISDIR(s.st_mode) ? 1 : 0;
  n->dev = s.st_dev;
  n->ino = s.st_ino;
  fill_stat(s, st);
  *out = n;
  return 0;
}

// Reading reuses the descriptor from the walk. Writing to a file needs a new one, opened by name
// through the parent, which replaces the old one only after every check has passed; on failure the
// node stays as it was.
int mox_vfs_open(mox_vfs_node* node, int mode, mox_vfs_stat_t* st) {
  if (!node || node->fd < 0) return -9;
  const bool writing = mode & (MOX_VFS_WRITE | MOX_VFS_TRUNC);
  if (!node->is_dir) {
    if (mode & MOX_VFS_DIR) return -20;
    if (writing) {
      if (node->parent_fd < 0 || !node->leaf_name[0]) return -1;
      const int access = (mode & MOX_VFS_READ) ? O_RDWR : O_WRONLY;
      int fd = open_beneath_single(node->parent_fd, node->leaf_name, access | O_NONBLOCK, 0);
      if (fd < 0) return last_error();
      struct stat s{};
      // The name may have been given to another file since the walk: only the same file
      // may be opened for writing through this node.
      if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_dev != node->dev || s.st_ino != node->ino) {
        close(fd);
        return -1;
      }
      // Truncation waits until the identity check is done: O_TRUNC in the open itself would
      // already have emptied whichever file now has the name. The second fstat makes the reported
      // size 0.
      if (mode & MOX_VFS_TRUNC) {
        if (ftruncate(fd, 0) != 0 || fstat(fd, &s) != 0) {
          const int r = last_error();
          close(fd);
          return r;
        }
      }
      close(node->fd);
      node->fd = fd;
      node->is_open = 1;
      node->open_mode = mode;
      fill_stat(s, st);
      return 0;
    }
    mode |= MOX_VFS_READ;
  } else if (writing) {
    return -21;
  }
  struct stat s{};
  if (fstat(node->fd, &s) != 0) return last_error();
  node->is_open = 1;
  node->open_mode = mode;
  fill_stat(s, st);
  return 0;
}

// On success dir no longer stands for the directory but for the new file or directory, already
// open. A caller that still needs the directory must clone the node first. On failure the node is
// unchanged, though an entry may already have been made.
int mox_vfs_create(mox_vfs_node* dir, const char* name, uint32_t perm, int mode, int is_dir, mox_vfs_stat_t* st) {
  if (!dir || !name || dir->fd < 0) return -22;
  if (!dir->is_dir) return -20;
  if (!valid_name(name)) return -22;
  perm &= 0777;
  int fd;
  struct stat s{};
  if (!is_dir) {
    // Without MOX_VFS_EXCL an existing file is opened and emptied; with it, an existing name fails
    // with -17.
    const int flags = O_CREAT | O_NONBLOCK | ((mode & MOX_VFS_EXCL) ? O_EXCL : O_TRUNC) |
                      ((mode & MOX_VFS_READ) ? O_RDWR : O_WRONLY);
    fd = open_beneath_single(dir->fd, name, flags, perm ? perm : 0644);
    if (fd < 0) return last_error();
    if (fstat(fd, &s) != 0) {
      const int r = last_error();
      close(fd);
      return r;
    }
    if (!S_ISREG(s.st_mode)) {
      close(fd);
      return S_ISDIR(s.st_mode) ? -21 : -1;
    }
  } else {
    // An existing name is tolerated unless MOX_VFS_EXCL is set. Whether it really is a directory
    // is settled by the O_DIRECTORY open below.
    if (mkdirat(dir->fd, name, perm ? perm : 0755) != 0 && !(errno == EEXIST && !(mode & MOX_VFS_EXCL)))
      return last_error();
    fd = open_beneath_single(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
    if (fd < 0) return last_error();
    if (fstat(fd, &s) != 0 || !S_ISDIR(s.st_mode)) {
      close(fd);
      return -20;
    }
  }
  // The order matters: the old parent is closed first, then the directory's own descriptor moves
  // into its place, and only then is fd overwritten. Nothing leaks and nothing is duplicated.
  close_fd(dir->parent_fd);
  dir->parent_fd = dir->fd;
  dir->fd = fd;
  memcpy(dir->leaf_name, name, strlen(name) + 1);
  dir->is_dir = is_dir ? 1 : 0;
  dir->dev = s.st_dev;
  dir->ino = s.st_ino;
  dir->is_open = 1;
  dir->open_mode = mode | (is_dir ? MOX_VFS_READ : MOX_VFS_WRITE);
  fill_stat(s, st);
  return 0;
}

// Makes one read, so *got may be less than count; 0 returned with *got at 0 for a non-zero count
// means end of file.
int mox_vfs_pread(mox_vfs_node* node, int64_t offset, void* buf, size_t count, size_t* got) {
  if (!node || !got || (!buf && count) || node->fd < 0 || !node->is_open) return -9;
  *got = 0;
  if (node->is_dir) return -21;
  if (offset < 0) return -22;
  if (count == 0) return 0;
  ssize_t n;
  do {
    n = pread(node->fd, buf, count, off_t(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  *got = size_t(n);
  return 0;
}

// Repeats until everything is written. On failure *written still tells how much went in: if 4096
// of 10000 bytes are written and the disk is then full, the result is -28 with *written at 4096.
int mox_vfs_pwrite(mox_vfs_node* node, int64_t offset, const void* data, size_t count, size_t* written) {
  if (!node || !written || (!data && count) || node->fd < 0 || !node->is_open) return -9;
  *written = 0;
  if (node->is_dir) return -21;
  if (!(node->open_mode & MOX_VFS_WRITE)) return -9;
  if (offset < 0) return -22;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(node->fd, p + done, count - done, off_t(offset) + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return last_error();
    }
    // A write that makes no progress counts as a failure, otherwise the loop might never end.
    if (n == 0) {
      *written = done;
      return -5;
    }
    done += size_t(n);
  }
  *written = done;
  return 0;
}

int mox_vfs_stat(const mox_vfs_node* node, mox_vfs_stat_t* st) {
  if (!node || !st || node->fd < 0) return -9;
  struct stat s{};
  if (fstat(node->fd, &s) != 0) return last_error();
  fill_stat(s, st);
  return 0;
}

// The mode is changed before the size, so a failed resize can leave the new mode in place.
// Resizing needs a descriptor open for writing, which a walk alone does not give.
int mox_vfs_wstat(mox_vfs_node* node, int set_mode, uint32_t mode, int set_size, int64_t size) {
  if (!node || node->fd < 0) return -9;
  if (set_mode && fchmod(node->fd, mode_t(mode & 0777)) != 0) return last_error();
  if (set_size) {
    if (node->is_dir) return -21;
    if (size < 0) return -22;
    if (ftruncate(node->fd, off_t(size)) != 0) return last_error();
  }
  return 0;
}

// Hands back a malloc'd array, which is non-null even when the directory is empty. Links and
// special files appear by name with a zeroed stat and the reason in unlisted.
int mox_vfs_readdir(const mox_vfs_node* dir, mox_vfs_dirent_t** entries, size_t* count) {
  if (!dir || !entries || !count || dir->fd < 0) return -9;
  *entries = nullptr;
  *count = 0;
  if (!dir->is_dir) return -20;
  // A fresh descriptor, so every listing starts at the beginning.
  const int fd = openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // From here on the stream owns fd, and closedir closes it; only when fdopendir fails must fd be
  // closed directly.
  DIR* d = fdopendir(fd);
  if (!d) {
    const int r = last_error();
    close(fd);
    return r;
  }
  size_t room = first_listing_room, n = 0;
  auto* list = static_cast<mox_vfs_dirent_t*>(malloc(room * sizeof(mox_vfs_dirent_t)));
  if (!list) {
    closedir(d);
    return -5;
  }
  while (dirent* e = readdir(d)) {
    const size_t len = strnlen(e->d_name, sizeof e->d_name);
    // Drops "." and "..", and also names that a walk would refuse, such as those containing a
    // colon or backslash.
    if (len == 0 || len >= 256 || mox_vfs_validate_component(e->d_name, len) != 0) continue;
    struct stat s{};
    // An entry that cannot be examined, for instance because it was deleted since readdir returned
    // it, is left out without failing the listing.
    if (fstatat(dir->fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (n == room) {
      // Room doubles from 32 to 64 and so on. The result goes into a separate pointer because a
      // failed realloc leaves the old list allocated, and it must still be freed.
      auto* grown = static_cast<mox_vfs_dirent_t*>(realloc(list, 2 * room * sizeof(mox_vfs_dirent_t)));
      if (!grown) {
        free(list);
        closedir(d);
        return -5;
      }
      list = grown;
      room *= 2;
    }
    memcpy(list[n].name, e->d_name, len + 1);
    list[n].st = mox_vfs_stat_t{};
    if (is_reg_or_dir(s)) {
      fill_stat(s, &list[n].st);
      list[n].unlisted = MOX_VFS_LISTED;
    } else {
      list[n].unlisted = S_ISLNK(s.st_mode) ? MOX_VFS_UNLISTED_SYMLINK : MOX_VFS_UNLISTED_OTHER;
    }
    ++n;
  }
  closedir(d);
  *entries = list;
  *count = n;
  return 0;
}

// Removes whatever the stored name in the parent directory now refers to; a directory must be
// empty, or the result is -39. The node keeps its descriptors and still has to be closed.
int mox_vfs_remove(mox_vfs_node* node) {
  if (!node || node->fd < 0) return -9;
  if (node->parent_fd < 0 || !node->leaf_name[0]) return -1;
  if (unlinkat(node->parent_fd, node->leaf_name, node->is_dir ? AT_REMOVEDIR : 0) != 0) return last_error();
  return 0;
}

// Moves the entry and makes the node follow it: parent and name are updated together, only after
// renameat succeeds. An existing regular file at the target is replaced.
int mox_vfs_rename(mox_vfs_node* node, const mox_vfs_node* dst_dir, const char* new_name) {
  if (!node || !dst_dir || !new_name || node->fd < 0) return -22;
  if (node->parent_fd < 0 || !node->leaf_name[0]) return -1;
  if (dst_dir->fd < 0 || !dst_dir->is_dir) return -20;
  if (!valid_name(new_name)) return -22;
  struct stat s{};
  // Nor over a device, a pipe or a socket: a file moved there would take the place of /dev/null
  // (a copy to it, made as root) for everyone.
  if (fstatat(dst_dir->fd, new_name, &s, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode))
    return -1;
  // The new parent descriptor is made before the move, so that a node can never end up
  // pairing its old directory with its new name (which would let a later open reach
  // another file) when descriptors run out.
  const int new_parent = dup_cloexec(dst_dir->fd);
  if (new_parent < 0) return last_error();
  if (renameat(node->parent_fd, node->leaf_name, dst_dir->fd, new_name) != 0) {
    const int r = last_error();
    close(new_parent);
    return r;
  }
  close(node->parent_fd);
  node->parent_fd = new_parent;
  memcpy(node->leaf_name, new_name, strlen(new_name) + 1);
  return 0;
}

// Accepts null. The pointer is invalid afterwards, whether or not the node was ever opened.
void mox_vfs_close(mox_vfs_node* node) {
  if (!node) return;
  close_fd(node->fd);
  close_fd(node->parent_fd);
  delete node;
}

}  // extern "C"
