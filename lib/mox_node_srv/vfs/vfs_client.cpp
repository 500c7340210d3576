/*
 * Speaks the request and reply protocol for one client and turns each operation into a Result.
 * Every fid operation goes through call, which encodes a request with a fresh tag, hands it to the
 * client's send function and sorts the outcome into a reply or an error. On top of that sit the
 * path functions: they split a path, choose a base fid (the cached root or a new attachment) and
 * walk or create directories from there. Whoever receives a fid marked as owned, or one from walk,
 * has to clunk it; the cached root fid stays with the client until close. Threads share the root
 * under the lock, while the tag counter is atomic.
 */
#include "mox_node_srv/vfs/vfs_client.hpp"

#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_node_srv/vfs/vfs_server.hpp"

namespace Vfs_client {

namespace {

using namespace Vfs9p;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

// The reply when it is of kind R; any other kind is errno 5 with the request's text.
template <class R>
Result<R> expect(Result<Vfs9pReply> r, std::string_view unexpected_text) {
  // An error from call passes through unchanged, so the server's errno survives; only a reply of
  // the wrong kind gets the given text.
  if (!r) return std::unexpected(r.error());
  if (auto* m = std::get_if<R>(&*r)) return std::move(*m);
  return std::unexpected(eio(std::string(unexpected_text)));
}

// Both slash kinds separate, and empty and "." parts are dropped: "a//./b\c/" gives a, b, c. A
// ".." is kept as an ordinary name.
std::vector<std::string> split_slashes(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char ch : s) {
    if (ch == '/' || ch == '\\')
      flush();
    else
      cur += ch;
  }
  // The last name has no separator after it, so it is pushed here.
  flush();
  return out;
}

std::int64_t errno_number(const Vfs9pErrno& e) { return errno_to_u16(e); }

}  // namespace

// The counter sits behind a shared pointer because std::function copies its callable: copies of
// the allocator go on counting together.
Fid_alloc_fn make_default_fid_alloc(std::uint32_t start) {
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(start);
  return [counter]() -> std::uint32_t {
    for (;;) {
      const std::uint32_t fid = counter->fetch_add(1) & fid_mask;
      if (fid >= first_fid) return fid;
      // Reached after the mask wraps: 0x40000000 becomes 0, which lies below first_fid, so
      // counting restarts and the next turn yields 10. Fids 0 to 9 are never handed out here.
      counter->store(first_fid);
    }
  };
}

Client_ptr create(std::string label, Send_fn send, Generation_fn generation, Fid_alloc_fn alloc,
                  std::function<void()> close_hook) {
  auto c = std::make_shared<VfsClient>();
  c->label = std::move(label);
  c->send = std::move(send);
  c->generation = std::move(generation);
  // An empty alloc selects the default allocator, which is how of_local gets its fids.
  c->alloc_fid = alloc ? std::move(alloc) : make_default_fid_alloc();
  c->close_hook = std::move(close_hook);
  return c;
}

// The lambdas for sending, batching and closing each hold the server's shared pointer, so it lives
// at least as long as the client. The generation is constantly 0, hence a cached root never goes
// stale through a reconnect.
Client_ptr of_local(std::string root, std::string label, bool confined, bool writable) {
  auto server = Vfs_server::create(confined, std::move(root), writable);
  auto c = create(
      std::move(label),
      [server](std::string_view req) -> std::expected<std::string, std::string> {
        return Vfs_server::handle_frame(*server, req);
      },
      [] { return std::int64_t{0}; }, {}, [server] { Vfs_server::close_all(*server); });
  // In the same process a batch is the requests handled in turn: no round trip to save, but the
  // batched copy paths work here as they do over a link.
  c->send_batch = [server](const std::vector<std::string>& reqs, bool want) {
    std::vector<std::expected<std::string, std::string>> out;
    for (const auto& r : reqs) {
      // Each request is handled even when no replies are wanted; only the collecting is skipped.
      auto rep = Vfs_server::handle_frame(*server, r);
      if (want) out.emplace_back(std::move(rep));
    }
    return out;
  };
  c->batch_in_order = [] { return true; };
  return c;
}

const std::string& label(const VfsClient& c) { return c.label; }

// The root is taken out under the lock but clunked after its release, since a clunk is a full
// request. A second close finds no root to clunk, though the hook runs again. The clunk precedes
// the hook because the hook may end what answers requests, as close_all does for a local server.
void close(VfsClient& c) {
  std::optional<Root_attachment> root;
  {
    std::lock_guard g(c.lock);
    root = std::exchange(c.root, std::nullopt);
  }
  if (root) clunk(c, root->fid);
  if (c.close_hook) c.close_hook();
}

// Tags run from 1 to 65535, then on through 0.
std::uint16_t alloc_tag(VfsClient& c) { return static_cast<std::uint16_t>(c.next_tag.fetch_add(1) % 65536); }
std::uint32_t alloc_fid(VfsClient& c) { return c.alloc_fid(); }

// Three failures end up as one error type: a transport failure and an undecodable reply both
// become errno 5, while an Rerror keeps the server's own errno and text. A caller that sees errno
// 5 therefore can't tell whether the request was carried out; renamed_despite deals with that
// case.
Result<Vfs9pReply> call(VfsClient& c, const Vfs9pRequest& req) {
  const auto bytes = encode_req(alloc_tag(c), req);
  auto reply = c.send(bytes);
  if (!reply) return std::unexpected(eio(reply.error()));
  auto d = decode_resp(*reply, 0);
  if (!d) return std::unexpected(eio("malformed 9P-lite reply"));
  if (auto* e = std::get_if<Rerror>(&d->msg)) return std::unexpected(Vfs9pError{e->err, std::move(e->text)});
  return std::move(d->msg);
}

// A text of nothing but blanks counts as missing, and the errno's own wording takes its place.
std::string err_to_string(const Vfs9pError& e) {
  for (char ch : e.text)
    if (!is_blank(ch)) return e.text;
  return errno_to_string(e.err);
}

Result<Attached> attach(VfsClient& c, std::int64_t cap, std::string subpath) {
  const std::uint32_t fid = alloc_fid(c);
  auto r = call(c, Tattach{fid, cap, std::move(subpath)});
  if (!r) return std::unexpected(r.error());
  auto* a = std::get_if<Rattach>(&*r);
  if (!a) {
    // A reply of the wrong kind leaves open whether the server bound the fid, so it is released to
    // be sure.
    clunk(c, fid);
    return std::unexpected(eio("unexpected reply to Tattach"));
  }
  return Attached{fid, a->qid, a->rights};
}

// With no names this clones fid: zero qids match zero names and newfid stands for the same object.
// Callers use that to get a fid they may change or clunk. The original fid stays valid either way.
Result<Walked> walk(VfsClient& c, std::uint32_t fid, std::vector<std::string> names) {
  const std::uint32_t newfid = alloc_fid(c);
  // Counted before names is moved into the request.
  const std::size_t n = names.size();
  auto r = call(c, Twalk{fid, newfid, std::move(names)});
  if (!r) return std::unexpected(r.error());
  auto* w = std::get_if<Rwalk>(&*r);
  if (!w) {
    clunk(c, newfid);
    return std::unexpected(eio("unexpected reply to Twalk"));
  }
  // The server makes newfid only on a complete walk: nothing to clunk on a partial one.
  if (w->qids.size() != n) return std::unexpected(Vfs9pError{Known_errno::enoent, "not found"});
  return Walked{newfid, std::move(w->qids)};
}

Result<Opened> open_fid(VfsClient& c, std::uint32_t fid, int mode) {
  auto r = expect<Ropen>(call(c, Topen{fid, mode}), "unexpected reply to Topen");
  if (!r) return std::unexpected(r.error());
  return Opened{r->qid, r->iounit};
}

Result<Opened> create_fid(VfsClient& c, std::uint32_t fid, std::string name, std::uint32_t perm, int mode, bool dir) {
  auto r = expect<Rcreate>(call(c, Tcreate{fid, std::move(name), perm, mode, dir}), "unexpected reply to Tcreate");
  if (!r) return std::unexpected(r.error());
  return Opened{r->qid, r->iounit};
}

Result<std::string> read_fid(VfsClient& c, std::uint32_t fid, std::int64_t offset, std::uint32_t count) {
  auto r = expect<Rread>(call(c, Tread{fid, offset, count}), "unexpected reply to Tread");
  if (!r) return std::unexpected(r.error());
  return std::move(r->data);
}

// The returned count is what the server took and may be below data's size; write_chunks_to_fid
// sends the remainder.
Result<std::uint32_t> write_fid(VfsClient& c, std::uint32_t fid, std::int64_t offset, std::string data) {
  auto r = expect<Rwrite>(call(c, Twrite{fid, offset, std::move(data)}), "unexpected reply to Twrite");
  if (!r) return std::unexpected(r.error());
  return r->count;
}

Result<Vfs9pStat> stat_fid(VfsClient& c, std::uint32_t fid) {
  auto r = expect<Rstat>(call(c, Tstat{fid}), "unexpected reply to Tstat");
  if (!r) return std::unexpected(r.error());
  return std::move(r->stat);
}

Result<void> wstat_fid(VfsClient& c, std::uint32_t fid, std::optional<std::uint32_t> mode,
                       std::optional<std::int64_t> size) {
  auto r = expect<Rwstat>(call(c, Twstat{fid, mode, size}), "unexpected reply to Twstat");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> remove_fid(VfsClient& c, std::uint32_t fid) {
  auto r = expect<Rremove>(call(c, Tremove{fid}), "unexpected reply to Tremove");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> rename_fid(VfsClient& c, std::uint32_t fid, std::uint32_t dirfid, std::string name) {
  auto r = expect<Rrename>(call(c, Trename{fid, dirfid, std::move(name)}), "unexpected reply to Trename");
  if (!r) return std::unexpected(r.error());
  return {};
}

// The outcome is dropped: clunks run in cleanup, where a failure must not replace the result
// already in hand.
void clunk(VfsClient& c, std::uint32_t fid) { (void)call(c, Tclunk{fid}); }

// Returns a view into the caller's characters, so these must outlive it.
std::string_view trim_path(std::string_view p) {
  while (!p.empty() && is_blank(p.front())) p.remove_prefix(1);
  while (!p.empty() && is_blank(p.back())) p.remove_suffix(1);
  return p;
}

std::vector<std::string> split_rel_components(std::string_view path) { return split_slashes(trim_path(path)); }

// "~name" is not absolute: only "~" alone or followed by a slash is, so "~name/x" is taken
// relative to the root.
bool is_absolute_or_tilde(std::string_view path) {
  const auto p = trim_path(path);
  if (p.empty()) return false;
  return p.front() == '/' || p.front() == '\\' || Srv_common::is_win_drive_prefix(p) || p == "~" ||
         p.starts_with("~/") || p.starts_with("~\\");
}

// Gives the part that can always be attached and the names under it: "/etc/hosts" gives "/" with
// etc, hosts; "~/a" gives "~" with a; "C:/x/y" gives "C:/" with x, y.
std::pair<std::string, std::vector<std::string>> split_abs_prefix_and_tail(std::string_view path) {
  const std::string n = Srv_common::normalize_host_path(path);
  if (n == "/" || n == "~") return {n, {}};
  // The size test covers a bare "C:", where substr(3) would throw.
  if (Srv_common::is_win_drive_prefix(n))
    return {n.substr(0, 2) + "/", n.size() <= 3 ? std::vector<std::string>{} : split_slashes(n.substr(3))};
  if (n.starts_with("~/")) return {"~", split_slashes(n.substr(2))};
  if (n.starts_with("/")) return {"/", split_slashes(n.substr(1))};
  return {"", split_slashes(n)};
}

std::string join_base_prefix(std::string_view prefix, const std::vector<std::string>& comps) {
  if (comps.empty()) return std::string(prefix);
  std::string out(prefix);
  // "/" and "C:/" already end in a slash, "~" does not: "/" with etc gives "/etc", "~" with a
  // gives "~/a".
  if (!out.ends_with("/")) out += '/';
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

// The attach runs outside the lock, so two threads may both attach; the second check keeps the
// first one stored and the other fid is clunked. The generation is read before attaching: if the
// connection changes meanwhile, the entry carries the older number and the next call attaches
// anew.
Result<std::pair<std::uint32_t, int>> ensure_root_fid(VfsClient& c) {
  const std::int64_t g = c.generation();
  {
    std::lock_guard lk(c.lock);
    if (c.root && c.root->generation == g) return std::pair{c.root->fid, c.root->rights};
  }
  auto a = attach(c, 0, "");
  if (!a) return std::unexpected(a.error());
  std::optional<std::uint32_t> surplus;
  std::pair<std::uint32_t, int> answer;
  {
    std::lock_guard lk(c.lock);
    if (c.root && c.root->generation == g) {
      surplus = a->fid;  // another thread won the race
    } else {
      // An attachment of an older connection died with it: it is neither clunked nor used.
      c.root = Root_attachment{g, a->fid, a->rights};
    }
    answer = {c.root->fid, c.root->rights};
  }
  if (surplus) clunk(c, *surplus);
  return answer;
}

// A relative path, the empty one included, starts at the cached root, which is not owned. An
// absolute path is attached whole when deep is false, so it must exist. With deep, the object may
// be missing: the names not yet reached come back in comps.
Result<Attachment> attach_for_path(VfsClient& c, bool deep, std::string_view path) {
  const auto p = trim_path(path);
  if (!is_absolute_or_tilde(p)) {
    auto root = ensure_root_fid(c);
    if (!root) return std::unexpected(root.error());
    return Attachment{root->first, false, split_rel_components(p)};
  }
  if (!deep) {
    auto a = attach(c, 0, std::string(p));
    if (!a) return std::unexpected(a.error());
    return Attachment{a->fid, true, {}};
  }
  auto [prefix, comps] = split_abs_prefix_and_tail(p);
  if (comps.empty()) {
    auto a = attach(c, 0, prefix);
    if (!a) return std::unexpected(a.error());
    return Attachment{a->fid, true, {}};
  }
  // The deepest existing directory above the named object: the object itself is never attached.
  std::vector<std::string> candidates(comps.begin(), comps.end() - 1);
  std::vector<std::string> missing{comps.back()};
  // For "/a/b/c.txt" this tries "/a/b", then "/a", then "/", while comps grows from c.txt to b,
  // c.txt and then a, b, c.txt.
  for (;;) {
    auto a = attach(c, 0, join_base_prefix(prefix, candidates));
    if (!a) {
      const auto n = errno_number(a.error().err);
      // Errno 1 and 13 mean access was refused, which a higher directory would only hide; other
      // errors move the climb up until the prefix itself has failed.
      if (n == 1 || n == 13 || candidates.empty()) return std::unexpected(a.error());
    } else if (a->qid.is_dir) {
      return Attachment{a->fid, true, std::move(missing)};
    } else {
      // A file in the middle of the path also moves into the missing names; ensure_dir_chain then
      // meets it and reports that it is no directory.
      clunk(c, a->fid);
      if (candidates.empty()) return std::unexpected(Vfs9pError{Known_errno::enotdir, "attach target is not a directory"});
    }
    missing.insert(missing.begin(), std::move(candidates.back()));
    candidates.pop_back();
  }
}

// Returns the fid of the last directory, creating those that are absent. With empty comps that is
// base itself with owned false, so the caller must not clunk it on the chain's account. Given a,
// b, c where only a exists, the full walk fails, a is walked, b and c are created and walked, and
// the fids of a and b are clunked on the way.
Result<std::pair<std::uint32_t, bool>> ensure_dir_chain(VfsClient& c, std::uint32_t base, std::uint32_t perm,
                                                        const std::vector<std::string>& comps) {
  std::uint32_t cur = base;
  bool owned = false;
  auto fail = [&](Vfs9pError e, std::optional<std::uint32_t> clone) -> Result<std::pair<std::uint32_t, bool>> {
    if (clone) clunk(c, *clone);
    if (owned) clunk(c, cur);
    return std::unexpected(std::move(e));
  };
  // A walk ends on a file as readily as on a directory: only its qid tells a chain that runs into
  // a file, which is no directory made.
  auto not_dir = [](const Walked& w) { return !w.qids.empty() && !w.qids.back().is_dir; };
  const Vfs9pError enotdir{Known_errno::enotdir, "not a directory"};
  // The directories are there nearly always (a copy makes them first): one walk down the whole
  // chain, and name by name only when it stops short.
  if (comps.size() > 1)
    if (auto all = walk(c, base, comps)) {
      if (!not_dir(*all)) return std::pair{all->fid, true};
      clunk(c, all->fid);
      return std::unexpected(enotdir);
    }
  for (const auto& name : comps) {
    auto w = walk(c, cur, {name});
    if (w && not_dir(*w)) return fail(enotdir, w->fid);
    if (!w) {
      // Only errno 2, no such name, leads to creating; walk reports a partial walk the same way.
      if (errno_number(w.error().err) != 2) return fail(w.error(), std::nullopt);
      // A create turns the fid it is given into the new object, so a clone is spent on it and cur
      // stays the parent for the walk that follows.
      auto clone = walk(c, cur, {});
      if (!clone) return fail(clone.error(), std::nullopt);
      // Without the exclusive bit an existing directory is accepted: a racing creator is no error.
      auto made = create_fid(c, clone->fid, name, perm, mode_read | mode_dir, true);
      if (!made) return fail(made.error(), clone->fid);
      clunk(c, clone->fid);
      w = walk(c, cur, {name});
      if (!w) return fail(w.error(), std::nullopt);
    }
    // The parent is released only once the child's fid is in hand, and never when it is base,
    // which belongs to the caller.
    if (owned) clunk(c, cur);
    cur = w->fid;
    owned = true;
  }
  return std::pair{cur, owned};
}

}  // namespace Vfs_client
