#include "mox_node_srv/vfs/file_transfer.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/text_util.hpp"

namespace File_transfer {

namespace {

namespace fs = std::filesystem;

std::string sys_text(const std::string& path, int err) { return path + ": " + std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Local_state {
  std::string root;
  std::mutex lock;
  std::map<std::string, Fd> open;  // temporary path -> descriptor
  std::string full(const std::string& p) const {
    if (p.empty()) return root;
    if (fs::path(p).is_absolute() || root.empty()) return p;
    return (fs::path(root) / p).string();
  }
};

std::string join(const std::string& dir, const std::string& name) { return Srv_common::detail::join(dir, name); }

std::string base_of(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return Srv_common::detail::basename(p);
}

bool excluded(const CopyOptions& o, const std::string& name) {
  return std::any_of(o.exclude.begin(), o.exclude.end(),
                     [&](const std::string& pat) { return ::fnmatch(pat.c_str(), name.c_str(), 0) == 0; });
}

struct Plan_file {
  std::string src, dst;
  std::int64_t size;
  std::uint32_t mode;
};

struct Plan {
  std::vector<std::string> dirs;  // destination directories, parents first
  std::vector<Plan_file> files;
};

Result<void> scan_tree(const FsOps& src, const CopyOptions& o, const std::string& s, const std::string& d, Plan& plan,
                       const std::atomic<bool>& cancel, int depth) {
  // Deep enough for any real tree; a cycle the host's listing could show ends here.
  if (depth > 256) return std::unexpected(s + ": tree too deep");
  plan.dirs.push_back(d);
  auto entries = src.list_dir(s);
  if (!entries) return std::unexpected(entries.error());
  auto list = std::move(*entries);
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
  for (auto& e : list) {
    if (cancel.load()) return {};
    if (e.name == "." || e.name == ".." || excluded(o, e.name)) continue;
    auto sp = join(s, e.name), dp = join(d, e.name);
    if (e.is_dir) {
      if (auto r = scan_tree(src, o, sp, dp, plan, cancel, depth + 1); !r) return r;
      continue;
    }
    auto st = src.stat(sp);
    if (!st) return std::unexpected(st.error());
    if (!*st) continue;  // gone since the listing
    if ((*st)->is_dir) {
      if (auto r = scan_tree(src, o, sp, dp, plan, cancel, depth + 1); !r) return r;
      continue;
    }
    plan.files.push_back({sp, dp, (*st)->size, (*st)->mode});
  }
  return {};
}

}  // namespace

FsOps local_ops(std::string label, std::string root) {
  auto s = std::make_shared<Local_state>();
  s->root = std::move(root);
  FsOps o;
  o.label = std::move(label);
  o.stat = [s](const std::string& p) -> Result<std::optional<Stat>> {
    struct stat st{};
    auto f = s->full(p);
    if (::stat(f.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<Stat>();
      return std::unexpected(sys_text(f, errno));
    }
    return Stat{S_ISDIR(st.st_mode), std::int64_t(st.st_size), std::uint32_t(st.st_mode & 07777)};
  };
  o.list_dir = [s](const std::string& p) -> Result<std::vector<Entry>> {
    std::error_code ec;
    auto f = s->full(p);
    fs::directory_iterator it(f, ec);
    if (ec) return std::unexpected(f + ": " + ec.message());
    std::vector<Entry> out;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) return std::unexpected(f + ": " + ec.message());
      std::error_code e2;
      // Links are followed for files and not for directories, so a tree never loops.
      bool dir = it->is_directory(e2) && !it->is_symlink(e2);
      out.push_back({it->path().filename().string(), dir});
    }
    return out;
  };
  o.make_dir = [s](const std::string& p) -> Result<bool> {
    auto f = s->full(p);
    if (::mkdir(f.c_str(), 0755) == 0) return true;
    struct stat st{};
    if (errno == EEXIST && ::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return std::unexpected(sys_text(f, errno));
  };
  o.read_at = [s](const std::string& p, std::int64_t off, std::int64_t max) -> Result<std::string> {
    auto f = s->full(p);
    Fd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(sys_text(f, errno));
    std::string out(std::size_t(std::max<std::int64_t>(max, 0)), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = ::pread(fd.get(), out.data() + got, out.size() - got, off + std::int64_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sys_text(f, errno));
      if (n == 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    return out;
  };
  o.begin_write = [s](const std::string& p) -> Result<std::string> {
    auto f = s->full(p);
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto tmp = Srv_common::temp_name_for(f, long(::getpid()), Srv_common::next_temp_id());
      Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0 && errno == EEXIST) continue;
      if (fd.get() < 0) return std::unexpected(sys_text(tmp, errno));
      std::lock_guard lk(s->lock);
      s->open.emplace(tmp, std::move(fd));
      return tmp;
    }
    return std::unexpected(f + ": no free temporary name");
  };
  o.write_more = [s](const std::string& token, std::string_view data) -> Result<void> {
    std::lock_guard lk(s->lock);
    auto it = s->open.find(token);
    if (it == s->open.end()) return std::unexpected(token + ": not open");
    if (!Srv_common::detail::write_all(it->second.get(), data) && !data.empty())
      return std::unexpected(sys_text(token, errno ? errno : EIO));
    return {};
  };
  o.finish_write = [s](const std::string& token, const std::string& p, std::optional<std::uint32_t> mode,
                       bool commit) -> Result<void> {
    Fd fd;
    {
      std::lock_guard lk(s->lock);
      auto it = s->open.find(token);
      if (it != s->open.end()) {
        fd = std::move(it->second);
        s->open.erase(it);
      }
    }
    auto drop = [&](int err) -> Result<void> {
      Srv_common::remove_noerr(token);
      if (err == 0) return {};
      return std::unexpected(sys_text(token, err));
    };
    if (!commit || fd.get() < 0) return drop(commit ? EBADF : 0);
    if (::fchmod(fd.get(), mode.value_or(0644) & 07777) != 0) return drop(errno);
    if (::close(fd.release()) != 0) return drop(errno);
    auto f = s->full(p);
    if (::rename(token.c_str(), f.c_str()) != 0) return drop(errno);
    return {};
  };
  o.close = [s] {
    std::lock_guard lk(s->lock);
    for (auto& [tmp, fd] : s->open) {
      fd.reset();
      Srv_common::remove_noerr(tmp);
    }
    s->open.clear();
  };
  return o;
}

FsOps unavailable_ops(std::string label, std::string message) {
  FsOps o;
  o.label = std::move(label);
  auto fail = [message](auto&&...) { return std::unexpected(message); };
  o.stat = [fail](const std::string&) -> Result<std::optional<Stat>> { return fail(); };
  o.list_dir = [fail](const std::string&) -> Result<std::vector<Entry>> { return fail(); };
  o.make_dir = [fail](const std::string&) -> Result<bool> { return fail(); };
  o.read_at = [fail](const std::string&, std::int64_t, std::int64_t) -> Result<std::string> { return fail(); };
  o.begin_write = [fail](const std::string&) -> Result<std::string> { return fail(); };
  o.write_more = [fail](const std::string&, std::string_view) -> Result<void> { return fail(); };
  o.finish_write = [fail](const std::string&, const std::string&, std::optional<std::uint32_t>, bool) -> Result<void> {
    return fail();
  };
  o.close = [] {};
  return o;
}

Result<CopyProgress> copy_many(const std::atomic<bool>& cancel, const std::function<void(const CopyProgress&)>& on_progress,
                               const CopyOptions& opts, const FsOps& src, const std::vector<std::string>& src_paths,
                               const FsOps& dst, const std::string& dst_path) {
  CopyProgress pr;
  auto report = [&] {
    if (on_progress) on_progress(pr);
  };
  auto end_cancelled = [&] {
    pr.phase = "cancelled";
    pr.status = Status::Cancelled{};
    report();
    return pr;
  };
  report();

  auto dst_stat = dst.stat(dst_path);
  if (!dst_stat) return std::unexpected(dst_stat.error());
  bool into = dst_path.ends_with('/') || (*dst_stat && (*dst_stat)->is_dir) || src_paths.size() > 1;
  Plan plan;
  if (into && !*dst_stat) plan.dirs.push_back(dst_path);
  for (auto& s : src_paths) {
    if (cancel.load()) return end_cancelled();
    auto st = src.stat(s);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(s + ": no such file or directory");
    auto target = into ? join(dst_path, base_of(s)) : dst_path;
    if ((*st)->is_dir) {
      if (auto r = scan_tree(src, opts, s, target, plan, cancel, 0); !r) return std::unexpected(r.error());
    } else {
      plan.files.push_back({s, target, (*st)->size, (*st)->mode});
    }
  }
  if (cancel.load()) return end_cancelled();
  pr.total_files = std::int64_t(plan.files.size());
  for (auto& f : plan.files) pr.total_bytes += f.size;
  pr.phase = "copying";
  report();

  for (auto& d : plan.dirs) {
    auto made = dst.make_dir(d);
    if (!made) return std::unexpected(made.error());
    pr.dirs_created += *made ? 1 : 0;
  }
  for (auto& f : plan.files) {
    if (cancel.load()) return end_cancelled();
    pr.current_path = f.src;
    if (!opts.overwrite) {
      auto there = dst.stat(f.dst);
      if (!there) return std::unexpected(there.error());
      if (*there) {
        ++pr.skipped_files;
        pr.done_bytes += f.size;
        report();
        continue;
      }
    }
    auto token = dst.begin_write(f.dst);
    if (!token) return std::unexpected(token.error());
    std::int64_t off = 0;
    bool stopped = false;
    for (;;) {
      if (cancel.load()) {
        stopped = true;
        break;
      }
      auto chunk = src.read_at(f.src, off, chunk_bytes);
      if (!chunk) {
        (void)dst.finish_write(*token, f.dst, std::nullopt, false);
        return std::unexpected(chunk.error());
      }
      if (chunk->empty()) break;
      if (auto w = dst.write_more(*token, *chunk); !w) {
        (void)dst.finish_write(*token, f.dst, std::nullopt, false);
        return std::unexpected(w.error());
      }
      off += std::int64_t(chunk->size());
      pr.done_bytes += std::int64_t(chunk->size());
      report();
      if (std::int64_t(chunk->size()) < chunk_bytes) break;
    }
    if (stopped) {
      (void)dst.finish_write(*token, f.dst, std::nullopt, false);
      return end_cancelled();
    }
    auto mode = opts.preserve_mode ? std::optional<std::uint32_t>(f.mode) : std::nullopt;
    if (auto r = dst.finish_write(*token, f.dst, mode, true); !r) return std::unexpected(r.error());
    ++pr.done_files;
    report();
  }
  pr.phase = "done";
  pr.status = Status::Done{};
  report();
  return pr;
}

}  // namespace File_transfer
