/*
 * Writes a file by creating a temporary one in the target's directory and renaming it into place,
 * and makes directories, removes and renames over the same 9P fids. create_file_staged gathers the
 * fids into a VfsStagedFile, and writes and mode changes go through its temporary fid until
 * commit_staged or abort_or_close_staged releases them. A fid marked as owned has to be clunked by
 * its holder. A failed commit leaves the staged file open, so the caller still has to abort it.
 */
#include "mox_node_srv/vfs/vfs_staged.hpp"

#include <format>

#include <unistd.h>

#include "mox_native_core/vfs.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

namespace Vfs_client {

namespace {

using namespace Vfs9p;

// One step from dir to name exists; the walked fid is let go at once.
bool exists_in(VfsClient& c, std::uint32_t dir, const std::string& name) {
  auto w = walk(c, dir, {name});
  if (!w) return false;
  clunk(c, w->fid);
  return true;
}

// Where remove and rename find their source: (base, owned, the components to walk).
Text_result<Attachment> resolve_existing(VfsClient& c, std::string_view path, std::string_view root_text) {
  // A path that is neither absolute nor tilde starts from the base attach_for_path picks. One such
  // as /a/b/c attaches at its parent, a/b under the prefix, and leaves c to walk; that fid is new,
  // hence owned and the caller's to clunk.
  const auto p = trim_path(path);
  if (!is_absolute_or_tilde(p)) {
    auto a = attach_for_path(c, false, p);
    if (!a) return text_of(a.error());
    return std::move(*a);
  }
  auto [prefix, comps] = split_abs_prefix_and_tail(p);
  if (comps.empty()) return std::unexpected(std::string(root_text));
  const std::string last = comps.back();
  comps.pop_back();
  auto a = attach(c, 0, join_base_prefix(prefix, comps));
  if (!a) return text_of(a.error());
  return Attachment{a->fid, true, {last}};
}

}  // namespace

std::string staged_temp_name() {
  return std::format(".mox.xfer.{}.{}.tmp", static_cast<long>(::getpid()), Srv_common::next_temp_id());
}

Text_result<VfsStagedFile> create_file_staged(VfsClient& c, std::string_view path, std::uint32_t perm,
                                              bool overwrite) {
  auto a = attach_for_path(c, true, path);
  if (!a) return text_of(a.error());
  auto release_base = [&] {
    if (a->owned) clunk(c, a->fid);
  };
  // The name is checked before any directory is made, so a bad target leaves none behind. The test
  // for empty also guards back() here and end() - 1 below.
  if (a->comps.empty() || !Mox_native_core::vfs_validate_component(a->comps.back())) {
    release_base();
    return std::unexpected(std::string("invalid target filename"));
  }
  const std::string target = a->comps.back();
  // For a/b/f.txt the chain covers a and b. Directories made here remain even if a later step
  // fails.
  auto chain = ensure_dir_chain(c, a->fid, default_dir_perm,
                                std::vector<std::string>(a->comps.begin(), a->comps.end() - 1));
  if (!chain) {
    release_base();
    return text_of(chain.error());
  }
  const auto [parent, parent_owned] = *chain;
  auto release = [&] {
    if (parent_owned) clunk(c, parent);
    release_base();
  };
  // An early refusal, before a temporary file exists; commit_staged looks again because the target
  // may appear while the data is written.
  if (!overwrite && exists_in(c, parent, target)) {
    release();
    return std::unexpected(std::string("already exists"));
  }
  // Walking no names clones the fid. In 9P a create turns the fid it is given into the new file,
  // so the parent's own fid is kept apart for the rename at commit.
  auto clone = walk(c, parent, {});
  if (!clone) {
    release();
    return text_of(clone.error());
  }
  auto made = create_fid(c, clone->fid, staged_temp_name(), perm, mode_write | mode_excl, false);
  if (!made) {
    clunk(c, clone->fid);
    release();
    return text_of(made.error());
  }
  // From here the fids belong to the staged file and release is no longer called. The client is
  // held by pointer and must outlive every copy.
  VfsStagedFile s;
  s.client = &c;
  s.temp_fid = clone->fid;
  s.parent_fid = parent;
  s.parent_owned = parent_owned;
  s.base_fid = a->fid;
  s.base_owned = a->owned;
  s.target = target;
  s.overwrite = overwrite;
  s.iounit = made->iounit;
  return s;
}

std::uint32_t staged_iounit(const VfsStagedFile& s) { return s.iounit; }

Text_result<std::uint32_t> staged_write_at(const VfsStagedFile& s, std::int64_t offset, std::string data) {
  auto r = write_fid(*s.client, s.temp_fid, offset, std::move(data));
  if (!r) return text_of(r.error());
  return *r;
}

Text_result<void> staged_set_mode(const VfsStagedFile& s, std::uint32_t perm) {
  // Only the nine permission bits go out: 0100644 is sent as 0644.
  auto r = wstat_fid(*s.client, s.temp_fid, perm & 0777, std::nullopt);
  if (!r) return text_of(r.error());
  return {};
}

// Nothing here stops a second call; commit_staged and abort_or_close_staged come here only after
// winning the exchange on closed.
void close_staged_parents(const VfsStagedFile& s) {
  if (s.parent_owned) clunk(*s.client, s.parent_fid);
  if (s.base_owned) clunk(*s.client, s.base_fid);
}

Text_result<void> commit_staged(const VfsStagedFile& s) {
  VfsClient& c = *s.client;
  if (s.closed->load()) return std::unexpected(std::string("staged file already closed"));
  if (!s.overwrite && exists_in(c, s.parent_fid, s.target)) return std::unexpected(std::string("already exists"));
  auto r = rename_fid(c, s.temp_fid, s.parent_fid, s.target);
  if (!r && !renamed_despite(c, s.temp_fid, s.target, r.error())) return text_of(r.error());
  // Stored before the exchange on closed, so that an abort winning that exchange from now on
  // clunks the fid instead of removing the renamed file.
  s.committed->store(true);
  bool expected = false;
  if (s.closed->compare_exchange_strong(expected, true)) {
    clunk(c, s.temp_fid);
    close_staged_parents(s);
  }
  return {};
}

void abort_or_close_staged(const VfsStagedFile& s) {
  bool expected = false;
  if (!s.closed->compare_exchange_strong(expected, true)) return;
  // After the rename the fid names the target itself, so removing it would delete the committed
  // file. A 9P remove also gives up the fid, so the other branch needs no clunk.
  if (s.committed->load())
    clunk(*s.client, s.temp_fid);
  else
    (void)remove_fid(*s.client, s.temp_fid);
  close_staged_parents(s);
}

Text_result<void> mkdir_p(VfsClient& c, std::string_view path, std::uint32_t perm) {
  auto a = attach_for_path(c, true, path);
  if (!a) return text_of(a.error());
  auto chain = ensure_dir_chain(c, a->fid, perm, a->comps);
  if (chain && chain->second) clunk(c, chain->first);
  if (a->owned) clunk(c, a->fid);
  if (!chain) return text_of(chain.error());
  return {};
}

Text_result<void> remove(VfsClient& c, std::string_view path) {
  auto a = resolve_existing(c, path, "cannot remove root path");
  if (!a) return std::unexpected(a.error());
  // Starts as success. Errors are kept here rather than returned at once, so the base is released
  // in one place.
  Text_result<void> out;
  if (auto w = walk(c, a->fid, a->comps); !w) {
    out = text_of(w.error());
  } else if (auto r = remove_fid(c, w->fid); !r) {
    out = text_of(r.error());
  }
  if (a->owned) clunk(c, a->fid);
  return out;
}

Text_result<void> rename(VfsClient& c, std::string_view src, std::string_view dst) {
  auto s = resolve_existing(c, src, "cannot rename root path");
  if (!s) return std::unexpected(s.error());
  // Declared before the walk, so its destructor clunks an owned source base on every later return,
  // once with_fid is done.
  struct Src_base {
    VfsClient& c;
    const Attachment& a;
    ~Src_base() {
      if (a.owned) clunk(c, a.fid);
    }
  } src_base{c, *s};
  auto sw = walk(c, s->fid, s->comps);
  if (!sw) return text_of(sw.error());
  // The source is found before the destination is touched, so a missing source creates no
  // directories.
  return with_fid(c, sw->fid, [&](std::uint32_t src_fid) -> Text_result<void> {
    auto d = attach_for_path(c, true, dst);
    if (!d) return text_of(d.error());
    auto release_base = [&] {
      if (d->owned) clunk(c, d->fid);
    };
    if (d->comps.empty()) {
      release_base();
      return std::unexpected(std::string("invalid destination filename"));
    }
    auto chain = ensure_dir_chain(c, d->fid, default_dir_perm,
                                  std::vector<std::string>(d->comps.begin(), d->comps.end() - 1));
    if (!chain) {
      release_base();
      return text_of(chain.error());
    }
    auto r = rename_fid(c, src_fid, chain->first, d->comps.back());
    if (chain->second) clunk(c, chain->first);
    release_base();
    if (!r) return text_of(r.error());
    return {};
  });
}

}  // namespace Vfs_client
