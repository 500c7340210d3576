/*
 * Manages a directory of GGUF model files with its registry, active link and download status, and
 * locates the llama-server program. Reading starts in list_models, which merges registry entries
 * whose file still exists with the files a scan finds, and settles which model is active;
 * resolving, activating, removing and status build on that listing. Changes take a fresh listing,
 * edit it, write it back whole as the registry and only then move the link. The one state held in
 * memory is the mutex-guarded list of download children, which pid_is_alive uses to reap them.
 */
#include "mox_node_srv/agent/local_models.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <format>
#include <mutex>

#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/home.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_model {

namespace {

using mox_workspace::trim;

// The models directory is depth 0, so a/b/x.gguf below it is found and a/b/c/x.gguf is not.
constexpr int scan_depth = 2;
// A smaller file cannot hold the four-byte magic that check_gguf_file looks for.
constexpr int64_t min_scanned_bytes = 4;

std::string join(std::string_view dir, std::string_view name) {
  std::string r(dir);
  if (!r.empty() && r.back() != '/') r += '/';
  r += name;
  return r;
}

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "llama" gives ".", "/x" gives "/" and "/a/b" gives "/a".
std::string parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool ends_with_gguf(std::string_view name) {
  return name.size() >= 5 && mox_workspace::ascii_lower(name.substr(name.size() - 5)) == ".gguf";
}

// The result points into v and is valid only as long as v is left alone. Null stands both for a
// missing key and for a value that is not an object.
const Json::Value* member(const Json::Value& v, std::string_view key) {
  const auto* o = std::get_if<Json::Object>(&v.v);
  if (!o) return nullptr;
  for (const auto& [k, val] : *o)
    if (k == key) return &val;
  return nullptr;
}

std::optional<std::string> str_member(const Json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  if (const auto* s = m->string()) return *s;
  return std::nullopt;
}

std::optional<double> num_member(const Json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&m->v)) return double(*i);
  if (const auto* d = std::get_if<double>(&m->v)) return *d;
  return std::nullopt;
}

std::optional<int64_t> int_member(const Json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&m->v)) return *i;
  if (const auto* d = std::get_if<double>(&m->v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    const double t = std::trunc(*d);
    // Converting a double beyond the int64_t range is undefined, so values near 2^63 (about
    // 9.22e18) are clamped first: 1e19 gives INT64_MAX, while 12.9 simply gives 12.
    if (t >= 9.2e18) return INT64_MAX;
    if (t <= -9.2e18) return INT64_MIN;
    return int64_t(t);
  }
  return std::nullopt;
}

struct Registry {
  std::optional<std::string> active;
  std::vector<LocalModelEntry> models;
};

// A missing or unparsable file reads as an empty registry, and an entry without a usable id or
// path is dropped while the others are kept.
Registry read_registry(const std::string& dir) {
  Registry r;
  auto text = Srv_common::read_file_full(join(dir, registry_name));
  if (!text) return r;
  auto v = Json::parse(*text);
  if (!v) return r;
  if (auto a = str_member(*v, "active"); a && !trim(*a).empty()) r.active = std::string(trim(*a));
  if (const auto* m = member(*v, "models"))
    if (const auto* arr = std::get_if<Json::Array>(&m->v))
      for (const auto& e : *arr)
        if (auto entry = model_entry_of_json(e)) r.models.push_back(std::move(*entry));
  return r;
}

struct Scanned {
  std::string path;
  int64_t bytes = 0;
  bool is_link = false;
};

void scan_dir(const std::string& dir, int depth, std::vector<Scanned>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are collected and the directory closed before descending, so only one directory is
  // open at a time; sorting makes the result independent of readdir order.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::ranges::sort(names);
  for (const auto& name : names) {
    const std::string path = join(dir, name);
    struct stat st{};
    // lstat does not follow links, so a link to a directory is not entered.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < scan_depth) scan_dir(path, depth + 1, out);
      continue;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISREG(st.st_mode)) continue;
    // The active link only repeats a model that is listed under its own path.
    if (!ends_with_gguf(name) || name == active_link_name) continue;
    // This call does follow links, so a dangling link, or one to a directory, has no size and is
    // left out.
    auto size = file_size_opt(path);
    if (!size || *size < min_scanned_bytes) continue;
    out.push_back({path, *size, link});
  }
}

LocalModelEntry unregistered(const std::string& path, int64_t bytes) {
  const std::string id = sanitize_id(base_name(path));
  return {id, id, path, bytes, "", "", 0.0};
}

bool ids_match_ci(std::string_view a, std::string_view b) {
  return a == b || mox_workspace::ascii_lower(a) == mox_workspace::ascii_lower(b);
}

}  // namespace

std::string default_models_dir() {
  if (const char* env = std::getenv("MOX_MODELS_DIR")) {
    const std::string_view t = trim(env);
    if (!t.empty()) return std::string(t);
  }
  if (auto home = Srv_common::mox_home_dir()) return join(*home, "models");
  // Relative, so without a home directory the place depends on the working directory.
  return ".mox/models";
}

std::string models_dir_or_default(const Dir& dir) { return dir ? *dir : default_models_dir(); }

// Turns a file name into a model id: " My Model.GGUF " becomes "my-model". Other characters are
// replaced byte by byte, so a two-byte UTF-8 letter gives two dashes.
std::string sanitize_id(std::string_view text) {
  const std::string_view t = trim(text);
  std::string r;
  r.reserve(t.size());
  for (const char c : t) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    r += keep ? c : '-';
  }
  // Lowering the case comes first so that ".GGUF" is cut as well.
  r = mox_workspace::ascii_lower(r);
  if (r.ends_with(".gguf")) r.resize(r.size() - 5);
  // Leading dots and dashes are dropped, and if nothing is left the id is "local-model", as for
  // "..gguf".
  const std::size_t first = r.find_first_not_of(".-");
  r = first == std::string::npos ? std::string() : r.substr(first);
  return r.empty() ? std::string("local-model") : r;
}

std::string canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return Srv_common::normalize_host_path(buf);
  // realpath fails for a path that does not exist; the text is then normalized without resolving
  // links.
  return Srv_common::normalize_host_path(path);
}

std::optional<int64_t> file_size_opt(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return int64_t(st.st_size);
}

namespace {
// The background downloads this process started. Only these are reaped here: any other child
// (a multiplexer job, say) belongs to whoever waits for it.
std::mutex children_lock;
std::vector<pid_t> download_children;
}  // namespace

void note_download_child(int pid) {
  std::lock_guard g(children_lock);
  // The pid stays listed until pid_is_alive finds the process ended and reaps it.
  download_children.push_back(pid);
}

bool pid_is_alive(int64_t pid) {
  // To kill, 0 and negative numbers mean process groups, and a value above INT_MAX would change
  // when cast to pid_t.
  if (pid <= 1 || pid > INT_MAX) return false;
  {
    // A download this process started and that has ended: reaping it here keeps it from
    // lingering as a zombie that would still answer signal 0.
    std::lock_guard g(children_lock);
    if (auto it = std::ranges::find(download_children, pid_t(pid)); it != download_children.end()) {
      int st = 0;
      // WNOHANG makes this return 0 while the child runs, so the lock is not held waiting. A
      // reaped pid must leave the list, because the system may give the number to another process.
      if (::waitpid(pid_t(pid), &st, WNOHANG) == pid_t(pid)) {
        download_children.erase(it);
        return false;
      }
    }
  }
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to another user.
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  // Someone else's child that has ended but not been reaped is gone all the same.
  if (auto stat = Srv_common::read_file_full("/proc/" + std::to_string(pid) + "/stat")) {
    // The line reads "pid (name) state ...", and the name may itself contain a parenthesis, so the
    // last one is used: in "12 (a) b) Z" the state stands two characters after it. If the file
    // cannot be read, the answer of the signal stands.
    const std::size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
  }
  return true;
}

Json::Value model_entry_to_json(const LocalModelEntry& e) {
  return Json::Object{{"id", e.id},   {"name", e.name},     {"path", e.path},        {"bytes", e.bytes},
                      {"url", e.url}, {"sha256", e.sha256}, {"added_at", e.added_at}};
}

std::optional<LocalModelEntry> model_entry_of_json(const Json::Value& v) {
  auto id = str_member(v, "id");
  auto path = str_member(v, "path");
  // Only id and path are required; a missing name falls back to the id and the other fields to
  // empty or zero.
  if (!id || id->empty() || !path || path->empty()) return std::nullopt;
  LocalModelEntry e;
  e.id = *id;
  e.name = str_member(v, "name").value_or(*id);
  e.path = *path;
  e.bytes = int_member(v, "bytes").value_or(0);
  e.url = str_member(v, "url").value_or("");
  e.sha256 = str_member(v, "sha256").value_or("");
  e.added_at = num_member(v, "added_at").value_or(0.0);
  return e;
}

Json::Value download_status_to_json(const DownloadStatus& s) {
  return Json::Object{{"state", s.state},
                      {"id", s.id},
                      {"url", s.url},
                      {"downloaded_bytes", s.downloaded_bytes},
                      {"total_bytes", s.total_bytes},
                      {"pct", s.pct},
                      {"speed_bps", s.speed_bps},
                      {"pid", s.pid},
                      {"error", s.error},
                      {"updated_at", s.updated_at}};
}

DownloadStatus download_status_of_json(const Json::Value& v) {
  DownloadStatus s;
  s.state = str_member(v, "state").value_or("idle");
  s.id = str_member(v, "id").value_or("");
  s.url = str_member(v, "url").value_or("");
  s.downloaded_bytes = int_member(v, "downloaded_bytes").value_or(0);
  s.total_bytes = int_member(v, "total_bytes").value_or(0);
  s.pct = num_member(v, "pct").value_or(0.0);
  s.speed_bps = num_member(v, "speed_bps").value_or(0.0);
  s.pid = int_member(v, "pid").value_or(0);
  s.error = str_member(v, "error").value_or("");
  s.updated_at = num_member(v, "updated_at").value_or(0.0);
  return s;
}

DownloadStatus read_download_status(const Dir& dir_opt) {
  const std::string dir = models_dir_or_default(dir_opt);
  DownloadStatus s;
  if (auto text = Srv_common::read_file_full(join(dir, status_name)))
    if (auto v = Json::parse(*text)) s = download_status_of_json(*v);
  // A download that was killed cannot record its own end, so a "downloading" state with a dead pid
  // is reported as an error. Only the returned copy changes, not the file, and an error text
  // already there is kept.
  if (s.state == "downloading" && s.pid > 1 && !pid_is_alive(s.pid)) {
    s.state = "error";
    if (s.error.empty()) s.error = "download process terminated unexpectedly";
  }
  return s;
}

void write_download_status(const std::string& dir, const DownloadStatus& s) {
  // A failed status write is ignored, unlike a failed registry write, which throws.
  Srv_common::mkdir_p(dir, dir_mode);
  (void)Srv_common::write_file_atomic(join(dir, status_name), Json::to_string(download_status_to_json(s)) + "\n",
                                      file_mode);
}

void write_registry_raw(const std::string& dir, const std::optional<std::string>& active,
                        const std::vector<LocalModelEntry>& models) {
  Srv_common::mkdir_p(dir, dir_mode);
  Json::Array arr;
  for (const auto& m : models) arr.push_back(model_entry_to_json(m));
  // No active model is stored as an empty string, which read_registry takes as unset.
  const Json::Value v = Json::Object{{"active", active.value_or("")}, {"models", std::move(arr)}};
  auto w = Srv_common::write_file_atomic(join(dir, registry_name), Json::to_string(v) + "\n", file_mode);
  if (!w) throw Registry_write_error(w.error().message);
}

void update_active_symlink(const std::string& dir, const std::string& target) {
  const std::string link = join(dir, active_link_name);
  const std::string tmp = link + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(tmp.c_str());
  // symlink cannot replace an existing name, so the link is made under a temporary name and
  // renamed over the old one; a reader sees either the old link or the new one. On failure the old
  // link stays and the caller is not told.
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) ::unlink(tmp.c_str());
}

Listing list_models(const Dir& dir_opt) {
  const std::string dir = models_dir_or_default(dir_opt);
  Registry reg = read_registry(dir);
  Listing out;
  std::vector<std::string> taken;
  // Claims a file by its canonical path and answers false if it was claimed before, so a file
  // reached through the registry, the scan and a link is listed once.
  auto take = [&](const std::string& path) {
    std::string c = canonical_path(path);
    if (std::ranges::find(taken, c) != taken.end()) return false;
    taken.push_back(std::move(c));
    return true;
  };
  for (auto& e : reg.models) {
    auto size = file_size_opt(e.path);
    // Registered models go first, so their stored name, url and hash win over what the scan would
    // make up. An entry whose file is gone is left out.
    if (!size || !take(e.path)) continue;
    e.bytes = *size;
    out.models.push_back(std::move(e));
  }
  std::vector<Scanned> scanned;
  scan_dir(dir, 0, scanned);
  // Regular files are taken before links, so a file found both ways is listed under its own path.
  for (const bool links : {false, true})
    for (const auto& s : scanned)
      if (s.is_link == links && take(s.path)) out.models.push_back(unregistered(s.path, s.bytes));
  auto has_id = [&](std::string_view id) {
    return std::ranges::any_of(out.models, [&](const LocalModelEntry& e) { return e.id == id; });
  };
  // The active model is the registry's choice if it is still listed, else the listed model the
  // link leads to, else the first one. It stays unset only when there are no models.
  if (reg.active && has_id(*reg.active)) {
    out.active = reg.active;
  } else {
    const std::string link = join(dir, active_link_name);
    if (file_size_opt(link)) {
      const std::string c = canonical_path(link);
      for (const auto& e : out.models)
        if (canonical_path(e.path) == c) {
          out.active = e.id;
          break;
        }
    }
    if (!out.active && !out.models.empty()) out.active = out.models.front().id;
  }
  return out;
}

std::expected<void, std::string> check_gguf_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected("model file " + path + " does not exist");
    return std::unexpected(std::format("cannot read model file {}: {}", path, std::strerror(errno)));
  }
  char magic[4] = {};
  std::size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error leaves got below four, which the test below reports as an
    // invalid model.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof magic || std::string_view(magic, sizeof magic) != "GGUF")
    return std::unexpected(path + " is not a valid GGUF model");
  return {};
}

std::optional<LocalModelEntry> resolve_model(const Dir& dir, std::optional<std::string_view> model) {
  Listing l = list_models(dir);
  std::optional<std::string> query;
  // A blank query counts as none and selects the active model.
  if (model && !trim(*model).empty()) query = std::string(trim(*model));
  else query = l.active;
  if (!query) return std::nullopt;
  for (const auto& e : l.models)
    if (ids_match_ci(e.id, *query) || e.path == *query) return e;
  // The query may also be the path of a GGUF file that is not listed; it gets an entry made from
  // its file name.
  if (Srv_common::is_regular_file(*query) && ends_with_gguf(base_name(*query)))
    return unregistered(*query, file_size_opt(*query).value_or(0));
  return std::nullopt;
}

std::expected<LocalModelEntry, std::string> set_active(const Dir& dir_opt, std::string_view query) {
  const std::string dir = models_dir_or_default(dir_opt);
  auto found = resolve_model(dir, query);
  if (!found) return std::unexpected("model not found: " + std::string(query));
  Listing l = list_models(dir);
  // A model given by such a path is not in the listing yet, so it is put in front when its id is
  // new.
  if (std::ranges::none_of(l.models, [&](const LocalModelEntry& e) { return e.id == found->id; }))
    l.models.insert(l.models.begin(), *found);
  // Written before the link is moved: if this throws, the link still points to the former model.
  // The whole listing is saved, so models found only by the scan become registered.
  write_registry_raw(dir, found->id, l.models);
  update_active_symlink(dir, found->path);
  return *found;
}

std::expected<LocalModelEntry, std::string> remove_model(const Dir& dir_opt, bool delete_file, std::string_view id) {
  const std::string dir = models_dir_or_default(dir_opt);
  Listing l = list_models(dir);
  std::optional<LocalModelEntry> removed;
  std::vector<LocalModelEntry> rest;
  for (auto& e : l.models) {
    if (ids_match_ci(e.id, id)) {
      if (!removed) removed = e;
    } else {
      rest.push_back(std::move(e));
    }
  }
  if (!removed) return std::unexpected("model not found: " + std::string(id));
  if (delete_file) {
    std::string prefix = canonical_path(dir);
    // Without the final slash, "/m/models" would also match "/m/models-old/x.gguf". Both sides are
    // canonical, so a link whose target lies outside the directory does not pass.
    if (!prefix.ends_with('/')) prefix += '/';
    // Only a file that really lies inside the models directory is deleted, whatever its
    // stored path says.
    if (canonical_path(removed->path).starts_with(prefix) && ::unlink(removed->path.c_str()) == 0) {
      const std::string parent = parent_dir(removed->path);
      // rmdir removes only an empty directory, so a subfolder with other files survives. The
      // models directory itself is excepted.
      if (canonical_path(parent) != canonical_path(dir)) ::rmdir(parent.c_str());
    }
  }
  std::optional<std::string> active;
  // Another model's active choice is kept; if the active one was removed, the first remaining
  // model takes over.
  if (l.active && *l.active != removed->id) active = l.active;
  else if (!rest.empty()) active = rest.front().id;
  write_registry_raw(dir, active, rest);
  if (!active) {
    ::unlink(join(dir, active_link_name).c_str());
  } else {
    for (const auto& e : rest)
      if (e.id == *active) {
        update_active_symlink(dir, e.path);
        break;
      }
  }
  return *removed;
}

std::optional<std::string> find_llama_server() {
  auto usable = [](const std::string& p) { return Srv_common::is_regular_file(p); };
  // A path from the environment comes first, but one that is not a regular file is passed over and
  // the search goes on.
  if (const char* env = std::getenv("MOX_LLAMA_SERVER")) {
    const std::string t(trim(env));
    if (!t.empty() && usable(t)) return t;
  }
  std::string self;
  char buf[PATH_MAX];
  // readlink does not terminate the text, so its length is taken from n.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, std::size_t(n));
  std::string e = self.empty() ? std::string(".") : parent_dir(self);
  if (e.empty()) e = ".";
  // For "/opt/mox/bin/srv", e is "/opt/mox/bin" and p is "/opt/mox". The candidates below are
  // tried in order, before the general executable search and the home directory.
  const std::string p = parent_dir(e);
  for (const auto& c : {join(e, "llama-server"), join(e, "llama/llama-server"), join(p, "llama/llama-server"),
                        join(p, "bin/llama-server")})
    if (usable(c)) return c;
  if (auto found = Srv_common::find_executable("llama-server")) return found;
  if (auto home = Srv_common::user_home_dir())
    for (const auto& c : {join(*home, ".local/bin/llama-server"),
                          join(*home, ".cache/mox-gemma4-build/llama.cpp/build/bin/llama-server"),
                          join(*home, ".mox/bin/llama-server")})
      if (usable(c)) return c;
  return std::nullopt;
}

LocalModelStatus status(const Dir& dir_opt) {
  LocalModelStatus s;
  s.models_dir = models_dir_or_default(dir_opt);
  s.llama_server = find_llama_server();
  // The directory already resolved is passed on, so the listing and the download status describe
  // the same place.
  Listing l = list_models(s.models_dir);
  s.active = l.active;
  s.models = std::move(l.models);
  s.download = read_download_status(s.models_dir);
  // A server program and at least one model are enough; a running or failed download does not
  // matter.
  s.ready = s.llama_server && !s.models.empty();
  return s;
}

// Runs the full status, directory scan included, on each call.
bool is_ready(const Dir& dir) { return status(dir).ready; }

Json::Value status_to_json(const LocalModelStatus& s) {
  Json::Array models;
  for (const auto& m : s.models) models.push_back(model_entry_to_json(m));
  return Json::Object{{"models_dir", s.models_dir},
                      {"llama_server", s.llama_server ? Json::Value(*s.llama_server) : Json::Value(nullptr)},
                      {"active", s.active ? Json::Value(*s.active) : Json::Value(nullptr)},
                      {"ready", s.ready},
                      {"models", std::move(models)},
                      {"download", download_status_to_json(s.download)}};
}

}  // namespace Local_model
