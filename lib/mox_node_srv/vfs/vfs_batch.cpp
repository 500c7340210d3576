#include "mox_node_srv/vfs/vfs_batch.hpp"

#include <algorithm>
#include <utility>

#include "mox_node_srv/vfs/vfs_staged.hpp"

namespace Vfs_client {

namespace {

using namespace Vfs9p;

Result<Vfs9pReply> decoded(std::expected<std::string, std::string> reply) {
  if (!reply) return std::unexpected(eio(std::move(reply.error())));
  auto d = decode_resp(*reply, 0);
  if (!d) return std::unexpected(eio("malformed 9P-lite reply"));
  if (auto* e = std::get_if<Rerror>(&d->msg)) return std::unexpected(Vfs9pError{e->err, std::move(e->text)});
  return std::move(d->msg);
}

bool in_order(const VfsClient& c) { return c.send_batch && c.batch_in_order && c.batch_in_order(); }

// Steps of requests, each depending only on the ones before it: in one sending where the server
// keeps their order, else one sending (one round trip) a step. The replies in the steps' order.
std::vector<Result<Vfs9pReply>> run_steps(VfsClient& c, std::vector<std::vector<Vfs9pRequest>> steps) {
  std::vector<Result<Vfs9pReply>> out;
  if (in_order(c)) {
    std::vector<Vfs9pRequest> all;
    for (auto& s : steps) std::move(s.begin(), s.end(), std::back_inserter(all));
    return call_batch(c, std::move(all));
  }
  for (auto& s : steps) {
    auto r = call_batch(c, std::move(s));
    std::move(r.begin(), r.end(), std::back_inserter(out));
  }
  return out;
}

template <class R>
const R* reply_of(const Result<Vfs9pReply>& r) {
  return r ? std::get_if<R>(&*r) : nullptr;
}

std::string text_or(const Result<Vfs9pReply>& r, std::string_view unexpected) {
  return r ? std::string(unexpected) : err_to_string(r.error());
}

// The directory as a fid of its own (walked from where its path attaches), and the attachment
// to let go with it.
struct Dir_fid {
  Attachment base;
  std::uint32_t fid = 0;
};

Text_result<Dir_fid> dir_attachment(VfsClient& c, std::string_view dir) {
  auto a = attach_for_path(c, false, dir);
  if (!a) return std::unexpected(err_to_string(a.error()));
  return Dir_fid{std::move(*a), alloc_fid(c)};
}

// The clunks that end a batch: their outcome changes nothing, so nobody waits for them.
void let_go(VfsClient& c, std::vector<Vfs9pRequest> reqs, const Dir_fid& d) {
  reqs.push_back(Tclunk{d.fid});
  if (d.base.owned) reqs.push_back(Tclunk{d.base.fid});
  (void)call_batch(c, std::move(reqs), false);
}

// A server may read less than it was asked (a network or user-space file system does): a file
// that came short of its listed size is read on from where it stopped, all such files together,
// until end of file or one byte past the listed size.
void read_the_rest(VfsClient& c, const std::vector<Small_get>& files, const std::vector<std::uint32_t>& fids,
                   std::vector<Text_result<Small_got>>& out) {
  auto wanted = [&](std::size_t i) { return std::clamp<std::int64_t>(files[i].size + 1, 1, max_io); };
  std::vector<std::size_t> short_read;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] && !out[i]->data.empty() && static_cast<std::int64_t>(out[i]->data.size()) < files[i].size)
      short_read.push_back(i);
  while (!short_read.empty()) {
    std::vector<Vfs9pRequest> reads;
    for (auto i : short_read) {
      const auto have = static_cast<std::int64_t>(out[i]->data.size());
      reads.push_back(Tread{fids[i], have, static_cast<std::uint32_t>(wanted(i) - have)});
    }
    auto r = call_batch(c, std::move(reads));
    std::vector<std::size_t> still;
    for (std::size_t k = 0; k < short_read.size(); ++k) {
      const auto i = short_read[k];
      auto* data = k < r.size() && r[k] ? std::get_if<Rread>(&*r[k]) : nullptr;
      if (!data) {
        out[i] = std::unexpected(k < r.size() ? text_or(r[k], "unexpected reply to Tread") : "no reply to Tread");
        continue;
      }
      // Nothing more is the end of the file: one that shrank since it was listed.
      if (data->data.empty()) continue;
      out[i]->data += data->data;
      if (static_cast<std::int64_t>(out[i]->data.size()) < wanted(i)) still.push_back(i);
    }
    short_read = std::move(still);
  }
}

}  // namespace

bool sends_batches(const VfsClient& c) { return static_cast<bool>(c.send_batch); }

std::vector<Result<Vfs9pReply>> call_batch(VfsClient& c, std::vector<Vfs9pRequest> reqs, bool want_replies) {
  std::vector<std::string> frames;
  frames.reserve(reqs.size());
  for (const auto& r : reqs) frames.push_back(encode_req(alloc_tag(c), r));
  std::vector<Result<Vfs9pReply>> out;
  if (!c.send_batch) {
    for (const auto& f : frames) {
      auto r = decoded(c.send(f));
      if (want_replies) out.push_back(std::move(r));
    }
    return out;
  }
  auto replies = c.send_batch(frames, want_replies);
  if (!want_replies) return out;
  out.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    out.push_back(i < replies.size() ? decoded(std::move(replies[i]))
                                     : Result<Vfs9pReply>(std::unexpected(eio("no reply to a batched request"))));
  return out;
}

std::vector<Text_result<void>> make_dirs(VfsClient& c, std::string_view base, const std::vector<std::string>& rel,
                                         std::uint32_t perm) {
  const std::size_t n = rel.size();
  std::vector<Text_result<void>> out(n);
  if (n == 0) return out;
  auto d = dir_attachment(c, base);
  if (!d) {
    for (auto& o : out) o = std::unexpected(d.error());
    return out;
  }
  std::vector<std::vector<std::string>> comps(n);
  std::vector<std::uint32_t> fids(n);
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    comps[i] = split_rel_components(rel[i]);
    fids[i] = alloc_fid(c);
    deepest = std::max(deepest, comps[i].size());
  }
  // Each directory is a walk to its parent and a create of its name, after which the fid stands
  // for the directory made; without the exclusive bit one that is there already is accepted, as
  // mkdir -p does. Where the server keeps a sending's order, a child's walk comes after its
  // parent's create in the same sending; elsewhere each depth waits for the one above it.
  const bool one_sending = in_order(c);
  std::vector<std::vector<std::size_t>> levels(one_sending ? 1 : deepest + 1);
  for (std::size_t i = 0; i < n; ++i) levels[one_sending ? 0 : comps[i].size()].push_back(i);
  std::vector<Vfs9pRequest> base_walk{Twalk{d->base.fid, d->fid, d->base.comps}};
  bool base_ok = true;
  std::string base_error;
  if (!one_sending) {
    auto r = call_batch(c, std::move(base_walk));
    base_ok = !r.empty() && reply_of<Rwalk>(r[0]);
    if (!base_ok) base_error = r.empty() ? std::string("no reply to Twalk") : text_or(r[0], "unexpected reply to Twalk");
  }
  std::vector<Vfs9pRequest> last;
  for (const auto& level : levels) {
    if (!base_ok) break;
    std::vector<std::vector<Vfs9pRequest>> steps(one_sending ? 1 : 2);
    if (one_sending) steps[0] = std::move(base_walk);
    std::vector<std::size_t> asked;
    for (auto i : level) {
      if (comps[i].empty()) continue;  // the base itself
      asked.push_back(i);
      Twalk to_parent{d->fid, fids[i], std::vector<std::string>(comps[i].begin(), comps[i].end() - 1)};
      Tcreate make{fids[i], comps[i].back(), perm & 0777, mode_read | mode_dir, true};
      steps[0].push_back(std::move(to_parent));
      steps[one_sending ? 0 : 1].push_back(std::move(make));
    }
    if (asked.empty() && !one_sending) continue;
    auto r = run_steps(c, std::move(steps));
    const std::size_t first = one_sending ? 1 : 0;
    if (one_sending && (r.empty() || !reply_of<Rwalk>(r[0]))) {
      base_ok = false;
      base_error = r.empty() ? std::string("no reply to Twalk") : text_or(r[0], "unexpected reply to Twalk");
      break;
    }
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const auto i = asked[k];
      const std::size_t walk_at = one_sending ? first + 2 * k : k;
      const std::size_t create_at = one_sending ? first + 2 * k + 1 : asked.size() + k;
      if (walk_at >= r.size() || !reply_of<Rwalk>(r[walk_at])) {
        out[i] = std::unexpected(walk_at < r.size() ? text_or(r[walk_at], "unexpected reply to Twalk")
                                                    : std::string("no reply to Twalk"));
        continue;
      }
      last.push_back(Tclunk{fids[i]});
      if (create_at >= r.size() || !reply_of<Rcreate>(r[create_at]))
        out[i] = std::unexpected(create_at < r.size() ? text_or(r[create_at], "unexpected reply to Tcreate")
                                                      : std::string("no reply to Tcreate"));
    }
  }
  if (!base_ok) {
    for (auto& o : out) o = std::unexpected(base_error);
    if (d->base.owned) (void)call_batch(c, {Tclunk{d->base.fid}}, false);
    return out;
  }
  let_go(c, std::move(last), *d);
  return out;
}

std::vector<Text_result<void>> put_small_files(VfsClient& c, std::string_view dir, const std::vector<Small_put>& files) {
  const std::size_t n = files.size();
  std::vector<Text_result<void>> out(n);
  if (n == 0) return out;
  auto d = dir_attachment(c, dir);
  if (!d) {
    for (auto& o : out) o = std::unexpected(d.error());
    return out;
  }
  std::vector<std::uint32_t> fids(n);
  std::vector<std::string> temps(n);
  std::vector<std::vector<Vfs9pRequest>> steps(4);
  steps[0].push_back(Twalk{d->base.fid, d->fid, d->base.comps});
  for (std::size_t i = 0; i < n; ++i) {
    fids[i] = alloc_fid(c);
    temps[i] = staged_temp_name();
    steps[1].push_back(Twalk{d->fid, fids[i], {}});
    steps[2].push_back(Tcreate{fids[i], temps[i], files[i].perm & 0777, mode_write | mode_excl, false});
  }
  // Only files with bytes are written, only those asked are set: the replies are found by index.
  std::vector<std::optional<std::size_t>> write_at(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!files[i].data.empty()) {
      write_at[i] = steps[3].size();
      steps[3].push_back(Twrite{fids[i], 0, files[i].data});
    }
  // The modes are set in the second sending, only on files that were made: a fid whose create
  // failed still names the directory, which a mode sent beside the create would change instead.
  auto r = run_steps(c, std::move(steps));
  const std::size_t clone0 = 1, create0 = 1 + n, write0 = 1 + 2 * n;
  if (!reply_of<Rwalk>(r[0])) {
    // Nothing was made beneath a directory that could not be walked.
    const auto text = text_or(r[0], "unexpected reply to Twalk");
    for (auto& o : out) o = std::unexpected(text);
    if (d->base.owned) (void)call_batch(c, {Tclunk{d->base.fid}}, false);
    return out;
  }
  enum class State { Unmade, Cloned, Created, Written };
  std::vector<State> state(n, State::Unmade);
  std::vector<Vfs9pRequest> second;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& clone = r[clone0 + i];
    const auto& made = r[create0 + i];
    if (!reply_of<Rwalk>(clone)) {
      out[i] = std::unexpected(text_or(clone, "unexpected reply to Twalk"));
      continue;
    }
    state[i] = State::Cloned;
    if (!reply_of<Rcreate>(made)) {
      out[i] = std::unexpected(text_or(made, "unexpected reply to Tcreate"));
      second.push_back(Tclunk{fids[i]});
      continue;
    }
    state[i] = State::Created;
    if (write_at[i]) {
      const auto& w = r[write0 + *write_at[i]];
      const auto* count = reply_of<Rwrite>(w);
      if (!count || count->count != files[i].data.size()) {
        out[i] = std::unexpected(count ? std::string("short 9P-lite write") : text_or(w, "unexpected reply to Twrite"));
        second.push_back(Tremove{fids[i]});
        continue;
      }
    }
    state[i] = State::Written;
    // A mode that cannot be set leaves the file as the create made it, as for a staged write: the
    // reply is not looked at.
    if (files[i].set_mode) second.push_back(Twstat{fids[i], files[i].perm & 0777, std::nullopt});
    second.push_back(Trename{fids[i], d->fid, files[i].name});
  }
  auto r2 = call_batch(c, std::move(second));
  std::vector<Vfs9pRequest> last;
  // The renames' replies stand among the modes, clunks and removes of the same sending, in its
  // order.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (state[i] == State::Unmade) continue;
    if (state[i] == State::Written && files[i].set_mode) ++at;
    const auto& rep = r2[at++];
    if (state[i] != State::Written) continue;
    if (reply_of<Rrename>(rep) || (!rep && renamed_despite(c, fids[i], files[i].name, rep.error()))) {
      out[i] = {};
      last.push_back(Tclunk{fids[i]});
    } else {
      out[i] = std::unexpected(text_or(rep, "unexpected reply to Trename"));
      last.push_back(Tremove{fids[i]});
    }
  }
  let_go(c, std::move(last), *d);
  return out;
}

std::vector<Text_result<Small_got>> get_small_files(VfsClient& c, std::string_view dir,
                                                    const std::vector<Small_get>& files) {
  const std::size_t n = files.size();
  std::vector<Text_result<Small_got>> out(n);
  if (n == 0) return out;
  auto d = dir_attachment(c, dir);
  if (!d) {
    for (auto& o : out) o = std::unexpected(d.error());
    return out;
  }
  std::vector<std::uint32_t> fids(n);
  std::vector<std::vector<Vfs9pRequest>> steps(4);
  steps[0].push_back(Twalk{d->base.fid, d->fid, d->base.comps});
  for (std::size_t i = 0; i < n; ++i) {
    fids[i] = alloc_fid(c);
    steps[1].push_back(Twalk{d->fid, fids[i], {files[i].name}});
    steps[2].push_back(Topen{fids[i], mode_read});
    // One byte past the listed size tells a file that grew from one that did not.
    const auto want = std::clamp<std::int64_t>(files[i].size + 1, 1, max_io);
    steps[3].push_back(Tread{fids[i], 0, static_cast<std::uint32_t>(want)});
  }
  auto r = run_steps(c, std::move(steps));
  std::vector<Vfs9pRequest> last;
  const bool dir_ok = reply_of<Rwalk>(r[0]) != nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& w = r[1 + i];
    const auto& o = r[1 + n + i];
    auto& rd = r[1 + 2 * n + i];
    if (!dir_ok) {
      out[i] = std::unexpected(text_or(r[0], "unexpected reply to Twalk"));
      continue;
    }
    if (!reply_of<Rwalk>(w)) {
      out[i] = std::unexpected(text_or(w, "unexpected reply to Twalk"));
      continue;
    }
    last.push_back(Tclunk{fids[i]});
    const auto* opened = reply_of<Ropen>(o);
    if (!opened) {
      out[i] = std::unexpected(text_or(o, "unexpected reply to Topen"));
      continue;
    }
    if (opened->qid.is_dir) {
      out[i] = std::unexpected(std::string("is a directory"));
      continue;
    }
    auto* data = rd ? std::get_if<Rread>(&*rd) : nullptr;
    if (!data) {
      out[i] = std::unexpected(text_or(rd, "unexpected reply to Tread"));
      continue;
    }
    out[i] = Small_got{std::move(data->data), true};
  }
  if (dir_ok) read_the_rest(c, files, fids, out);
  for (std::size_t i = 0; i < n; ++i)
    if (out[i]) out[i]->whole = static_cast<std::int64_t>(out[i]->data.size()) <= files[i].size;
  if (dir_ok)
    let_go(c, std::move(last), *d);
  else if (d->base.owned)
    (void)call_batch(c, {Tclunk{d->base.fid}}, false);
  return out;
}

}  // namespace Vfs_client
