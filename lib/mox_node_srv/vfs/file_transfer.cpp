#include "mox_node_srv/vfs/file_transfer.hpp"

#include <algorithm>
#include <condition_variable>
#include <format>
#include <mutex>
#include <thread>
#include <utility>

#include "mox_node_srv/srv_common/shell.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"
#include "mox_node_srv/vfs/vfs_files.hpp"
#include "mox_node_srv/vfs/vfs_staged.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace File_transfer {

namespace {

constexpr std::string_view cancelled_marker = "__CANCELLED__";
constexpr std::string_view no_vfs_texts[] = {"unknown opcode", "9P-lite VFS session unavailable"};
constexpr std::uint32_t perm_bits = 0777;
constexpr std::size_t legacy_buffer_start = 4096;

bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string_view trimmed(std::string_view s) { return mox_workspace::trim(s); }

// Runs one node call through the runner and hands back its answer; a call the runner could not
// run (its bridge was closed) fails as the bridge does.
template <class F>
auto run_on(const CopyRunner& runner, F&& f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  runner.run([&] { out.emplace(f()); });
  if (!out) return std::unexpected(runner.unrun_error);
  return std::move(*out);
}

// The state one remote FsOps shares among its operations. The 9P-lite client's transport points
// back here; the client lives exactly as long as this state.
struct Remote_state {
  Remote_node node;
  CopyRunner runner;
  std::atomic<bool> legacy{false};
  Vfs_client::Client_ptr client;
  FsOps vfs;

  bool switch_if(const std::string& failure) {
    if (signals_no_vfs(failure) || legacy.load()) {
      legacy.store(true);
      return true;
    }
    return false;
  }

  Result<std::vector<Dir_entry>> legacy_list(const std::string& path) {
    return run_on(runner, [&] { return node.list_dir_legacy(path); });
  }
  Result<std::string> legacy_read(const std::string& path) {
    return run_on(runner, [&] { return node.read_file_legacy(path); });
  }
  ProbeKind legacy_probe(const std::string& path) {
    if (legacy_list(path)) return Probe::Dir{};
    if (auto data = legacy_read(path)) return Probe::File{std::int64_t(data->size())};
    return Probe::Missing{};
  }
  // An old node has no mkdir of its own; its outcome shows in the put that follows.
  void legacy_mkdir(const std::string& path) {
    const std::string cmd = "mkdir -p -- " + Srv_common::shell_quote_posix(path);
    runner.run([&] { node.exec(cmd); });
  }
  Result<void> legacy_put(const std::string& path, const std::string& data) {
    return run_on(runner, [&] { return node.put_file_legacy(path, data); });
  }

  Result<FileReader> legacy_open_read(const std::string& path) {
    auto data = legacy_read(path);
    if (!data) return std::unexpected(data.error());
    auto bytes = std::make_shared<const std::string>(std::move(*data));
    FileReader r;
    r.size = std::int64_t(bytes->size());
    r.mode = default_file_mode;
    r.id = 0;
    r.iounit = legacy_iounit;
    r.read_at = [bytes](std::int64_t off, std::int64_t count) -> Result<std::string> {
      const auto len = std::int64_t(bytes->size());
      if (count <= 0 || off < 0 || off >= len) return std::string();
      return bytes->substr(std::size_t(off), std::size_t(std::min(count, len - off)));
    };
    r.close = [] {};
    return r;
  }

  Result<FileWriter> legacy_create_write(bool overwrite, const std::string& path) {
    if (!overwrite && !std::holds_alternative<Probe::Missing>(legacy_probe(path)))
      return std::unexpected(std::string(msg_already_exists));
    auto buf = std::make_shared<std::string>();
    buf->reserve(legacy_buffer_start);
    FileWriter w;
    w.iounit = legacy_iounit;
    w.in_order = true;
    w.write_at = [buf](std::int64_t off, std::string_view data) -> Result<std::int64_t> {
      if (off != std::int64_t(buf->size())) return std::unexpected(std::string(msg_sequential));
      buf->append(data);
      return std::int64_t(data.size());
    };
    w.set_mode = [](std::uint32_t) -> Result<void> { return {}; };
    w.commit = [this, buf, path]() -> Result<void> {
      if (legacy_put(path, *buf)) return {};
      const auto parent = Srv_common::detail::dirname(path);
      if (!parent.empty() && parent != ".") legacy_mkdir(parent);
      return legacy_put(path, *buf);
    };
    w.abort_or_close = [] {};
    return w;
  }
};

// Runs the 9P-lite form of an operation, or its legacy form once the node is known to have none.
template <class T, class Vfs_form, class Legacy_form>
Result<T> either(Remote_state& st, Vfs_form vfs_form, Legacy_form legacy_form) {
  if (st.legacy.load()) return legacy_form();
  auto r = vfs_form();
  if (r || !st.switch_if(r.error())) return r;
  return legacy_form();
}

struct Reader_guard {
  FileReader& r;
  ~Reader_guard() {
    if (r.close) r.close();
  }
};
struct Writer_guard {
  FileWriter& w;
  ~Writer_guard() {
    if (w.abort_or_close) w.abort_or_close();
  }
};

namespace Plan {
struct Mkdir {
  std::string path;
  // The directory a source's walk starts from, which all the others of that walk are beneath
  // (their path relative to it); it alone may lack parents.
  std::size_t root = 0;
  std::string rel;
};
struct CopyFile {
  std::string src, dst;
  std::int64_t size = 0;
  std::optional<Dir_entry> listed;  // the source listing's entry, when the file came from one
  std::string src_dir, dst_dir;     // of a listed file: the directories it is in on each side
};
// Listed small files of one source directory going to one destination directory.
struct Group {
  std::vector<std::size_t> files;  // indices into the plan's files
  std::int64_t bytes = 0;
};
}  // namespace Plan

struct Copy_run {
  const std::atomic<bool>* cancel;
  const Progress_fn& on_progress;
  const CopyOptions& opts;
  const FsOps& src;
  const FsOps& dst;
  std::int64_t chunk = 0;
  std::vector<Plan::Mkdir> dirs;
  std::vector<Plan::CopyFile> files;
  std::optional<std::string> error;  // of the scan, which runs on the calling thread alone

  // While the plan runs, the record changes on the workers' threads under the lock, and each
  // change goes to the callback at once on the thread that made it: the workers take turns, and
  // a cancel flag set by the callback is seen before that worker's next block.
  std::mutex mu;
  CopyProgress pr;
  std::optional<std::string> failure;  // the first of the run; under mu
  std::atomic<bool> failed{false};
  std::atomic<int> spare_helpers{block_helpers};

  Copy_run(const std::atomic<bool>* c, const Progress_fn& p, const CopyOptions& o, const FsOps& s, const FsOps& d)
      : cancel(c), on_progress(p), opts(o), src(s), dst(d) {}

  bool cancelled() const { return cancel && cancel->load(); }
  bool stopping() const { return error.has_value() || cancelled(); }
  void report() {
    if (on_progress) on_progress(pr);
  }
  bool excluded(const std::string& name) const {
    return std::find(opts.exclude.begin(), opts.exclude.end(), name) != opts.exclude.end();
  }
  void add_file(std::string s, std::string d, std::int64_t size, std::optional<Dir_entry> listed = std::nullopt,
                std::string s_dir = {}, std::string d_dir = {}) {
    ++pr.total_files;
    pr.total_bytes += std::max<std::int64_t>(0, size);
    files.push_back(Plan::CopyFile{std::move(s), std::move(d), size, std::move(listed), std::move(s_dir),
                                   std::move(d_dir)});
  }

  // Named when the listing named it; counted as a skipped file either way. A nameless entry
  // stands for as many as its size says.
  void not_copied(std::string path, const Dir_entry& e) {
    const std::int64_t n = path.empty() ? std::max<std::int64_t>(1, e.size) : 1;
    pr.total_files += n;
    pr.done_files += n;
    pr.skipped_files += n;
    pr.not_copied += n;
    if (!path.empty() && pr.not_copied_named.size() < max_not_copied_named)
      pr.not_copied_named.push_back(path + (e.unlisted == 1 ? " (symbolic link)" : " (not a regular file)"));
  }

  void walk(const std::string& s, const std::string& d, int depth, std::size_t root = 0, const std::string& rel = {}) {
    if (stopping()) return;
    if (depth > max_depth) {
      error = "directory nesting > 32 at " + s;
      return;
    }
    if (depth == 0) root = dirs.size();
    dirs.push_back(Plan::Mkdir{d, root, rel});
    auto entries = src.list_dir(s);
    if (!entries) {
      error = std::format("list {}: {}", s, entries.error());
      return;
    }
    for (auto& e : *entries) {
      if (stopping()) return;
      if (e.unlisted != 0) {
        if (e.name.empty() || !excluded(e.name)) not_copied(e.name.empty() ? std::string() : path_join(s, e.name), e);
        continue;
      }
      // A listing that names the directory itself or its parent would walk in circles.
      if (e.name.empty() || e.name == "." || e.name == ".." || excluded(e.name)) continue;
      auto sp = path_join(s, e.name), dp = path_join(d, e.name);
      if (e.is_dir)
        walk(sp, dp, depth + 1, root, path_join(rel, e.name));
      else
        add_file(std::move(sp), std::move(dp), e.size, std::move(e), s, d);
    }
  }

  void scan(const std::vector<std::string>& sources, const std::string& dest, bool into) {
    for (const auto& raw : sources) {
      if (stopping()) return;
      const auto s = strip_trailing_slash(raw);
      const auto base = path_basename(s);
      const auto target = into && !base.empty() ? path_join(dest, base) : dest;
      auto kind = src.probe_kind(s);
      if (std::holds_alternative<Probe::Missing>(kind)) {
        error = "source not found: " + s;
      } else if (auto* f = std::get_if<Probe::File>(&kind)) {
        add_file(s, target, f->size);
      } else {
        walk(s, target, 0);
      }
    }
  }

  // A change made for the item at path, which the record then names as the current one.
  template <class F>
  void change(const std::string& path, F&& f) {
    std::lock_guard lk(mu);
    f(pr);
    pr.current_path = path;
    report();
  }
  void fail(std::string text) {
    std::lock_guard lk(mu);
    if (!failure) failure = std::move(text);
    failed.store(true);
  }

  // Runs job(0) .. job(n - 1) on up to width threads (this one among them), each taking the next
  // when it is done, until one fails or the copy is cancelled.
  void run_parallel(std::size_t n, std::size_t width, const std::function<Result<void>(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (;;) {
        if (failed.load()) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        if (cancelled()) return fail(std::string(cancelled_marker));
        if (auto r = job(i); !r) return fail(std::move(r.error()));
      }
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < std::min(width, n); ++t) threads.emplace_back(work);
    if (n > 0) work();
  }

  std::int64_t block_of(const FileReader& r, const FileWriter& w) const {
    return std::max<std::int64_t>(min_chunk, std::min({std::int64_t(r.iounit), std::int64_t(w.iounit), chunk}));
  }

  // Writes all of data at off, the rest again after a partial write.
  Result<void> write_all(const Plan::CopyFile& f, FileWriter& w, std::int64_t off, std::string_view data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      auto n = w.write_at(off + std::int64_t(pos), data.substr(pos));
      if (!n) return std::unexpected(std::format("write {}: {}", f.dst, n.error()));
      if (*n <= 0) return std::unexpected(std::format("write {}: short 9P-lite write", f.dst));
      const auto took = std::min<std::size_t>(std::size_t(*n), data.size() - pos);
      pos += took;
      change(f.dst, [&](CopyProgress& p) { p.done_bytes += std::int64_t(took); });
    }
    return {};
  }

  // The bytes [off, off + len) as far as the file reaches; a file that shrank meanwhile ends early.
  Result<void> copy_range(const Plan::CopyFile& f, FileReader& r, FileWriter& w, std::int64_t off, std::int64_t len) {
    for (std::int64_t got = 0; got < len;) {
      auto data = r.read_at(off + got, len - got);
      if (!data) return std::unexpected(std::format("read {}: {}", f.src, data.error()));
      if (data->empty()) return {};
      if (auto ok = write_all(f, w, off + got, *data); !ok) return ok;
      got += std::int64_t(data->size());
    }
    return {};
  }

  // The blocks below the file's stated size, several in flight at once, each read and then
  // written at its own offset by whichever thread took it.
  Result<void> pump_window(const Plan::CopyFile& f, FileReader& r, FileWriter& w, std::int64_t block) {
    const std::int64_t size = r.size;
    const int want = int(std::min<std::int64_t>(blocks_in_flight, (size + block - 1) / block)) - 1;
    int helpers = spare_helpers.load();
    while (helpers > 0 && !spare_helpers.compare_exchange_weak(helpers, helpers - std::min(helpers, want))) {
    }
    helpers = std::max(0, std::min(helpers, want));
    std::atomic<std::int64_t> next{0};
    std::mutex m;
    std::optional<std::string> err;
    std::atomic<bool> broke{false};
    auto work = [&] {
      for (;;) {
        if (broke.load() || failed.load()) return;
        const std::int64_t off = next.fetch_add(block);
        if (off >= size) return;
        auto ok = cancelled() ? Result<void>(std::unexpected(std::string(cancelled_marker)))
                              : copy_range(f, r, w, off, std::min(block, size - off));
        if (!ok) {
          std::lock_guard lk(m);
          if (!err) err = std::move(ok.error());
          broke.store(true);
          return;
        }
      }
    };
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < helpers; ++i) threads.emplace_back(work);
      work();
    }
    spare_helpers.fetch_add(helpers);
    if (err) return std::unexpected(*err);
    if (failed.load()) return std::unexpected(std::string(cancelled_marker));
    return {};
  }

  // Block after block from off to the end. A read shorter than asked that reaches the stated
  // size is the end, so a small file costs one read; one that does not (a file that grew) goes
  // on until a read comes back empty.
  Result<void> pump_from(const Plan::CopyFile& f, FileReader& r, FileWriter& w, std::int64_t block,
                         std::int64_t off) {
    for (;;) {
      if (cancelled()) return std::unexpected(std::string(cancelled_marker));
      auto data = r.read_at(off, block);
      if (!data) return std::unexpected(std::format("read {}: {}", f.src, data.error()));
      if (data->empty()) return {};
      if (auto ok = write_all(f, w, off, *data); !ok) return ok;
      off += std::int64_t(data->size());
      if (std::int64_t(data->size()) < block && off >= r.size) return {};
    }
  }

  Result<FileReader> open_source(const Plan::CopyFile& f) {
    if (f.listed && f.listed->mode != 0 && src.open_listed) return src.open_listed(f.src, *f.listed);
    return src.open_read(f.src);
  }

  Result<void> copy_file(const Plan::CopyFile& f) {
    change(f.dst, [](CopyProgress&) {});
    auto reader = open_source(f);
    if (!reader) return std::unexpected(std::format("read {}: {}", f.src, reader.error()));
    Reader_guard rg{*reader};
    if (src.fs_key == dst.fs_key && reader->id != 0) {
      if (auto there = dst.stat_id(f.dst); there && *there == reader->id)
        return std::unexpected("source and destination are the same file: " + f.dst);
    }
    const bool keep_mode = opts.preserve_mode && reader->mode != 0;
    const std::uint32_t mode = keep_mode ? reader->mode : default_file_mode;
    auto writer = dst.create_write(mode, opts.overwrite, f.dst);
    if (!writer) {
      if (!opts.overwrite && writer.error() == msg_already_exists) {
        change(f.dst, [&](CopyProgress& p) {
          ++p.skipped_files;
          ++p.done_files;
          p.done_bytes += std::max<std::int64_t>(0, reader->size > 0 ? reader->size : f.size);
        });
        return {};
      }
      return std::unexpected(std::format("write {}: {}", f.dst, writer.error()));
    }
    Writer_guard wg{*writer};
    const auto block = block_of(*reader, *writer);
    std::int64_t from = 0;
    if (!writer->in_order && reader->size > block) {
      if (auto ok = pump_window(f, *reader, *writer, block); !ok) return ok;
      from = reader->size;
    }
    if (auto ok = pump_from(f, *reader, *writer, block, from); !ok) return ok;
    if (keep_mode) (void)writer->set_mode(reader->mode);
    if (auto c = writer->commit(); !c) return std::unexpected(std::format("write {}: {}", f.dst, c.error()));
    change(f.dst, [](CopyProgress& p) { ++p.done_files; });
    return {};
  }

  bool batchable(const Plan::CopyFile& f) const {
    return f.listed && f.listed->mode != 0 && !f.src_dir.empty() && f.size >= 0 &&
           f.size <= Vfs_client::small_file_max && opts.overwrite && src.fs_key != dst.fs_key && src.get_files &&
           dst.put_files;
  }

  // Runs of small files that share both directories become groups; the rest go one by one.
  std::pair<std::vector<Plan::Group>, std::vector<std::size_t>> group_files() const {
    std::vector<Plan::Group> groups;
    std::vector<std::size_t> singles;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (!batchable(f)) {
        singles.push_back(i);
        continue;
      }
      const bool joins = !groups.empty() && groups.back().files.size() < small_batch_files &&
                         groups.back().bytes + f.size <= small_batch_bytes &&
                         files[groups.back().files.front()].src_dir == f.src_dir &&
                         files[groups.back().files.front()].dst_dir == f.dst_dir;
      if (!joins) groups.emplace_back();
      groups.back().files.push_back(i);
      groups.back().bytes += f.size;
    }
    return {std::move(groups), std::move(singles)};
  }

  // A group read whole from the source and written whole to the destination; whatever of it
  // fails there (or grew past its listed size) is copied again the long way, which words the error.
  Result<void> copy_group(const Plan::Group& g) {
    if (cancelled()) return std::unexpected(std::string(cancelled_marker));
    const auto& first = files[g.files.front()];
    change(first.dst, [](CopyProgress&) {});
    std::vector<Vfs_client::Small_get> wants;
    wants.reserve(g.files.size());
    for (auto i : g.files) wants.push_back({files[i].listed->name, files[i].size});
    auto got = src.get_files(first.src_dir, wants);
    // Many groups are in flight at once: one read when the copy was cancelled writes nothing.
    if (cancelled()) return std::unexpected(std::string(cancelled_marker));
    std::vector<Vfs_client::Small_put> puts;
    std::vector<std::size_t> put_of, again;
    for (std::size_t k = 0; k < g.files.size(); ++k) {
      const auto& f = files[g.files[k]];
      if (k >= got.size() || !got[k] || !got[k]->whole) {
        again.push_back(g.files[k]);
        continue;
      }
      const bool keep_mode = opts.preserve_mode;
      puts.push_back({f.listed->name, keep_mode ? (f.listed->mode & perm_bits) : default_file_mode, keep_mode,
                      std::move(got[k]->data)});
      put_of.push_back(g.files[k]);
    }
    std::vector<std::int64_t> sizes;
    for (const auto& p : puts) sizes.push_back(std::int64_t(p.data.size()));
    auto put = dst.put_files(first.dst_dir, puts);
    std::int64_t done = 0, bytes = 0;
    for (std::size_t k = 0; k < put_of.size(); ++k) {
      if (k < put.size() && put[k]) {
        ++done;
        bytes += sizes[k];
      } else {
        again.push_back(put_of[k]);
      }
    }
    change(files[g.files.back()].dst, [&](CopyProgress& p) {
      p.done_files += done;
      p.done_bytes += bytes;
    });
    std::sort(again.begin(), again.end());
    for (auto i : again) {
      if (cancelled()) return std::unexpected(std::string(cancelled_marker));
      if (auto r = copy_file(files[i]); !r) return r;
    }
    return {};
  }

  Result<void> make_dir(const Plan::Mkdir& m) {
    if (auto r = dst.mkdir_p(m.path); !r) return std::unexpected(std::format("mkdir {}: {}", m.path, r.error()));
    change(m.path + "/", [](CopyProgress& p) { ++p.dirs_created; });
    return {};
  }

  // Reports the directories of one sending made, and makes the others the long way.
  Result<void> take_made(const std::vector<std::size_t>& asked, const std::vector<Result<void>>& made,
                         std::size_t offset) {
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const auto& m = dirs[asked[k]];
      if (k + offset < made.size() && made[k + offset]) {
        change(m.path + "/", [](CopyProgress& p) { ++p.dirs_created; });
      } else if (auto r = make_dir(m); !r) {
        return r;
      }
    }
    return {};
  }

  // One walk's directories, in batches where the destination takes them so; a batch goes only
  // once the one before it is in, which holds their parents. The first batch makes the root too,
  // from the top of the session where its path is relative (with every directory above it), else
  // beside its parent: a root that could not be made so is made the long way first.
  Result<void> make_tree(std::size_t root, const std::vector<std::size_t>& below) {
    const auto& top = dirs[root].path;
    std::string base;
    std::vector<std::string> lead;  // relative to base, down to the root
    if (!Vfs_client::is_absolute_or_tilde(top)) {
      std::string at;
      for (const auto& name : Vfs_client::split_rel_components(top)) lead.push_back(at = path_join(at, name));
    } else if (const auto cut = top.find_last_of("/\\"); cut != std::string::npos && cut + 1 < top.size()) {
      base = cut == 0 ? top.substr(0, 1) : top.substr(0, cut);
      lead.push_back(top.substr(cut + 1));
    }
    // A name that is no directory of its own ("." or "..") goes the long way, which words it.
    if (std::ranges::any_of(Vfs_client::split_rel_components(lead.empty() ? std::string() : lead.back()),
                            [](const std::string& n) { return n == "." || n == ".."; }))
      lead.clear();
    std::size_t from = 0;
    bool root_made = false;
    if (!lead.empty()) {
      if (cancelled()) return std::unexpected(std::string(cancelled_marker));
      const std::size_t n = std::min(below.size(), dirs_per_batch - std::min(dirs_per_batch - 1, lead.size()));
      std::vector<std::string> rel = lead;
      for (std::size_t k = 0; k < n; ++k) rel.push_back(path_join(lead.back(), dirs[below[k]].rel));
      auto made = dst.make_dirs(base, rel);
      root_made = made.size() == rel.size() && std::all_of(made.begin(), made.begin() + std::ptrdiff_t(lead.size()),
                                                           [](const auto& m) { return m.has_value(); });
      if (root_made) {
        change(top + "/", [](CopyProgress& p) { ++p.dirs_created; });
        if (auto r = take_made({below.begin(), below.begin() + std::ptrdiff_t(n)}, made, lead.size()); !r) return r;
        from = n;
      }
    }
    if (!root_made)
      if (auto r = make_dir(dirs[root]); !r) return r;
    while (from < below.size()) {
      if (cancelled()) return std::unexpected(std::string(cancelled_marker));
      const std::size_t n = std::min(below.size() - from, dirs_per_batch);
      const std::vector<std::size_t> asked(below.begin() + std::ptrdiff_t(from), below.begin() + std::ptrdiff_t(from + n));
      std::vector<std::string> rel;
      for (auto i : asked) rel.push_back(dirs[i].rel);
      if (auto r = take_made(asked, dst.make_dirs(top, rel), 0); !r) return r;
      from += n;
    }
    return {};
  }

  // The directories first, a parent before its children: each walk's in a sending or a few where
  // the destination takes them together, else several at once (making one also makes what is
  // missing above it); then the small files in groups, then the other files.
  Result<void> run_plan() {
    if (dst.make_dirs) {
      std::vector<std::size_t> roots;
      std::vector<std::vector<std::size_t>> below;
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (dirs[i].root == i) {
          roots.push_back(i);
          below.emplace_back();
        } else {
          below.back().push_back(i);
        }
      }
      run_parallel(roots.size(), files_in_flight, [&](std::size_t i) { return make_tree(roots[i], below[i]); });
    } else {
      run_parallel(dirs.size(), files_in_flight, [&](std::size_t i) { return make_dir(dirs[i]); });
    }
    auto [groups, singles] = group_files();
    if (!failure)
      run_parallel(groups.size(), small_batches_in_flight, [&](std::size_t i) { return copy_group(groups[i]); });
    if (!failure)
      run_parallel(singles.size(), files_in_flight, [&](std::size_t i) { return copy_file(files[singles[i]]); });
    if (failure) return std::unexpected(*failure);
    return {};
  }

  CopyProgress finish_cancelled() {
    pr.phase = "cancelled";
    pr.status = Status::Cancelled{};
    report();
    return pr;
  }
};

}  // namespace

CopyRunner direct_runner() {
  return CopyRunner{[](const std::function<void()>& f) { f(); }};
}

bool signals_no_vfs(std::string_view text) {
  return std::any_of(std::begin(no_vfs_texts), std::end(no_vfs_texts),
                     [&](std::string_view t) { return mox_workspace::contains_ci(text, t); });
}

std::string strip_trailing_slash(std::string_view p) {
  auto t = trimmed(p);
  while (t.size() > 1 && is_sep(t.back())) t.remove_suffix(1);
  return std::string(t);
}

std::string path_join(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  if (a.empty() || a == ".") return std::string(b);
  if (b.empty() || b == ".") return std::string(a);
  while (a.size() > 1 && is_sep(a.back())) a.remove_suffix(1);
  if (a == "/") return "/" + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::string path_basename(std::string_view p) {
  auto s = strip_trailing_slash(p);
  if (s.empty() || s == "." || s == "/" || s == "~") return {};
  std::replace(s.begin(), s.end(), '\\', '/');
  const auto at = s.rfind('/');
  return at == std::string::npos ? s : s.substr(at + 1);
}

namespace {

FileReader reader_of(const Vfs_client::Client_ptr& client, const Vfs_client::VfsOpenFile& f) {
  const auto& st = Vfs_client::file_stat(f);
  FileReader r;
  r.size = st.size;
  r.mode = st.mode & perm_bits;
  r.id = st.qid.path;
  r.iounit = Vfs_client::file_iounit(f);
  r.read_at = [client, f](std::int64_t off, std::int64_t count) -> Result<std::string> {
    if (count <= 0) return std::string();
    return Vfs_client::read_at(f, off, std::uint32_t(std::min<std::int64_t>(count, max_chunk)));
  };
  r.close = [client, f] { Vfs_client::close_file(f); };
  return r;
}

}  // namespace

FsOps of_vfs(std::optional<std::string> key, Vfs_client::Client_ptr client) {
  FsOps o;
  o.label = Vfs_client::label(*client);
  o.fs_key = key.value_or(o.label);
  o.list_dir = [client](const std::string& p) -> Result<std::vector<Dir_entry>> {
    auto r = Vfs_client::list_dir_full(*client, p);
    if (!r) return std::unexpected(r.error());
    std::vector<Dir_entry> out;
    out.reserve(r->entries.size() + r->unlisted.named.size());
    for (auto& st : r->entries)
      out.push_back({std::move(st.name), st.qid.is_dir, st.size, st.mode & perm_bits, st.qid.path});
    for (auto& u : r->unlisted.named) out.push_back({std::move(u.name), false, 0, 0, 0, std::uint8_t(u.symlink ? 1 : 2)});
    if (r->unlisted.count > r->unlisted.named.size())
      out.push_back({{}, false, std::int64_t(r->unlisted.count - r->unlisted.named.size()), 0, 0, 2});
    return out;
  };
  o.probe_kind = [client](const std::string& p) -> ProbeKind {
    auto st = Vfs_client::stat(*client, p);
    if (!st) return Probe::Missing{};
    if (st->qid.is_dir) return Probe::Dir{};
    return Probe::File{st->size};
  };
  o.stat_id = [client](const std::string& p) -> std::optional<std::int64_t> {
    auto st = Vfs_client::stat(*client, p);
    if (!st || st->qid.is_dir || st->qid.path == 0) return std::nullopt;
    return st->qid.path;
  };
  o.mkdir_p = [client](const std::string& p) { return Vfs_client::mkdir_p(*client, p, dir_mode); };
  o.open_read = [client](const std::string& p) -> Result<FileReader> {
    auto f = Vfs_client::open_file_read(*client, p);
    if (!f) return std::unexpected(f.error());
    return reader_of(client, *f);
  };
  o.open_listed = [client](const std::string& p, const Dir_entry& e) -> Result<FileReader> {
    auto f = Vfs_client::open_file_read_listed(*client, p, Vfs9p::Vfs9pStat{e.name, {}, e.mode, e.size, 0});
    if (!f) return std::unexpected(f.error());
    return reader_of(client, *f);
  };
  o.create_write = [client](std::uint32_t mode, bool overwrite, const std::string& p) -> Result<FileWriter> {
    auto s = Vfs_client::create_file_staged(*client, p, mode & perm_bits, overwrite);
    if (!s) return std::unexpected(s.error());
    FileWriter w;
    w.iounit = Vfs_client::staged_iounit(*s);
    w.write_at = [client, sf = *s](std::int64_t off, std::string_view data) -> Result<std::int64_t> {
      auto n = Vfs_client::staged_write_at(sf, off, std::string(data));
      if (!n) return std::unexpected(n.error());
      return std::int64_t(*n);
    };
    w.set_mode = [client, sf = *s](std::uint32_t m) { return Vfs_client::staged_set_mode(sf, m & perm_bits); };
    w.commit = [client, sf = *s] { return Vfs_client::commit_staged(sf); };
    w.abort_or_close = [client, sf = *s] { Vfs_client::abort_or_close_staged(sf); };
    return w;
  };
  if (Vfs_client::sends_batches(*client)) {
    o.make_dirs = [client](const std::string& base, const std::vector<std::string>& rel) {
      return Vfs_client::make_dirs(*client, base, rel, dir_mode);
    };
    o.get_files = [client](const std::string& dir, const std::vector<Vfs_client::Small_get>& fs) {
      return Vfs_client::get_small_files(*client, dir, fs);
    };
    o.put_files = [client](const std::string& dir, const std::vector<Vfs_client::Small_put>& fs) {
      return Vfs_client::put_small_files(*client, dir, fs);
    };
  }
  o.close = [] {};
  return o;
}

FsOps local_ops(std::string root, std::string label) {
  auto client = Vfs_client::of_local(std::move(root), std::move(label), false, true);
  FsOps o = of_vfs(std::string("local"), client);
  o.close = [client] { Vfs_client::close(*client); };
  return o;
}

FsOps remote_ops(std::string label, CopyRunner runner, Remote_node node) {
  auto st = std::make_shared<Remote_state>();
  st->node = std::move(node);
  st->runner = std::move(runner);
  st->legacy.store(st->node.legacy);
  auto* raw = st.get();
  st->client = Vfs_client::create(
      label,
      [raw](std::string_view frame) -> std::expected<std::string, std::string> {
        auto r = run_on(raw->runner, [&] { return raw->node.vfs_rpc(frame); });
        if (!r && signals_no_vfs(r.error())) raw->legacy.store(true);
        return r;
      },
      [raw] { return raw->node.generation(); }, [raw] { return raw->node.alloc_fid(); });
  st->client->send_batch = [raw](const std::vector<std::string>& frames, bool want) {
    std::vector<std::expected<std::string, std::string>> out;
    std::optional<std::optional<std::vector<Result<std::string>>>> sent;
    raw->runner.run([&] { sent.emplace(raw->node.vfs_rpc_batch(frames, want)); });
    if (!sent) {
      out.assign(want ? frames.size() : 0, std::unexpected(raw->runner.unrun_error));
      return out;
    }
    if (!*sent) {
      // This link cannot send them together (or they are too large to): one after another.
      for (const auto& f : frames) {
        // A node found to have no 9P-lite is asked nothing more this way.
        if (raw->legacy.load()) {
          if (want) out.push_back(std::unexpected(std::string(no_vfs_texts[0])));
          continue;
        }
        auto r = run_on(raw->runner, [&] { return raw->node.vfs_rpc(f); });
        if (!r && signals_no_vfs(r.error())) raw->legacy.store(true);
        if (want) out.push_back(std::move(r));
      }
      return out;
    }
    for (auto& r : **sent) {
      if (!r && signals_no_vfs(r.error())) raw->legacy.store(true);
      out.push_back(std::move(r));
    }
    return out;
  };
  st->client->batch_in_order = [raw] { return raw->node.batch_in_order(); };
  st->vfs = of_vfs(std::nullopt, st->client);

  FsOps o;
  o.label = std::move(label);
  o.fs_key = "remote:" + st->node.endpoint;
  o.list_dir = [st](const std::string& p) {
    return either<std::vector<Dir_entry>>(*st, [&] { return st->vfs.list_dir(p); }, [&] { return st->legacy_list(p); });
  };
  o.probe_kind = [st](const std::string& p) -> ProbeKind {
    if (st->legacy.load()) return st->legacy_probe(p);
    auto k = st->vfs.probe_kind(p);
    if (std::holds_alternative<Probe::Missing>(k) && st->legacy.load()) return st->legacy_probe(p);
    return k;
  };
  o.stat_id = [st](const std::string& p) -> std::optional<std::int64_t> {
    if (st->legacy.load()) return std::nullopt;
    auto id = st->vfs.stat_id(p);
    return st->legacy.load() ? std::nullopt : id;
  };
  o.mkdir_p = [st](const std::string& p) {
    return either<void>(*st, [&] { return st->vfs.mkdir_p(p); },
                        [&]() -> Result<void> {
                          st->legacy_mkdir(p);
                          return {};
                        });
  };
  o.open_read = [st](const std::string& p) {
    return either<FileReader>(*st, [&] { return st->vfs.open_read(p); }, [&] { return st->legacy_open_read(p); });
  };
  o.open_listed = [st](const std::string& p, const Dir_entry& e) {
    return either<FileReader>(*st, [&] { return st->vfs.open_listed(p, e); }, [&] { return st->legacy_open_read(p); });
  };
  o.create_write = [st](std::uint32_t mode, bool overwrite, const std::string& p) {
    return either<FileWriter>(*st, [&] { return st->vfs.create_write(mode, overwrite, p); },
                              [&] { return st->legacy_create_write(overwrite, p); });
  };
  // A node found to have no 9P-lite answers every file as failed: each then goes the long way,
  // which reaches it through the legacy operations.
  o.get_files = [st](const std::string& dir, const std::vector<Vfs_client::Small_get>& fs) {
    if (st->legacy.load())
      return std::vector<Result<Vfs_client::Small_got>>(fs.size(), std::unexpected(std::string("legacy node")));
    return st->vfs.get_files(dir, fs);
  };
  o.put_files = [st](const std::string& dir, const std::vector<Vfs_client::Small_put>& fs) {
    if (st->legacy.load()) return std::vector<Result<void>>(fs.size(), std::unexpected(std::string("legacy node")));
    return st->vfs.put_files(dir, fs);
  };
  o.make_dirs = [st](const std::string& base, const std::vector<std::string>& rel) {
    if (st->legacy.load()) return std::vector<Result<void>>(rel.size(), std::unexpected(std::string("legacy node")));
    return st->vfs.make_dirs(base, rel);
  };
  if (st->legacy.load()) {
    o.get_files = nullptr;
    o.put_files = nullptr;
    o.make_dirs = nullptr;
  }
  o.close = [st] { Vfs_client::close(*st->client); };
  return o;
}

FsOps unavailable_ops(std::string label, std::string message) {
  FsOps o;
  o.label = label;
  o.fs_key = "unavailable:" + label;
  o.list_dir = [message](const std::string&) -> Result<std::vector<Dir_entry>> { return std::unexpected(message); };
  o.probe_kind = [](const std::string&) -> ProbeKind { return Probe::Missing{}; };
  o.stat_id = [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; };
  o.mkdir_p = [message](const std::string&) -> Result<void> { return std::unexpected(message); };
  o.open_read = [message](const std::string&) -> Result<FileReader> { return std::unexpected(message); };
  o.create_write = [message](std::uint32_t, bool, const std::string&) -> Result<FileWriter> {
    return std::unexpected(message);
  };
  o.close = [] {};
  return o;
}

Result<CopyProgress> copy_many(const std::atomic<bool>* cancel, const Progress_fn& on_progress, const CopyOptions& opts,
                               const FsOps& src, const std::vector<std::string>& src_paths, const FsOps& dst,
                               const std::string& dst_path) {
  Copy_run run(cancel, on_progress, opts, src, dst);
  run.chunk = std::max(min_chunk, std::min(opts.chunk_size, max_chunk));

  const auto t = trimmed(dst_path);
  const bool ends_sep = t.size() > 1 && is_sep(t.back());
  const auto dest = strip_trailing_slash(t);
  bool into = ends_sep || dest.empty() || dest == "." || dest == "~" || dest == "/" || src_paths.size() > 1;
  if (!into) into = std::holds_alternative<Probe::Dir>(dst.probe_kind(dest));

  run.report();
  run.scan(src_paths, dest, into);
  if (run.cancelled()) return run.finish_cancelled();
  if (run.error) {
    run.pr.phase = "error";
    run.pr.status = Status::Failed{*run.error};
    run.report();
    return std::unexpected(*run.error);
  }
  run.pr.phase = "copying";
  run.report();

  auto r = run.run_plan();
  if (r) {
    run.pr.phase = "done";
    run.pr.status = Status::Done{};
    run.report();
    return run.pr;
  }
  if (r.error() == cancelled_marker) return run.finish_cancelled();
  run.pr.phase = "error";
  run.pr.status = Status::Failed{r.error()};
  run.report();
  return std::unexpected(r.error());
}

Result<CopyProgress> copy(const std::atomic<bool>* cancel, const Progress_fn& on_progress, const CopyOptions& opts,
                          const FsOps& src, const std::string& src_path, const FsOps& dst, const std::string& dst_path) {
  return copy_many(cancel, on_progress, opts, src, std::vector<std::string>{src_path}, dst, dst_path);
}

}  // namespace File_transfer
