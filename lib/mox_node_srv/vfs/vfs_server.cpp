/*
 * Answers the 9P-lite requests of one session: a frame is decoded, passed to the handler for its
 * message type, and the reply is encoded under the request's tag. Attach turns a capability into a
 * fid, walk derives further fids from it, and a fid must be opened or created before it can be
 * read or written. The handlers share the fid table, the capabilities and the descriptor count,
 * all under the server lock, while a fid's node is worked on under the entry's own lock. Handlers
 * hold entries by shared pointer, so an entry outlives its removal from the table until the last
 * of them is done. Refusals and file errors travel back as Rerror replies.
 */
#include "mox_node_srv/vfs/vfs_server.hpp"

#include <algorithm>

#include <sys/stat.h>

#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"

namespace Vfs_server {

namespace {

namespace Vfs = Mox_native_core::Vfs;
using namespace Vfs9p;
using Entry_ptr = std::shared_ptr<VfsFidEntry>;

// Plain comparisons keep the locale out of it and make bytes above 127 harmless, where
// std::isspace would need a cast for a negative char.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive it. Blanks inside are kept:
// " a b " gives "a b".
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_component(std::string_view n) { return Mox_native_core::vfs_validate_component(n).has_value(); }

// The caller must hold the server lock, since the table is read here. A success is told by an
// Rclunk, which is_refusal tests for, and that Rclunk is not meant to be sent. The closed test
// comes first, so a closed session answers 9 whatever the fid.
Vfs9pReply fid_refusal(const VfsServer& s, std::uint32_t fid, bool new_fid_check) {
  if (s.closed.load()) return rerr(9, "vfs closed");
  if (new_fid_check && s.fids.contains(fid)) return rerr(22, "fid already in use");
  if (s.fids.size() >= max_fids) return rerr(28, "fid quota exceeded");
  return Rclunk{};  // no refusal
}

bool is_refusal(const Vfs9pReply& r) { return std::holds_alternative<Rerror>(r); }

// Budget bookkeeping under the server lock: a fid's descriptors are taken before its node is
// opened and given back when the entry leaves the table.
bool take_fds(VfsServer& s) {
  // The budget is handed what the session already holds along with what it asks for. fds_held
  // grows only after a grant, so a refusal leaves nothing to undo.
  if (!s.budget->acquire(s.fds_held, fds_per_fid)) return false;
  s.fds_held += fds_per_fid;
  return true;
}
// Needs the server lock, as take_fds does, because fds_held is a plain integer. Both counts must
// move together: the destructor releases whatever fds_held still says.
void give_fds(VfsServer& s, std::int64_t n) {
  s.fds_held -= n;
  s.budget->release(n);
}

std::expected<VfsCapability, Vfs9pReply> lookup_cap(VfsServer& s, std::int64_t id) {
  // Id 0 stands for the session's own root and is built here on each call. It is not in the table,
  // where ids start at 1, so it neither expires nor can be revoked.
  if (id == 0) return VfsCapability{s.root, s.writable ? right_read | right_write | right_create : right_read,
                                    s.confined, std::nullopt};
  std::lock_guard g(s.lock);
  auto it = s.caps.find(id);
  if (it == s.caps.end()) return std::unexpected(rerr(13, "invalid capability id"));
  // Expiry is noticed only when the capability is next used; until then the entry stays in the
  // table.
  if (it->second.expiry && Srv_common::wall_now() > *it->second.expiry) {
    s.caps.erase(it);
    return std::unexpected(rerr(13, "capability expired"));
  }
  // Returned as a copy, so the attach can go on reading root and rights after the lock is
  // released, even if the capability is revoked meanwhile.
  return it->second;
}

// Splits at both kinds of slash and drops empty and "." parts: " a//./b\c " gives a, b, c.
// Absolute forms are refused before the split, because splitting would otherwise turn "/etc" into
// the relative name "etc". Of names starting with a tilde only "~" itself and "~" followed by a
// slash are refused; "~x" goes on as an ordinary component. An empty list means the capability's
// root.
std::expected<std::vector<std::string>, Vfs9pReply> split_subpath_confined(std::string_view sub) {
  sub = trim(sub);
  if (sub.empty() || sub == ".") return std::vector<std::string>{};
  if (sub.front() == '/' || sub.front() == '\\' || Srv_common::is_win_drive_prefix(sub) || sub == "~" ||
      sub.starts_with("~/") || sub.starts_with("~\\"))
    return std::unexpected(rerr(1, "absolute subpath denied in confined mode"));
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : sub) {
    if (c == '/' || c == '\\')
      flush();
    else
      cur += c;
  }
  // The last component has no slash after it and would be lost without this call.
  flush();
  for (const auto& c : out)
    if (!valid_component(c)) return std::unexpected(rerr(22, "invalid subpath component"));
  return out;
}

struct Walked {
  Vfs::Node node;  // empty when the walk ended on the start node
  std::vector<Qid> qids;
  Mox_native_core::VfsStat last{};
};
// The qids are those of the steps that succeeded before the failing one, so handle_walk can tell a
// failure at the first name from one further on.
struct Walk_failure {
  int code;
  std::vector<Qid> qids;
};

// The start node stays the caller's; every node in between is released as the walk moves on.
std::expected<Walked, Walk_failure> walk_from_node(const Vfs::Node& start, const std::vector<std::string>& names) {
  Walked w;
  for (const auto& name : names) {
    // This refers to w.node itself after the first step, so w.node may be replaced only at the end
    // of the round, when the child has been opened from it.
    const Vfs::Node& cur = w.node ? w.node : start;
    auto child = Vfs::walk_step(cur, name);
    if (!child) return std::unexpected(Walk_failure{child.error(), std::move(w.qids)});
    w.qids.push_back(qid_of_fd_stat(child->second));
    w.last = child->second;
    w.node = std::move(child->first);
  }
  return w;
}

Entry_ptr make_fid_entry(Vfs::Node node, int rights, std::string name, bool attach_root, bool directory) {
  auto e = std::make_shared<VfsFidEntry>();
  e->node = std::move(node);
  e->rights = rights;
  e->name = std::move(name);
  e->attach_root = attach_root;
  e->directory = directory;
  return e;
}

// Takes the entry's lock itself, so the caller must not hold it; handle_remove and handle_walk
// hold it already and close the node directly. Dropping the snapshot returns its bytes to the
// session's listing share at once, even if another request still holds the entry.
void close_entry_locked(VfsFidEntry& e) {
  std::lock_guard g(e.lock);
  Vfs::close(e.node);
  e.snapshot.reset();
}

// Finds the entry under the server lock, lets that lock go, and only then waits for the entry's
// lock, so a slow file operation on one fid does not stall the table. The work runs with the entry
// locked and must not call with_fid for the same fid, as the mutex is not recursive. A closed
// session looks the same as an unknown fid.
template <class Work>
Vfs9pReply with_fid(VfsServer& s, std::uint32_t fid, Work work) {
  Entry_ptr e;
  {
    std::lock_guard g(s.lock);
    if (!s.closed.load()) {
      auto it = s.fids.find(fid);
      if (it != s.fids.end()) e = it->second;
    }
  }
  if (!e) return rerr(9, "unknown fid");
  std::lock_guard g(e->lock);
  return work(*e);
}

Vfs9pReply handle_attach(VfsServer& s, const Tattach& m) {
  auto cap = lookup_cap(s, m.cap);
  if (!cap) return cap.error();
  {
    // The first of two checks. The descriptors are taken here, before anything is opened, and the
    // lock is then released for the file work; each failure from here on has to give them back.
    std::lock_guard g(s.lock);
    if (auto r = fid_refusal(s, m.fid, true); is_refusal(r)) return r;
    if (!take_fds(s)) return rerr(errno_fd_share, msg_fd_share);
  }
  // Takes the server lock, so it may be called only where that lock is not held. The last check
  // below already holds it and calls give_fds directly.
  auto give_back = [&] {
    std::lock_guard g(s.lock);
    give_fds(s, fds_per_fid);
  };
  Vfs::Node node;
  Mox_native_core::VfsStat st{};
  if (cap->confined) {
    auto comps = split_subpath_confined(m.subpath);
    if (!comps) {
      give_back();
      return comps.error();
    }
    auto root = Vfs::open_root(cap->root, false);
    if (!root) {
      give_back();
      return rerr_code(root.error());
    }
    // An empty subpath reuses the node and stat that open_root gave; otherwise the walk starts at
    // the root node and the node it ends on becomes the fid's.
    if (comps->empty()) {
      node = std::move(root->first);
      st = root->second;
    } else {
      auto w = walk_from_node(root->first, *comps);
      if (!w) {
        give_back();
        return rerr_code(w.error().code);
      }
      node = std::move(w->node);
      auto fst = Vfs::stat(node);
      if (!fst) {
        give_back();
        return rerr_code(fst.error());
      }
      st = *fst;
    }
  } else {
    const auto sub = trim(m.subpath);
    // Without confinement a subpath is resolved as a host path against the capability's root, and
    // an empty one or "." means the root itself.
    const std::string path = (sub.empty() || sub == ".") ? cap->root : std::string(sub);
    auto resolved = Srv_common::resolve_host_fs_path(cap->root, true, path, false);
    if (!resolved) {
      give_back();
      return rerr(2, resolved.error());
    }
    auto opened = Vfs::open_root(*resolved, true);
    if (!opened) {
      give_back();
      return rerr_code(opened.error());
    }
    node = std::move(opened->first);
    st = opened->second;
  }
  auto entry = make_fid_entry(std::move(node), cap->rights, "/", true, st.is_dir);
  {
    std::lock_guard g(s.lock);
    // The fid was counted at the first check; the table must not have filled past it meanwhile.
    if (s.closed.load() || s.fids.contains(m.fid) || s.fids.size() >= max_fids) {
      give_fds(s, fds_per_fid);
      return rerr(22, "fid attach race or quota exceeded");
    }
    s.fids.emplace(m.fid, std::move(entry));
  }
  return Rattach{qid_of_fd_stat(st), cap->rights};
}

// Registers a walked or cloned entry while the caller holds the walked fid's lock; the entry
// of a reused fid number is handed back to be closed.
Vfs9pReply register_entry(VfsServer& s, std::uint32_t fid, std::uint32_t newfid, Entry_ptr entry,
                          Entry_ptr& replaced) {
  std::lock_guard g(s.lock);
  if (s.closed.load()) return rerr(22, "newfid unavailable");
  // A walk onto its own fid swaps the entry in its slot and takes no new descriptors: the share
  // already counted for that fid carries over.
  if (newfid == fid) {
    auto it = s.fids.find(fid);
    if (it == s.fids.end()) return rerr(22, "newfid unavailable");
    replaced = std::exchange(it->second, std::move(entry));
    return Rclunk{};
  }
  // Tested again although handle_walk did so, because the server lock was released during the walk
  // and another request may have used the number or filled the table.
  if (s.fids.contains(newfid) || s.fids.size() >= max_fids) return rerr(22, "newfid unavailable");
  if (!take_fds(s)) return rerr(errno_fd_share, msg_fd_share);
  s.fids.emplace(newfid, std::move(entry));
  return Rclunk{};
}

Vfs9pReply handle_walk(VfsServer& s, const Twalk& m) {
  if (m.names.size() > max_walk) return rerr(22, "too many walk components");
  for (const auto& n : m.names)
    if (!valid_component(n)) return rerr(22, "invalid walk component");
  Entry_ptr e;
  {
    std::lock_guard g(s.lock);
    if (s.closed.load()) return rerr(9, "vfs closed");
    auto it = s.fids.find(m.fid);
    if (it == s.fids.end()) return rerr(9, "unknown fid");
    // Only a walk to a new number needs a free slot and a share. Testing this early spares the
    // file work when registration would be refused anyway.
    if (m.newfid != m.fid) {
      if (s.fids.contains(m.newfid)) return rerr(22, "newfid already in use");
      if (s.fids.size() >= max_fids) return rerr(28, "fid quota exceeded");
      if (!s.budget->acquire(s.fds_held, fds_per_fid)) return rerr(errno_fd_share, msg_fd_share);
      // Only a test: registration takes the share for good.
      s.budget->release(fds_per_fid);
    }
    e = it->second;
  }
  std::lock_guard g(e->lock);
  if (e->open) return rerr(22, "cannot walk an open fid");
  Entry_ptr replaced;
  if (m.names.empty()) {
    // With no names and the same number there is nothing to change. With another number this is a
    // clone: the new fid keeps the rights, the name and the attach_root mark of the old one.
    if (m.newfid == m.fid) return Rwalk{};
    auto c = Vfs::clone(e->node);
    if (!c) return rerr_code(c.error());
    auto entry = make_fid_entry(std::move(*c), e->rights, e->name, e->attach_root, e->directory);
    if (auto r = register_entry(s, m.fid, m.newfid, std::move(entry), replaced); is_refusal(r)) return r;
    return Rwalk{};
  }
  if (!e->directory) return rerr(20, "cannot walk non-directory fid");
  auto w = walk_from_node(e->node, m.names);
  if (!w) {
    // A walk that fails at its first name is an error. One that fails later answers the qids
    // reached so far and registers nothing: for a, b, c with c missing the client gets two qids
    // for three names, and newfid does not exist.
    if (w.error().qids.empty()) return rerr_code(w.error().code);
    return Rwalk{std::move(w.error().qids)};
  }
  auto entry = make_fid_entry(std::move(w->node), e->rights, m.names.back(), false, w->qids.back().is_dir);
  auto qids = std::move(w->qids);
  if (auto r = register_entry(s, m.fid, m.newfid, std::move(entry), replaced); is_refusal(r)) return r;
  // The replaced entry is the one whose lock is held here: its node goes without relocking.
  if (replaced) Vfs::close(replaced->node);
  return Rwalk{std::move(qids)};
}

// Frees the number first, so no later lookup finds the entry. A request that already has the
// pointer may still be using the node, which is why callers take the entry's lock before closing
// it.
Entry_ptr take_entry(VfsServer& s, std::uint32_t fid) {
  std::lock_guard g(s.lock);
  auto it = s.fids.find(fid);
  if (it == s.fids.end()) return nullptr;
  auto e = std::move(it->second);
  s.fids.erase(it);
  give_fds(s, fds_per_fid);
  return e;
}

Vfs9pReply handle_clunk(VfsServer& s, const Tclunk& m) {
  auto e = take_entry(s, m.fid);
  if (!e) return rerr(9, "unknown fid");
  close_entry_locked(*e);
  return Rclunk{};
}

// The fid is gone whatever the outcome: it leaves the table before the rights are looked at, and
// its node is closed after a refusal or a failed removal too. A client must not clunk it
// afterwards.
Vfs9pReply handle_remove(VfsServer& s, const Tremove& m) {
  auto e = take_entry(s, m.fid);
  if (!e) return rerr(9, "unknown fid");
  std::lock_guard g(e->lock);
  Vfs9pReply r = Rremove{};
  if (e->attach_root)
    r = rerr(1, "cannot remove attached root");
  else if (!(e->rights & right_write))
    r = rerr(13, "read-only: write right not granted");
  else if (auto rm = Vfs::remove(e->node); !rm)
    r = rerr_code(rm.error());
  Vfs::close(e->node);
  return r;
}

std::expected<std::string, Vfs9pReply> snapshot_dir_entries(VfsFidEntry& e) {
  std::vector<Vfs::Unlisted> others;
  auto list = Vfs::readdir(e.node, &others);
  if (!list) return std::unexpected(rerr_code(list.error()));
  std::vector<Vfs9pStat> stats;
  stats.reserve(list->size());
  for (auto& [name, st] : *list) stats.push_back(stat_of_fd_stat(std::move(name), st));
  // Directories come first, then names in byte order: a directory "z" precedes a file "a", and "B"
  // precedes "a". Reads by offset rely on the encoded bytes of one listing, not on this order.
  std::stable_sort(stats.begin(), stats.end(), [](const Vfs9pStat& a, const Vfs9pStat& b) {
    if (a.qid.is_dir != b.qid.is_dir) return a.qid.is_dir;
    return a.name < b.name;
  });
  auto bytes = encode_dir_entries(stats);
  // What is not served is still named after the entries, so that a copy can say what it left
  // out rather than pass it by unseen.
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  Unlisted_trailer t;
  // The count covers all unserved entries even when the names are cut off. With 3 of them and a
  // cap of 2, the trailer would say 3 and name the first two in sorted order.
  t.count = static_cast<std::uint32_t>(others.size());
  for (std::size_t i = 0; i < others.size() && i < max_unlisted_named; ++i)
    t.named.push_back(Unlisted_entry{std::move(others[i].name), others[i].symlink});
  add_unlisted_trailer(bytes, t);
  return bytes;
}

Vfs9pReply handle_open(VfsServer& s, const Topen& m) {
  return with_fid(s, m.fid, [&](VfsFidEntry& e) -> Vfs9pReply {
    if (e.open) return rerr(22, "fid already open");
    const bool writes = (m.mode & (mode_write | mode_trunc)) != 0;
    // A mode without write or truncate counts as a read even if its read bit is missing, so mode 0
    // needs the read right. Truncate alone needs the write right and not the read right.
    const bool reads = (m.mode & mode_read) != 0 || !writes;
    if (reads && !(e.rights & right_read)) return rerr(13, "read right not granted");
    if (writes && !(e.rights & right_write)) return rerr(13, "read-only: write right not granted");
    auto st = Vfs::open_node(e.node, m.mode);
    if (!st) return rerr_code(st.error());
    e.open = true;
    e.snapshot.reset();
    return Ropen{qid_of_fd_stat(*st), iounit};
  });
}

Vfs9pReply handle_create(VfsServer& s, const Tcreate& m) {
  return with_fid(s, m.fid, [&](VfsFidEntry& e) -> Vfs9pReply {
    if (e.open) return rerr(22, "fid already open");
    if (!e.directory) return rerr(20, "cannot create in file");
    if (!(e.rights & right_create)) return rerr(13, "read-only: create right not granted");
    // A directory needs only the create right, while a file comes back open and needs the write
    // right as well.
    if (!m.dir && !(e.rights & right_write)) return rerr(13, "read-only: write right not granted");
    if (!valid_component(m.name)) return rerr(22, "invalid create filename");
    // The mask keeps the nine permission bits, so a requested 04755 becomes 0755 and a client
    // cannot set the set-user-id bit this way.
    auto st = Vfs::create(e.node, m.name, static_cast<int>(m.perm & 0777), m.mode, m.dir);
    if (!st) return rerr_code(st.error());
    // From here the fid stands for the new file or directory, already open, and no longer for the
    // parent. A client that wants to create a second entry in the parent needs another fid for it.
    e.name = m.name;
    e.attach_root = false;
    e.directory = st->is_dir;
    e.open = true;
    e.snapshot.reset();
    return Rcreate{qid_of_fd_stat(*st), iounit};
  });
}

Vfs9pReply handle_read(VfsServer& s, const Tread& m) {
  if (!check_io_range(m.offset, m.count)) return rerr(22, "invalid or overflowing read range");
  return with_fid(s, m.fid, [&](VfsFidEntry& e) -> Vfs9pReply {
    if (!e.open) return rerr(9, "fid not open");
    if (!(e.rights & right_read)) return rerr(13, "read right not granted");
    const std::int64_t count = std::min<std::int64_t>(m.count, max_io);
    if (!e.directory) {
      auto data = Vfs::pread(e.node, m.offset, count);
      if (!data) return rerr_code(data.error());
      return Rread{std::move(*data)};
    }
    // Offset 0 makes a fresh listing, so starting over shows the directory as it is now; later
    // offsets are cut from the kept one, so changes in between cannot shift entries. The old
    // listing is dropped first, or it would count against the share its replacement needs.
    if (m.offset == 0 || !e.snapshot) {
      e.snapshot.reset();
      // A share too full for another listing as large as the last one is refused before the
      // directory is read: refusals must not cost what they refuse.
      const std::int64_t held_now = s.listing_bytes->load();
      // The size of the session's latest listing serves as the estimate. With 11 MiB held and a
      // last listing of 6 MiB, the sum of 17 MiB passes the 16 MiB limit and is refused; with
      // nothing held the read goes ahead whatever the estimate.
      if (held_now > 0 && held_now + s.last_listing_bytes.load() > max_listing_bytes)
        return rerr(errno_listing_share, msg_listing_share);
      auto snap = snapshot_dir_entries(e);
      if (!snap) return snap.error();
      // Stored before the share is asked for, so that even a listing refused just below sharpens
      // the next estimate.
      s.last_listing_bytes.store(static_cast<std::int64_t>(snap->size()));
      auto held = Dir_listing::take(std::move(*snap), s.listing_bytes);
      if (!held) return rerr(errno_listing_share, msg_listing_share);
      e.snapshot.emplace(std::move(*held));
    }
    const std::string& snap = e.snapshot->bytes();
    // An empty answer marks the end of the listing. Testing the offset first matters, since substr
    // throws for a position past the end, while it shortens a count that reaches too far: 1000
    // bytes read at 900 with a count of 512 give 100.
    if (static_cast<std::uint64_t>(m.offset) >= snap.size() || count == 0) return Rread{};
    return Rread{snap.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(count))};
  });
}

Vfs9pReply handle_write(VfsServer& s, const Twrite& m) {
  // The size is tested before the cast and the range check, so the reply is a refusal and not a
  // partial write.
  if (m.data.size() > max_io || !check_io_range(m.offset, static_cast<std::int64_t>(m.data.size())))
    return rerr(22, "invalid or overflowing write range");
  return with_fid(s, m.fid, [&](VfsFidEntry& e) -> Vfs9pReply {
    if (!e.open) return rerr(9, "fid not open");
    if (e.directory) return rerr(21, "cannot write to directory");
    if (!(e.rights & right_write)) return rerr(13, "read-only: write right not granted");
    auto n = Vfs::pwrite(e.node, m.offset, m.data);
    if (!n) return rerr_code(n.error());
    return Rwrite{static_cast<std::uint32_t>(*n)};
  });
}

Vfs9pReply handle_stat(VfsServer& s, const Tstat& m) {
  return with_fid(s, m.fid, [&](VfsFidEntry& e) -> Vfs9pReply {
    auto st = Vfs::stat(e.node);
    if (!st) return rerr_code(st.error());
    // An attached fid goes by "/" even when its subpath led deeper, so the host's path does not
    // appear in the reply.
    return Rstat{stat_of_fd_stat(e.attach_root ? "/" : e.name, *st)};
  });
}

// The served root's own mode is the host's to set: a client that opened it to all (0777) would
// hand every local user the tree, and one that closed it (0) would lock the node out of it.
bool is_served_root(const VfsServer& s, const VfsFidEntry& e) {
  struct stat root {};
  // The attach_root mark would not do here: an attach with a subpath sets it for a deeper
  // directory as well, and a walk can arrive at the root from a capability that starts above it.
  auto st = Vfs::stat(e.node);
  return st && st->is_dir && ::stat(s.root.c_str(), &root) == 0 && static_cast<std::uint64_t>(root.st_ino) == st->path_id;
}

Vfs9pReply handle_wstat(VfsServer& s, const Twstat& m) {
  return with_fid(s, m.fid, [&](VfsFidEntry& e) -> Vfs9pReply {
    if (!(e.rights & right_write)) return rerr(13, "read-only: write right not granted");
    // Only a mode change is barred on the root; a request without one goes on to the file layer.
    if (m.mode && is_served_root(s, e)) return rerr(1, "cannot change the mode of the served root");
    std::optional<int> mode;
    if (m.mode) mode = static_cast<int>(*m.mode & 0777);
    auto r = Vfs::wstat(e.node, mode, m.size);
    if (!r) return rerr_code(r.error());
    return Rwstat{};
  });
}

Vfs9pReply handle_rename(VfsServer& s, const Trename& m) {
  if (!valid_component(m.name)) return rerr(22, "invalid rename target name");
  // Also a condition for the locking below: one fid in both roles would have this thread lock the
  // same mutex twice.
  if (m.fid == m.dirfid) return rerr(22, "cannot rename fid onto itself");
  Entry_ptr src, dst;
  {
    std::lock_guard g(s.lock);
    if (s.closed.load()) return rerr(9, "unknown fid");
    auto a = s.fids.find(m.fid);
    auto b = s.fids.find(m.dirfid);
    if (a == s.fids.end() || b == s.fids.end()) return rerr(9, "unknown fid");
    src = a->second;
    dst = b->second;
  }
  // Ascending fid order, so two renames with the roles swapped cannot block each other.
  std::unique_lock first(m.fid < m.dirfid ? src->lock : dst->lock);
  std::unique_lock second(m.fid < m.dirfid ? dst->lock : src->lock);
  if (src->attach_root) return rerr(1, "cannot rename attached root");
  if (!dst->directory) return rerr(20, "rename destination is not a directory");
  if (!(src->rights & right_write) || !(dst->rights & right_create) || !(dst->rights & right_write))
    return rerr(13, "read-only: rename right not granted");
  auto r = Vfs::rename(src->node, dst->node, m.name);
  if (!r) return rerr_code(r.error());
  // A later stat of this fid answers with this stored name, so it has to follow the rename.
  src->name = m.name;
  src->attach_root = false;
  return Rrename{};
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// Reserves the bytes before the listing exists. Without the test for cur above 0, a directory
// larger than the whole limit could never be read: 20 MiB is taken when nothing is held, while 7
// MiB on top of 10 MiB is refused. A failed exchange reloads cur, so the limit is tested again
// against the new total.
std::optional<Dir_listing> Dir_listing::take(std::string bytes, const Counter& held) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  std::int64_t cur = held->load();
  do {
    if (cur > 0 && cur + n > max_listing_bytes) return std::nullopt;
  } while (!held->compare_exchange_weak(cur, cur + n));
  return Dir_listing(std::move(bytes), held);
}

// A listing that was moved from has an empty held_ and subtracts nothing, so the bytes are given
// back once. The amount is taken from bytes_, which must therefore keep its size while the listing
// lives. The counter is shared and may outlast the server.
Dir_listing::~Dir_listing() {
  if (held_) held_->fetch_sub(static_cast<std::int64_t>(bytes_.size()));
}

VfsServer::~VfsServer() {
  // A session that was never closed still gives its descriptors back.
  if (budget) {
    budget->release(fds_held);
    budget->leave();
  }
}

// Joins the budget here and leaves it in the destructor. The server keeps a plain pointer, so a
// budget passed in must outlive it.
Server_ptr create(bool confined, std::string root, bool writable, Fd_budget* budget) {
  auto s = std::make_shared<VfsServer>();
  s->root = std::move(root);
  s->confined = confined;
  s->writable = writable;
  s->budget = budget ? budget : &Fd_budget::process();
  s->budget->join();
  return s;
}

std::int64_t mint_capability(VfsServer& s, bool confined, std::optional<double> ttl, std::string root, int rights) {
  std::lock_guard g(s.lock);
  const std::int64_t id = s.next_cap++;
  // On a read-only server the write and create rights are dropped here without an error: a request
  // for read, write and create yields read alone.
  if (!s.writable) rights &= right_read | right_spare;
  std::optional<double> expiry;
  if (ttl) expiry = Srv_common::wall_now() + *ttl;
  s.caps[id] = VfsCapability{std::move(root), rights, confined, expiry};
  return id;
}

// Fids already attached keep working, since the rights were copied into their entries; only new
// attaches fail. An unknown id is ignored.
void revoke_capability(VfsServer& s, std::int64_t id) {
  std::lock_guard g(s.lock);
  s.caps.erase(id);
}

std::size_t open_fid_count(VfsServer& s) {
  std::lock_guard g(s.lock);
  return s.fids.size();
}

// The flag goes up first, so that lookups and registrations under the server lock refuse from then
// on. Entries are gathered under that lock but closed after it is released, because closing waits
// for each fid's lock and a running walk holds one while it asks for the server lock. A second
// call finds empty tables.
void close_all(VfsServer& s) {
  s.closed.exchange(true);
  std::vector<Entry_ptr> gathered;
  {
    std::lock_guard g(s.lock);
    for (auto& [fid, e] : s.fids) gathered.push_back(std::move(e));
    s.fids.clear();
    s.caps.clear();
    give_fds(s, s.fds_held);
  }
  for (auto& e : gathered) close_entry_locked(*e);
}

Vfs9p::Qid qid_of_fd_stat(const Mox_native_core::VfsStat& st) {
  return Qid{st.is_dir, static_cast<std::int32_t>(st.version), static_cast<std::int64_t>(st.path_id)};
}

Vfs9p::Vfs9pStat stat_of_fd_stat(std::string name, const Mox_native_core::VfsStat& st) {
  // The mask strips the file type from the mode, 0100644 becoming 0644; whether it is a directory
  // is told by the qid.
  return Vfs9pStat{std::move(name), qid_of_fd_stat(st), static_cast<std::uint32_t>(st.mode) & 0777, st.size,
                   st.mtime_ns};
}

Vfs9p::Vfs9pReply rerr(int code, std::string_view text) { return Rerror{errno_of_u16(code), std::string(text)}; }

Vfs9p::Vfs9pReply rerr_code(int n) {
  // The text is made from the converted number, so code and text in the reply agree.
  const auto e = errno_of_u16(n);
  return Rerror{e, errno_to_string(e)};
}

Vfs9p::Vfs9pReply handle_req(VfsServer& s, const Vfs9p::Vfs9pRequest& req) {
  // The visit has to cover each message type, so a new one added to the request variant does not
  // compile until it has a handler here.
  return std::visit(Overload{
                        [&](const Tattach& m) { return handle_attach(s, m); },
                        [&](const Twalk& m) { return handle_walk(s, m); },
                        [&](const Topen& m) { return handle_open(s, m); },
                        [&](const Tcreate& m) { return handle_create(s, m); },
                        [&](const Tread& m) { return handle_read(s, m); },
                        [&](const Twrite& m) { return handle_write(s, m); },
                        [&](const Tclunk& m) { return handle_clunk(s, m); },
                        [&](const Tstat& m) { return handle_stat(s, m); },
                        [&](const Twstat& m) { return handle_wstat(s, m); },
                        [&](const Tremove& m) { return handle_remove(s, m); },
                        [&](const Trename& m) { return handle_rename(s, m); },
                    },
                    req);
}

std::string handle_frame(VfsServer& s, std::string_view bytes) { return handle_frame(s, bytes, {}); }

std::string handle_frame(VfsServer& s, std::string_view bytes, std::string_view reply_prefix) {
  auto d = decode_req(bytes, 0);
  // A frame that cannot be decoded yields no tag, so the refusal goes out under tag 0.
  if (!d) return encode_resp(0, rerr(22, "malformed 9P-lite request"), reply_prefix);
  return encode_resp(d->tag, handle_req(s, d->msg), reply_prefix);
}

}  // namespace Vfs_server
