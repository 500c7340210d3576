/*
 * Builds file operations by path on top of the fid client: listing, opening, reading, and writing,
 * with errors turned into texts. A path becomes an attachment, then a walked fid; one-shot
 * operations release it themselves, while the open functions pass it on in a VfsOpenFile that the
 * caller must give to close_file. Whole-file reads use several threads when opening was slow or
 * the server works side by side, and otherwise go chunk by chunk. An atomic write fills a
 * temporary file beside the target and renames it at the end.
 */
#include "mox_node_srv/vfs/vfs_files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <format>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "mox_native_core/vfs.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"

namespace Vfs_client {

namespace {

using namespace Vfs9p;

// Releases an attachment at scope end unless it is the cached root, which other operations share.
// It holds references, so the Attachment has to be declared before it.
struct Owned_base {
  VfsClient& c;
  const Attachment& a;
  ~Owned_base() {
    if (a.owned) clunk(c, a.fid);
  }
};

}  // namespace

// Errno 5 is also what call reports when the reply was lost, and then the rename may have taken
// place. The fid follows the file, so its present name settles it. Any other errno is a plain
// refusal, and a failing stat counts as not renamed.
bool renamed_despite(VfsClient& c, std::uint32_t fid, std::string_view target, const Vfs9pError& e) {
  if (errno_to_u16(e.err) != 5) return false;
  auto st = stat_fid(c, fid);
  return st && st->name == target;
}

// Keeps the server's stated size within 4096 and max_io; a stated 0 gives 4096.
std::uint32_t transfer_chunk(std::uint32_t io) { return std::max<std::uint32_t>(4096, std::min(io, max_io)); }

// The process id keeps processes apart and the running number keeps writes apart. Should a name
// still be taken, the exclusive create in write_file fails instead of reusing the file.
std::string atomic_temp_name() {
  return std::format(".mox.{}.{}.tmp", static_cast<long>(::getpid()), Srv_common::next_temp_id());
}

Text_result<Vfs9pStat> stat(VfsClient& c, std::string_view path) {
  return with_walked_path(c, path, [&](std::uint32_t fid) -> Text_result<Vfs9pStat> {
    auto s = stat_fid(c, fid);
    if (!s) return text_of(s.error());
    return std::move(*s);
  });
}

// Drops the unlisted part; a caller that needs it uses list_dir_full.
Text_result<std::vector<Vfs9pStat>> list_dir_stats(VfsClient& c, std::string_view path) {
  auto l = list_dir_full(c, path);
  if (!l) return std::unexpected(std::move(l.error()));
  return std::move(l->entries);
}

Text_result<Full_listing> list_dir_full(VfsClient& c, std::string_view path) {
  return with_walked_path(c, path, [&](std::uint32_t fid) -> Text_result<Full_listing> {
    auto o = open_fid(c, fid, mode_read | mode_dir);
    if (!o) return text_of(o.error());
    const std::uint32_t chunk = transfer_chunk(o->iounit);
    std::string bytes;
    bytes.reserve(1024);
    for (;;) {
      // The offset is the number of bytes received, so short reads leave no gap; only an empty
      // read ends the listing.
      auto d = read_fid(c, fid, static_cast<std::int64_t>(bytes.size()), chunk);
      if (!d) return text_of(d.error());
      if (d->empty()) break;
      bytes += *d;
    }
    // Decoded once all reads are joined, since an entry may straddle two of them. The trailer is
    // looked for where the entries stop, and without one unlisted stays empty.
    auto stats = decode_dir_entries_at(bytes);
    if (!stats) return std::unexpected(std::string("malformed 9P-lite directory listing"));
    Full_listing out{std::move(stats->value), {}};
    if (auto t = decode_unlisted_trailer(bytes, stats->next)) out.unlisted = std::move(*t);
    return out;
  });
}

Text_result<std::vector<Dir_entry>> list_dir(VfsClient& c, std::string_view path) {
  auto stats = list_dir_stats(c, path);
  if (!stats) return std::unexpected(std::move(stats.error()));
  std::vector<Dir_entry> out;
  out.reserve(stats->size());
  for (auto& s : *stats) out.push_back(Dir_entry{std::move(s.name), s.qid.is_dir, s.size});
  return out;
}

// On success the walked fid belongs to the returned file; on every failure after the walk it is
// clunked here. The file keeps a plain pointer to c, so the client must outlive it.
Text_result<VfsOpenFile> open_file_read(VfsClient& c, std::string_view path) {
  auto a = attach_for_path(c, false, path);
  if (!a) return text_of(a.error());
  Owned_base base{c, *a};
  auto w = walk(c, a->fid, a->comps);
  if (!w) return text_of(w.error());
  auto st = stat_fid(c, w->fid);
  if (!st) {
    clunk(c, w->fid);
    return text_of(st.error());
  }
  if (st->qid.is_dir) {
    clunk(c, w->fid);
    return std::unexpected(std::string("is a directory"));
  }
  auto o = open_fid(c, w->fid, mode_read);
  if (!o) {
    clunk(c, w->fid);
    return text_of(o.error());
  }
  VfsOpenFile f;
  f.client = &c;
  f.fid = w->fid;
  f.stat = std::move(*st);
  f.iounit = o->iounit;
  return f;
}

// Saves the stat round trip of open_file_read by trusting the caller's listing for it. Whether the
// path is a directory is then learned from the qid that open returns.
Text_result<VfsOpenFile> open_file_read_listed(VfsClient& c, std::string_view path, Vfs9pStat listed) {
  auto a = attach_for_path(c, false, path);
  if (!a) return text_of(a.error());
  Owned_base base{c, *a};
  auto w = walk(c, a->fid, a->comps);
  if (!w) return text_of(w.error());
  auto o = open_fid(c, w->fid, mode_read);
  if (!o || o->qid.is_dir) {
    clunk(c, w->fid);
    if (!o) return text_of(o.error());
    return std::unexpected(std::string("is a directory"));
  }
  VfsOpenFile f;
  f.client = &c;
  f.fid = w->fid;
  // The qid comes from the object really opened; the size and other fields are still those of the
  // listing and may be out of date.
  listed.qid = o->qid;
  f.stat = std::move(listed);
  f.iounit = o->iounit;
  return f;
}

// Missing parent directories are created first. The fid given to create becomes the file's own, so
// it must be a private one: a clone of the base when there are no directories to pass, else the
// end of the chain.
Text_result<VfsOpenFile> create_file_write(VfsClient& c, std::string_view path, std::uint32_t perm, bool overwrite) {
  auto a = attach_for_path(c, true, path);
  if (!a) return text_of(a.error());
  Owned_base base{c, *a};
  if (a->comps.empty()) return std::unexpected(std::string("invalid target filename"));
  const std::string name = a->comps.back();
  const std::vector<std::string> dirs(a->comps.begin(), a->comps.end() - 1);
  std::uint32_t dir_fid = 0;
  if (dirs.empty()) {
    auto clone = walk(c, a->fid, {});
    if (!clone) return text_of(clone.error());
    dir_fid = clone->fid;
  } else {
    auto chain = ensure_dir_chain(c, a->fid, default_dir_perm, dirs);
    if (!chain) return text_of(chain.error());
    if (chain->second) {
      dir_fid = chain->first;
    } else {
      auto clone = walk(c, chain->first, {});
      if (!clone) return text_of(clone.error());
      dir_fid = clone->fid;
    }
  }
  // Without overwrite the exclusive bit makes an existing name fail with errno 17, reported as
  // "already exists"; with it, an existing file is emptied.
  const int mode = overwrite ? (mode_write | mode_trunc) : (mode_write | mode_excl);
  auto made = create_fid(c, dir_fid, name, perm, mode, false);
  if (!made) {
    clunk(c, dir_fid);
    if (!overwrite && errno_to_u16(made.error().err) == 17) return std::unexpected(std::string("already exists"));
    return text_of(made.error());
  }
  VfsOpenFile f;
  f.client = &c;
  f.fid = dir_fid;
  // Put together from the request without asking the server, so the permission bits are those
  // asked for, not those confirmed.
  f.stat = Vfs9pStat{name, made->qid, perm & 0777, 0, 0};
  f.iounit = made->iounit;
  return f;
}

void close_file(const VfsOpenFile& f) {
  bool expected = false;
  // The exchange lets just one call send the clunk, even when several threads close the same file;
  // a repeated clunk might hit a fid number that has since been given out again.
  if (f.closed->compare_exchange_strong(expected, true)) clunk(*f.client, f.fid);
}

const Vfs9pStat& file_stat(const VfsOpenFile& f) { return f.stat; }
std::uint32_t file_iounit(const VfsOpenFile& f) { return f.iounit; }

Text_result<std::string> read_at(const VfsOpenFile& f, std::int64_t offset, std::uint32_t count) {
  auto r = read_fid(*f.client, f.fid, offset, count);
  if (!r) return text_of(r.error());
  return std::move(*r);
}

Text_result<std::uint32_t> write_at(const VfsOpenFile& f, std::int64_t offset, std::string data) {
  auto r = write_fid(*f.client, f.fid, offset, std::move(data));
  if (!r) return text_of(r.error());
  return *r;
}

Text_result<void> set_mode(const VfsOpenFile& f, std::uint32_t perm) {
  // Only the nine permission bits go out, so 04755 is sent as 0755; the size is left unset.
  auto r = wstat_fid(*f.client, f.fid, perm & 0777, std::nullopt);
  if (!r) return text_of(r.error());
  return {};
}

namespace {

// One planned read and its outcome. A single thread fills each entry, and the results are looked
// at after the threads have been joined, so no lock is needed.
struct Ahead_read {
  std::int64_t offset = 0;
  std::uint32_t want = 0;
  // Stays false for a read that was never started.
  bool done = false;
  std::optional<Vfs9pError> error;
  std::size_t placed = 0;  // bytes copied into place
  std::string past_end;    // the bytes of a read at or past the stated end, kept apart
};

// The reads of a file whose size is known run side by side on a few threads, so that the round
// trips of a remote link overlap instead of adding up. Each read's bytes land in out at their
// place; after the first read that fails or comes back short, no later one starts: its bytes
// would not follow on.
void run_ahead(VfsClient& c, std::uint32_t fid, std::vector<Ahead_read>& reads, std::string& out) {
  std::atomic<std::size_t> next{0};
  // Index of the earliest read that failed or came back with another length; it starts past the
  // last one, meaning none.
  std::atomic<std::size_t> stop{reads.size()};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      // Indices are claimed in rising order, so all reads before the stop index do run and the
      // results up to it have no holes.
      if (i >= reads.size() || i > stop.load()) return;
      Ahead_read& r = reads[i];
      auto d = read_fid(c, fid, r.offset, r.want);
      if (!d) {
        r.error = std::move(d.error());
      } else if (r.offset >= static_cast<std::int64_t>(out.size())) {
        r.past_end = std::move(*d);
      } else {
        // Limited to the read's own range, so threads never write to the same bytes of out.
        r.placed = std::min<std::size_t>(d->size(), r.want);
        std::copy_n(d->data(), r.placed, out.data() + r.offset);
      }
      r.done = true;
      if (!d || d->size() != r.want)
        for (std::size_t s = stop.load(); i < s && !stop.compare_exchange_weak(s, i);) {
        }
    }
  };
  std::vector<std::jthread> helpers;
  const std::size_t threads = std::min<std::size_t>(read_ahead_depth, reads.size());
  // Starts at 1 because the calling thread does a share too. The helpers are declared last and so
  // are joined before the counters and work they refer to go away.
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace

// Returns the whole file or an error, never a cut-off content. The limit is tested against the
// stated size first and again on the bytes that arrive, as the file may grow in between.
Text_result<std::string> read_file(VfsClient& c, std::string_view path, std::int64_t limit) {
  const auto opening = std::chrono::steady_clock::now();
  auto f = open_file_read(c, path);
  if (!f) return std::unexpected(f.error());
  const bool ahead = std::chrono::steady_clock::now() - opening > c.read_ahead_after ||
                     (c.serves_side_by_side && c.serves_side_by_side());
  // Clunks the fid on every way out, after run_ahead has joined its threads.
  struct Close {
    const VfsOpenFile& f;
    ~Close() { close_file(f); }
  } closer{*f};
  const std::int64_t size = f->stat.size;
  if (size > limit) return std::unexpected(std::format("file exceeds {}-byte limit ({} bytes)", limit, size));
  const std::uint32_t chunk = transfer_chunk(f->iounit);
  // One byte more than the room left: growth past the limit shows as a read that overflows it.
  auto want_at = [&](std::int64_t total) {
    // With limit 10000, chunk 4096 and 8192 bytes read, this asks for 1809. As total never exceeds
    // limit, at least one byte is asked for, so an empty answer does mean the end.
    return static_cast<std::uint32_t>(std::min<std::int64_t>(chunk, limit - total + 1));
  };
  std::string buf;
  std::int64_t total = 0;
  if (ahead && size >= chunk) {
    // The stat's size is a guess that holds for a file nobody writes: its chunks, then the read
    // past its end that should come back empty. Where the file turns out other than stated (a
    // short read, bytes past the end) the plain loop below goes on from the last byte that
    // followed on.
    std::vector<Ahead_read> reads;
    auto add = [&](std::int64_t off, std::uint32_t want) {
      reads.emplace_back();
      reads.back().offset = off;
      reads.back().want = want;
    };
    // A size of 10000 with chunk 4096 plans reads of 4096, 4096 and 1808 bytes, then one at offset
    // 10000.
    for (std::int64_t off = 0; off < size; off += chunk)
      add(off, static_cast<std::uint32_t>(std::min<std::int64_t>(chunk, size - off)));
    add(size, want_at(size));
    // Sized before the threads start: growing the buffer while they copy would move it under them.
    buf.resize(static_cast<std::size_t>(size));
    run_ahead(c, f->fid, reads, buf);
    // Goes through the results in file order. If a file stated as 10000 bytes has shrunk to 5000,
    // the second read places 904 of 4096, total becomes 5000, and the plain loop reads on from
    // there and finds the end.
    for (const auto& r : reads) {
      if (!r.done) break;  // not started: an earlier read ended the run
      if (r.error) return text_of(*r.error);
      if (r.offset == size) {
        // The stated size was right, so the content is complete without a further round trip.
        if (r.past_end.empty()) return buf;
        if (size + static_cast<std::int64_t>(r.past_end.size()) > limit)
          return std::unexpected(std::format("file exceeds {}-byte limit", limit));
        buf += r.past_end;
        total = static_cast<std::int64_t>(buf.size());
        break;
      }
      total = r.offset + static_cast<std::int64_t>(r.placed);
      if (r.placed < r.want) break;
    }
    // Cuts off the filler bytes after the last one that followed on, so that appending continues
    // at total.
    buf.resize(static_cast<std::size_t>(total));
  } else {
    buf.reserve(static_cast<std::size_t>(std::max<std::int64_t>(64, size)));
  }
  for (;;) {
    auto d = read_fid(c, f->fid, total, want_at(total));
    if (!d) return text_of(d.error());
    if (d->empty()) return buf;
    if (total + static_cast<std::int64_t>(d->size()) > limit)
      return std::unexpected(std::format("file exceeds {}-byte limit", limit));
    buf += *d;
    total += static_cast<std::int64_t>(d->size());
  }
}

// Hands the file to sink in order, one chunk at a time, and returns the byte count. It has no size
// limit and doesn't hold the file as a whole. The sink may be called from different threads,
// though never from two at once; returning false ends the read with an error.
Text_result<std::int64_t> read_file_chunks(VfsClient& c, std::string_view path,
                                           const std::function<bool(std::string_view)>& sink) {
  const auto opening = std::chrono::steady_clock::now();
  auto f = open_file_read(c, path);
  if (!f) return std::unexpected(f.error());
  const bool ahead = std::chrono::steady_clock::now() - opening > c.read_ahead_after ||
                     (c.serves_side_by_side && c.serves_side_by_side());
  struct Close {
    const VfsOpenFile& f;
    ~Close() { close_file(f); }
  } closer{*f};
  const std::int64_t chunk = transfer_chunk(f->iounit);
  // Chunk i covers [i * chunk, (i + 1) * chunk). Threads take the next index, read it and hand it
  // on once every chunk before it went; the first chunk that comes back short or empty is the
  // end, and no chunk after it is handed on.
  std::mutex m;
  std::condition_variable turn;
  std::int64_t next_out = 0;       // under m
  std::int64_t end = INT64_MAX;    // index of the last chunk; under m
  std::optional<std::string> err;  // under m
  std::int64_t total = 0;          // under m
  std::atomic<std::int64_t> next_in{0};
  auto work = [&] {
    for (;;) {
      const std::int64_t i = next_in.fetch_add(1);
      {
        std::lock_guard lk(m);
        if (err || i > end) return;
      }
      auto d = read_fid(c, f->fid, i * chunk, static_cast<std::uint32_t>(chunk));
      std::unique_lock lk(m);
      // A chunk read early waits here for its turn; an error or an earlier end also wakes it, and
      // it is then discarded.
      turn.wait(lk, [&] { return next_out == i || err || i > end; });
      if (err || i > end) return;
      if (!d) {
        err = err_to_string(d.error());
      } else {
        // With chunk 4096, a file of 10000 bytes ends at index 2 with 1808 bytes; one of 8192
        // bytes also ends at index 2, with an empty chunk that sink never sees.
        if (std::int64_t(d->size()) < chunk) end = i;
        if (!d->empty()) {
          // The lock is released so other threads can start reads while sink works. The order
          // still holds, because next_out moves on only after sink has returned.
          lk.unlock();
          const bool taken = sink(*d);
          lk.lock();
          if (!taken && !err) err = std::string(msg_sink_stopped);
          total += std::int64_t(d->size());
        }
        ++next_out;
      }
      // Everyone is woken since each waiter waits for a different index, and after an error all of
      // them have to leave.
      turn.notify_all();
      if (err || i >= end) return;
    }
  };
  {
    // One chunk at a time on a fast link to a server that answers in turn (as read_file).
    const std::int64_t stated = (f->stat.size + chunk - 1) / chunk + 1;
    const std::size_t threads = ahead ? std::size_t(std::clamp<std::int64_t>(stated, 1, read_ahead_depth)) : 1;
    // Joined at the end of this block, which is why err and total can be read without the lock
    // after it.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (err) return std::unexpected(*err);
  return total;
}

Text_result<std::size_t> write_chunks_to_fid(VfsClient& c, std::uint32_t fid, std::uint32_t io,
                                             std::string_view data) {
  const std::size_t chunk = transfer_chunk(io);
  std::size_t pos = 0;
  while (pos < data.size()) {
    // 20000 bytes with chunk 8192 go out as 8192, 8192 and 3616. Empty data sends nothing and
    // returns 0.
    const std::size_t n = std::min(chunk, data.size() - pos);
    auto w = write_fid(c, fid, static_cast<std::int64_t>(pos), std::string(data.substr(pos, n)));
    if (!w) return text_of(w.error());
    // Without this check a server that takes nothing would keep the loop going forever.
    if (*w == 0) return std::unexpected(std::string("short 9P-lite write"));
    // A server that took less gets the rest at the advanced offset; never more than was sent.
    pos += std::min<std::size_t>(*w, n);
  }
  return data.size();
}

// Without atomic the file is created exclusively, so an existing one is an error. With atomic the
// bytes go to a temporary name first, and the target name is touched only after all of them were
// written.
Text_result<std::size_t> write_file(VfsClient& c, std::string_view path, std::string_view data, std::uint32_t perm,
                                    bool atomic) {
  if (!atomic) {
    auto f = create_file_write(c, path, perm, false);
    if (!f) return std::unexpected(f.error());
    auto w = write_chunks_to_fid(c, f->fid, f->iounit, data);
    close_file(*f);
    return w;
  }
  auto a = attach_for_path(c, true, path);
  if (!a) return text_of(a.error());
  Owned_base base{c, *a};
  if (a->comps.empty() || !Mox_native_core::vfs_validate_component(a->comps.back()))
    return std::unexpected(std::string("invalid target filename"));
  const std::string target = a->comps.back();
  // A file directly under the base gives an empty chain: parent is then the base itself, which
  // base and not parent_guard releases.
  auto chain = ensure_dir_chain(c, a->fid, default_dir_perm,
                                std::vector<std::string>(a->comps.begin(), a->comps.end() - 1));
  if (!chain) return text_of(chain.error());
  const auto [parent, parent_owned] = *chain;
  struct Parent {
    VfsClient& c;
    std::uint32_t fid;
    bool owned;
    ~Parent() {
      if (owned) clunk(c, fid);
    }
  } parent_guard{c, parent, parent_owned};
  // The create uses up the clone, which becomes the temporary file; parent must stay a directory
  // fid because the rename names it as the destination.
  auto clone = walk(c, parent, {});
  if (!clone) return text_of(clone.error());
  auto made = create_fid(c, clone->fid, atomic_temp_name(), perm, mode_write | mode_excl, false);
  if (!made) {
    clunk(c, clone->fid);
    return text_of(made.error());
  }
  auto w = write_chunks_to_fid(c, clone->fid, made->iounit, data);
  if (!w) {
    (void)remove_fid(c, clone->fid);
    return std::unexpected(w.error());
  }
  auto r = rename_fid(c, clone->fid, parent, target);
  // The check comes before the removal: if the rename did happen and only its reply was lost,
  // removing this fid would delete the finished target.
  if (!r && !renamed_despite(c, clone->fid, target, r.error())) {
    (void)remove_fid(c, clone->fid);
    return text_of(r.error());
  }
  clunk(c, clone->fid);
  return data.size();
}

}  // namespace Vfs_client
