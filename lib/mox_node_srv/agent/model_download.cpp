/*
 * Runs curl, or wget when curl is missing, as a child process and turns the file it fetches into a
 * registered model. The URL is checked and rewritten first; the parent then polls the growing
 * .part file, the dumped response headers and the status file until the child ends. The status
 * file is the link between processes: progress samples and cancels are both written to it under
 * one lock file. A .src record beside the partial file decides whether the next attempt may
 * resume. The background variant starts this executable again with an add command, which may get
 * its URL through the environment.
 */
#include "mox_node_srv/agent/model_download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <system_error>
#include <thread>

#include "mox_node_srv/agent/sha256.hpp"
#include "mox_node_srv/mux/fd.hpp"
#include "mox_node_srv/srv_common/child_end.hpp"
#include "mox_node_srv/srv_common/clock.hpp"
#include "mox_node_srv/srv_common/exe_search.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_workspace/text_helpers.hpp"

// POSIX leaves it to the program to declare this variable; spawn_argv copies the child's
// environment from it.
extern char** environ;

namespace Local_model {

namespace {

using mox_workspace::ascii_lower;
using mox_workspace::trim;

// Pause between two looks at the child, so also roughly how long a cancel can go unnoticed.
constexpr auto poll_interval = std::chrono::milliseconds(250);
// Lower bound for the time between two samples, so that the speed is not divided by zero or by a
// negative step of the wall clock.
constexpr double min_sample_s = 0.05;
// A running transfer stops at this percentage; 100 is written with the state "done", after the
// checks and the registration.
constexpr double pct_cap = 99.9;
// curl's exit status when a server answers a resumed transfer with the whole file.
constexpr int curl_range_error = 33;
// The access configuration reaches curl on this descriptor, through a pipe: it is never a file.
constexpr int config_child_fd = 3;
// Must name the same descriptor as config_child_fd: curl opens this path and reads what spawn_argv
// put there.
constexpr std::string_view config_path = "/dev/fd/3";

constexpr std::string_view msg_empty = "model URL is empty";
constexpr std::string_view msg_bad_bytes = "model URL contains whitespace or invalid control/quote characters";
constexpr std::string_view msg_bad_hf = "invalid hf:// URI (expected hf://<owner>/<repo>/<file.gguf>)";
constexpr std::string_view msg_scheme =
    "only https://, hf://owner/repo/file.gguf, or loopback http://127.0.0.1 URLs are allowed";
constexpr std::string_view msg_no_tool = "neither 'curl' nor 'wget' was found on PATH; install curl to download models";
constexpr std::string_view msg_cancelled = "download cancelled";
// Starts with a space because it is appended directly to the error text.
constexpr std::string_view gated_hint = " (if gated on Hugging Face, export HF_TOKEN)";

// The closing slash ends the host name, so a prefix test against this string does not match a
// longer host that merely begins with the same letters.
std::string hub_prefix(const Hub_hosts& h) { return "https://" + h.host + "/"; }

// Keeps empty fields, so "a//b" gives "a", "", "b" and an empty text gives one empty string. The
// result is never empty, and callers may read element 0 without a check.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Puts the path back together from part number from onwards; the result is empty when there are no
// parts left.
std::string join_parts(const std::vector<std::string>& parts, std::size_t from) {
  std::string r;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) r += '/';
    r += parts[i];
  }
  return r;
}

// Decides whether HF_TOKEN is sent, so it asks for https and a full host match against the hub or
// its alias. Letter case is ignored.
bool on_hub(std::string_view url) {
  const Hub_hosts h = hub_hosts();
  const std::string l = ascii_lower(url);
  return l.starts_with(ascii_lower(hub_prefix(h))) || l.starts_with("https://" + ascii_lower(h.alias) + "/");
}

std::string rewrite_hub_blob(const std::string& url) {
  const Hub_hosts h = hub_hosts();
  const std::string l = ascii_lower(url);
  std::size_t skip = 0;
  if (l.starts_with(ascii_lower(hub_prefix(h)))) skip = hub_prefix(h).size();
  else if (const std::string a = "https://" + ascii_lower(h.alias) + "/"; l.starts_with(a)) skip = a.size();
  else return url;
  // The prefix is matched on a lowercase copy but cut from the original, because the case of the
  // path must be kept.
  const std::string rest = url.substr(skip);
  // Query and fragment are set aside before splitting, so a slash inside them is not taken for a
  // path separator.
  const std::size_t cut = rest.find_first_of("?#");
  const std::string suffix = cut == std::string::npos ? "" : rest.substr(cut);
  const auto parts = split(rest.substr(0, cut), '/');
  // Needs owner, repository, "blob", revision and at least one file part, hence five; parts from
  // index 4 on may be a path through subdirectories.
  if (parts.size() >= 5 && parts[2] == "blob" && !parts[0].empty() && !parts[1].empty() && !parts[3].empty())
    return hub_prefix(h) + parts[0] + "/" + parts[1] + "/resolve/" + parts[3] + "/" + join_parts(parts, 4) + suffix;
  return url;
}

// Compares the whole key without regard to case: "Token" matches, "token_id" does not.
bool credential_key(std::string_view key) {
  const std::string k = ascii_lower(key);
  for (const auto* c : {"token", "access_token", "auth", "authorization", "key", "api_key", "apikey", "password",
                        "sig", "signature", "x-amz-signature", "x-amz-credential", "x-amz-security-token"})
    if (k == c) return true;
  return false;
}

bool query_has_credentials(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = url.substr(q + 1);
  // The fragment is no part of the query; when there is no '#', npos keeps the whole rest.
  query = query.substr(0, query.find('#'));
  for (const auto& pair : split(query, '&'))
    if (credential_key(pair.substr(0, pair.find('=')))) return true;
  return false;
}

bool has_userinfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  // Looks at the authority alone, so an '@' later in the path does not count. Without a terminator
  // the count is npos minus a small offset, which substr still cuts to the end of the text.
  const std::string_view auth = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  return auth.find('@') != std::string_view::npos;
}

bool carries_credentials(std::string_view url) { return has_userinfo(url) || query_has_credentials(url); }

// --- temporary files ---

std::string temp_root() {
  // An empty TMPDIR counts as unset.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// A directory of our own (mode 0700) for the files of one transfer, removed with everything
// in it on every way out.
class Private_dir {
 public:
  Private_dir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string;
    // path_ takes the finished name.
    std::string tmpl = temp_root() + "/mox_dl_XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
  }
  // Files go first because rmdir removes only an empty directory.
  ~Private_dir() {
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(path_.c_str());
  }
  // Two copies would both delete the same files and directory.
  Private_dir(const Private_dir&) = delete;
  Private_dir& operator=(const Private_dir&) = delete;

  // A new file, created exclusively with mode 0600, holding data.
  std::string create(std::string_view prefix, std::string_view suffix, std::string_view data = {}) {
    // mkstemps replaces the six X characters and is told the suffix length, so that it finds them
    // in front of the suffix.
    std::string name = path_ + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
    const Mux::Unique_fd fd(::mkstemps(name.data(), int(suffix.size())));
    if (!fd) throw std::system_error(errno, std::generic_category(), "mkstemps");
    // Noted before the data is written, so the destructor also removes the file when a write
    // throws.
    files_.push_back(name);
    ::fchmod(fd.get(), 0600);
    // write may take only part of the data; the loop goes on from where it stopped and repeats a
    // call that a signal interrupted. Empty data leaves an empty file.
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
      off += std::size_t(n);
    }
    return name;
  }
  void remove(const std::string& file) {
    ::unlink(file.c_str());
    std::erase(files_, file);
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Writes a value as a quoted string of a curl configuration: a"b\c becomes "a\"b\\c". Without the
// escapes, a quote would end the value early and a backslash would change the character after it.
std::string config_quote(std::string_view s) {
  std::string r = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// --- child processes ---

// The child gets in, out and err as its standard descriptors and, when given, config_fd as
// descriptor 3.
pid_t spawn_argv(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd, int config_fd = -1,
                 const std::optional<std::string>& extra_env = std::nullopt) {
  // The pointer arrays are built before the fork, so the child does not allocate memory, which may
  // hang if another thread held the allocator's lock. They point into argv and extra_env, which
  // must stay unchanged until then.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // An inherited variable of the same name is dropped when a new value is given, so the child sees
  // one entry and not two.
  for (char** e = environ; *e; ++e)
    if (!extra_env || !std::string_view(*e).starts_with(std::string(background_url_env) + "=")) envp.push_back(*e);
  if (extra_env) envp.push_back(const_cast<char*>(extra_env->c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so a pipe that
    // already is descriptor 3 has the flag cleared instead. In the other case the copy made by
    // dup2 starts without the flag.
    if (config_fd >= 0) {
      if (config_fd == config_child_fd) ::fcntl(config_fd, F_SETFD, 0);
      else ::dup2(config_fd, config_child_fd);
    }
    // Closes other inherited descriptors below 1024, keeping 3 when it carries the configuration.
    // execve does no PATH search, so argv[0] must be a path. If it fails, _exit ends the child
    // with 127 without running the parent's exit handlers or flushing its buffers twice.
    for (int fd = config_fd >= 0 ? config_child_fd + 1 : 3; fd < 1024; ++fd) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The caller has to see that this child is waited for, or it remains as a zombie.
  return pid;
}

// --- the header dump ---

struct Response_headers {
  int64_t content_length = 0;       // last positive value
  int64_t content_range_total = 0;  // of the last response
  std::string etag, last_modified;  // of the last response
};

// Reads the file curl dumps with -D, which holds the headers of each response in turn, redirects
// included. It is called while curl may still be writing, so a missing header just leaves its
// field at zero or empty.
Response_headers read_headers(const std::string& dump) {
  Response_headers h;
  const std::string text = Srv_common::read_file_capped(dump, 1 << 20);
  for (const auto& raw : split(text, '\n')) {
    const std::string_view line = trim(raw);
    const std::string l = ascii_lower(line);
    // n is the length of the header name with its colon. The value comes from the original line
    // and not the lowercase copy, since an ETag is case-sensitive.
    auto value = [&](std::size_t n) { return std::string(trim(line.substr(n))); };
    if (l.starts_with("http/")) {
      // A new response (after a redirect): its own range and validators count.
      h.content_range_total = 0;
      h.etag.clear();
      h.last_modified.clear();
    } else if (l.starts_with("content-length:")) {
      const std::string v = value(15);
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      // Accepts a fully numeric, positive length; otherwise the earlier value stays.
      if (end && *end == '\0' && !v.empty() && n > 0) h.content_length = n;
    } else if (l.starts_with("content-range:")) {
      const std::string v = value(14);
      const std::size_t slash = v.rfind('/');
      // "bytes 600-999/1000" gives 1000. An unknown size, written as '*', parses as 0 and so
      // counts as absent.
      if (slash != std::string::npos) h.content_range_total = std::strtoll(v.c_str() + slash + 1, nullptr, 10);
    } else if (l.starts_with("etag:")) {
      h.etag = value(5);
    } else if (l.starts_with("last-modified:")) {
      h.last_modified = value(14);
    }
  }
  return h;
}

// --- where a partial file came from ---

struct Part_source {
  // The url is the display form, without credentials, as this record is stored on disk. An empty
  // validator means the server sent none.
  std::string url, etag, last_modified;
};

// A missing file, broken JSON or a value that is not an object gives nullopt. Unknown keys and
// non-string values are skipped, so the caller must still check the fields for emptiness.
std::optional<Part_source> read_part_source(const std::string& file) {
  auto text = Srv_common::read_file_full(file);
  if (!text) return std::nullopt;
  auto v = Json::parse(*text);
  if (!v) return std::nullopt;
  const auto* o = std::get_if<Json::Object>(&v->v);
  if (!o) return std::nullopt;
  Part_source s;
  for (const auto& [k, val] : *o) {
    const std::string* str = val.string();
    if (!str) continue;
    if (k == "url") s.url = *str;
    else if (k == "etag") s.etag = *str;
    else if (k == "last_modified") s.last_modified = *str;
  }
  return s;
}

// A failed write is ignored, because the transfer itself does not depend on this record; it
// matters to a later attempt that wants to resume.
void write_part_source(const std::string& file, const Part_source& s) {
  (void)Srv_common::write_file_atomic(
      file, Json::to_string(Json::Object{{"url", s.url}, {"etag", s.etag}, {"last_modified", s.last_modified}}) + "\n",
      file_mode);
}

// Both files go together: a record left behind would describe bytes that no longer exist. A file
// that is already missing is no error.
void discard_part(const std::string& part, const std::string& source) {
  ::unlink(part.c_str());
  ::unlink(source.c_str());
}

// The downloader's progress writes and a canceller's read-modify-write of the status file take
// this lock, so that a cancel is never overwritten by a progress sample taken just before it.
template <class F>
void with_status_lock(const std::string& dir, F&& f) {
  // The lock file lives in the models directory, so that must exist first. The lock ends when fd
  // closes, also if f throws. f must not call this function again for the same directory: a second
  // open of the lock file would wait for the first one forever.
  Srv_common::mkdir_p(dir, dir_mode);
  const Mux::Unique_fd fd(::open((dir + "/.download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode));
  if (fd) {
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  f();
}

// Success is neither cancelled nor failure. exit_code is filled in when the child exited with an
// error, and stays 0 when a signal ended it.
struct Transfer_outcome {
  bool cancelled = false;
  std::optional<std::string> failure;
  int exit_code = 0;
};

}  // namespace

Hub_hosts hub_hosts() {
  auto env = [](const char* name, const char* dflt) {
    const char* v = std::getenv(name);
    // A variable that is unset or blank selects the default.
    const std::string_view t = v ? trim(v) : std::string_view();
    return t.empty() ? std::string(dflt) : std::string(t);
  };
  return {env("MOX_MODEL_HUB_HOST", "huggingface.co"), env("MOX_MODEL_HUB_ALIAS", "hf.co")};
}

bool is_loopback_url(std::string_view url) {
  const std::string l = ascii_lower(url);
  if (!l.starts_with("http://")) return false;
  const std::string_view rest = std::string_view(l).substr(7);
  const std::string_view auth = rest.substr(0, rest.find('/'));
  std::string_view host = auth.starts_with("[::1]") ? std::string_view("::1") : auth.substr(0, auth.find(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string url_for_display(std::string_view url) {
  std::string u(url);
  if (has_userinfo(u)) {
    const std::size_t start = u.find("://") + 3;
    // has_userinfo has already found an '@' in the authority, so this search cannot fail.
    const std::size_t at = u.find('@', start);
    u.erase(start, at + 1 - start);
  }
  if (query_has_credentials(u)) {
    const std::size_t q = u.find('?');
    const std::size_t hash = u.find('#', q);
    u.erase(q, hash == std::string::npos ? std::string::npos : hash - q);
  }
  return u;
}

std::string url_from_parent(std::string_view url) {
  const std::string name(background_url_env);
  const char* env = std::getenv(name.c_str());
  if (!env) return std::string(url);
  // Copied before the variable is removed, since the pointer from getenv need not stay valid after
  // that.
  std::string full = env;
  ::unsetenv(name.c_str());
  // Comparing the display forms keeps a variable meant for another download from replacing the URL
  // of this one.
  return url_for_display(full) == url ? full : std::string(url);
}

std::expected<Model_url, std::string> normalize_model_url(std::string_view text) {
  const std::string t(trim(text));
  if (t.empty()) return std::unexpected(std::string(msg_empty));
  for (const char ch : t) {
    // Without the cast, bytes above 127 would be negative where char is signed and would be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == 127 || c == '"' || c == '\'' || c == '`') return std::unexpected(std::string(msg_bad_bytes));
  }
  const Hub_hosts hub = hub_hosts();
  const std::string lower = ascii_lower(t);
  std::string url;
  if (lower.starts_with("hf://")) {
    const auto parts = split(std::string_view(t).substr(5), '/');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty()) return std::unexpected(std::string(msg_bad_hf));
    std::string repo = parts[1], rev = "main";
    if (const std::size_t at = repo.find('@'); at != std::string::npos) {
      if (at + 1 < repo.size()) rev = repo.substr(at + 1);
      repo.resize(at);
    }
    url = hub_prefix(hub) + parts[0] + "/" + repo + "/resolve/" + rev + "/" + join_parts(parts, 2);
  } else if (lower.starts_with("https://")) {
    url = rewrite_hub_blob(t);
  } else if (is_loopback_url(t)) {
    url = t;
  } else {
    return std::unexpected(std::string(msg_scheme));
  }
  std::string_view path = url;
  // The fragment is cut before the query, because a '?' behind a '#' belongs to the fragment.
  path = path.substr(0, path.find('#'));
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string_view last = path.substr(path.rfind('/') + 1);
  // The extension is compared in lowercase, so ".GGUF" passes too. The size test comes first, as
  // the subtraction would wrap around for a shorter name.
  const bool is_gguf = last.size() >= 5 && ascii_lower(last.substr(last.size() - 5)) == ".gguf";
  if (last.empty() || last == "." || last == ".." || !is_gguf)
    return std::unexpected("URL must point to a .gguf file (e.g. " + hub_prefix(hub) + ".../resolve/main/model.gguf)");
  Model_url m;
  m.url = std::move(url);
  m.id = sanitize_id(last);
  m.file_name = m.id + ".gguf";
  return m;
}

std::expected<void, std::string> verify_gguf_magic(const std::string& path) {
  const Mux::Unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  char magic[4];
  ssize_t n;
  do n = ::read(fd.get(), magic, 4);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
  // A file of fewer than four bytes cannot hold the magic, and comparing it would read bytes that
  // were not filled.
  if (n < 4) return std::unexpected(std::string("downloaded file is too small (< 4 bytes)"));
  if (std::memcmp(magic, "GGUF", 4) != 0)
    return std::unexpected(std::string(
        "downloaded file is not a valid GGUF binary (missing 'GGUF' header \xE2\x80\x94 check URL or HF_TOKEN for gated repos)"));
  return {};
}

// --fail turns an HTTP error into a non-zero exit instead of saving the error page as the model.
// "--continue-at -" takes the offset from the size of the partial file, so a missing one starts at
// zero.
std::vector<std::string> curl_arguments(const std::string& curl, const std::string& url, bool loopback,
                                        const std::optional<std::string>& config, bool url_in_config,
                                        const std::string& header_dump, const std::string& part,
                                        const std::optional<std::string>& if_range) {
  // The leading '=' permits exactly the listed protocols. The same list applies to redirects, so
  // an https download cannot be sent on to plain http.
  const std::string proto = loopback ? "=http,https" : "=https";
  std::vector<std::string> a{curl,      "--fail",  "--location",    "--silent", "--show-error",
                             "--connect-timeout", "20", "--proto", proto, "--proto-redir", proto};
  if (config) a.insert(a.end(), {"-K", *config});
  // With If-Range the server sends the remaining bytes if the file is still the same, else the
  // whole file, which curl reports as curl_range_error when it asked for a range.
  if (if_range) a.insert(a.end(), {"-H", "If-Range: " + *if_range});
  a.insert(a.end(), {"--continue-at", "-", "-D", header_dump, "-o", part});
  // "--" ends the options, so a URL is not read as one.
  if (!url_in_config) a.insert(a.end(), {"--", url});
  return a;
}

// Errors found before the first status write are returned without touching the status file; later
// ones that go through fail are also recorded there. Failing system calls such as fork or pipe
// throw instead.
std::expected<LocalModelEntry, std::string> download_model(const Download_request& r, const Progress& progress) {
  const std::string dir = models_dir_or_default(r.models_dir);
  auto norm = normalize_model_url(r.url);
  if (!norm) return std::unexpected(norm.error());
  const std::string shown_url = url_for_display(norm->url);
  const std::string id = r.name && !trim(*r.name).empty() ? sanitize_id(*r.name) : norm->id;
  const std::string file_name = id + ".gguf";
  const DownloadStatus before = read_download_status(dir);
  // The status of a dead process does not block a new download. Pid 0, which
  // start_background_download writes, is passed over too, so the process it launches is not
  // stopped by its own starting record.
  if (before.state == "downloading" && before.pid > 1 && before.pid != ::getpid() && pid_is_alive(before.pid))
    return std::unexpected(
        std::format("another download is already running ({}, pid {}); cancel it first", before.id, before.pid));
  std::optional<std::string> curl = Srv_common::find_executable("curl");
  std::optional<std::string> wget = curl ? std::nullopt : Srv_common::find_executable("wget");
  if (!curl && !wget) return std::unexpected(std::string(msg_no_tool));

  Srv_common::mkdir_p(dir, dir_mode);
  const std::string dest = dir + (dir.ends_with('/') ? "" : "/") + file_name;
  const std::string part = dest + ".part";
  const std::string part_source = part + ".src";
  Private_dir tmp;
  // curl writes the response headers here and the polling loop reads them back for sizes and
  // validators.
  const std::string header_dump = tmp.create("mox_dl_hdr_", ".txt");
  const std::string error_capture = tmp.create("mox_dl_err_", ".txt");

  // The token and a URL that carries credentials reach curl only through its access
  // configuration, written into a pipe it reads as a file: never a command line, never a file.
  std::string cfg;
  const bool url_in_config = curl && carries_credentials(norm->url);
  if (curl) {
    if (const char* tok = std::getenv("HF_TOKEN"); tok && on_hub(norm->url)) {
      std::string token;
      // Line breaks and quotes are dropped from the token, since they would end the quoted value
      // or begin a new configuration line.
      for (const char c : trim(tok))
        if (c != '\r' && c != '\n' && c != '"') token += c;
      if (!token.empty()) cfg += "header = \"Authorization: Bearer " + token + "\"\n";
    }
    if (url_in_config) cfg += "url = " + config_quote(norm->url) + "\n";
  }
  const std::optional<std::string> config = cfg.empty() ? std::nullopt : std::optional(std::string(config_path));

  // A partial file is resumed only when it came from this URL and the server can tell us
  // (through If-Range) whether it still serves the same file; otherwise it starts over.
  std::optional<std::string> if_range;
  if (file_size_opt(part)) {
    // Resuming needs curl, a record for the same shown URL and at least one validator. The ETag is
    // preferred to the modification date. With wget, an existing partial file is thrown away here.
    auto src = read_part_source(part_source);
    if (curl && src && src->url == shown_url && (!src->etag.empty() || !src->last_modified.empty()))
      if_range = !src->etag.empty() ? src->etag : src->last_modified;
    else discard_part(part, part_source);
  }

  const double start = Srv_common::wall_now();
  DownloadStatus first{"downloading", id, shown_url, file_size_opt(part).value_or(0), 0, 0.0, 0.0, ::getpid(), "", start};
  write_download_status(dir, first);
  // Tested at each call because calling an empty std::function throws.
  if (progress) progress(first);

  // Leaves the partial file alone; callers that must not keep it discard it first.
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    DownloadStatus st{"error", id, shown_url, first.downloaded_bytes, 0, 0.0, 0.0, ::getpid(), message, Srv_common::wall_now()};
    write_download_status(dir, st);
    if (progress) progress(st);
    return std::unexpected(std::move(message));
  };

  // Reads the file each time, because the cancel usually comes from another process.
  auto cancelled = [&] { return read_download_status(dir).state == "cancelled"; };
  // One run of the transfer program, from start to exit or cancel. It may run twice for one
  // download, so it empties the header dump and the error capture first; old headers would give
  // wrong sizes.
  auto run_transfer = [&](const std::optional<std::string>& range_validator) -> Transfer_outcome {
    const std::vector<std::string> argv =
        curl ? curl_arguments(*curl, norm->url, is_loopback_url(norm->url), config, url_in_config, header_dump, part,
                              range_validator)
             : std::vector<std::string>{*wget, "-q", "-c", "-O", part, "--", norm->url};
    ::truncate(header_dump.c_str(), 0);
    Mux::Unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    Mux::Unique_fd err_fd(::open(error_capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!null_fd || !err_fd) throw std::system_error(errno, std::generic_category(), "open");
    Mux::Unique_fd config_read;
    if (config) {
      int p[2];
      // Close-on-exec keeps the pipe out of other programs this process may start meanwhile.
      if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
      config_read = Mux::Unique_fd(p[0]);
      // The write end closes at the end of this block, before the child starts, so curl reads the
      // configuration and then meets the end of the file. The data waits in the pipe as long as
      // config_read is open.
      const Mux::Unique_fd config_write(p[1]);
      // A configuration is a few hundred bytes: it fits the pipe before curl reads it.
      for (std::size_t off = 0; off < cfg.size();) {
        const ssize_t n = ::write(config_write.get(), cfg.data() + off, cfg.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
        off += std::size_t(n);
      }
    }
    const pid_t child = spawn_argv(argv, null_fd.get(), null_fd.get(), err_fd.get(), config ? config_read.get() : -1);
    // The child has its own copies by now, so the parent's are no longer needed.
    null_fd.reset();
    err_fd.reset();
    config_read.reset();
    // Starts from the bytes already on disk, so that a resumed transfer does not count them as
    // speed.
    int64_t prev_bytes = file_size_opt(part).value_or(0);
    double prev_t = start;
    Part_source recorded{shown_url, "", ""};
    // Where the partial file's bytes come from, kept beside it for the next attempt to check.
    auto record_source = [&](const Response_headers& h) {
      // Nothing is written when no validator has arrived or when it has not changed, which saves a
      // file write on each poll.
      if ((h.etag.empty() && h.last_modified.empty()) ||
          (h.etag == recorded.etag && h.last_modified == recorded.last_modified))
        return;
      recorded.etag = h.etag;
      recorded.last_modified = h.last_modified;
      write_part_source(part_source, recorded);
    };
    while (true) {
      // Looked at first in each pass, so the continue after a refused status write also ends up
      // here and stops the child.
      if (cancelled()) {
        (void)Srv_common::end_child(child, false);
        return {.cancelled = true};
      }
      int st = 0;
      // WNOHANG gives 0 while the child is still running, and the loop goes on to take a sample.
      const pid_t w = ::waitpid(child, &st, WNOHANG);
      if (w == child) {
        // A short transfer can end before the first sample, so the headers are read once more.
        // This also leaves a source record for a partial file whose transfer failed.
        record_source(read_headers(header_dump));
        if (WIFSIGNALED(st)) return {.failure = std::format("download interrupted by signal {}", WTERMSIG(st))};
        const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
        if (code == 0) return {};
        std::string detail(trim(Srv_common::read_file_capped(error_capture, 64 << 10)));
        if (detail.empty()) detail = "HTTP/network error";
        // The hint appears when the text holds a '4', as in 401 or 403, and the error is curl's
        // HTTP failure or the URL is on the hub. The test is loose: a '4' anywhere in the text
        // will do.
        const bool hint = detail.find('4') != std::string::npos && (detail.starts_with("curl: (22)") || on_hub(norm->url));
        return {.failure = std::format("download failed (exit {}): {}{}", code, detail, hint ? gated_hint : ""),
                .exit_code = code};
      }
      std::this_thread::sleep_for(poll_interval);
      const double t = Srv_common::wall_now();
      const int64_t downloaded = file_size_opt(part).value_or(0);
      const Response_headers h = read_headers(header_dump);
      // A resumed transfer's Content-Length covers only the missing part; the whole size is
      // in its Content-Range.
      const int64_t total = h.content_range_total > 0 ? h.content_range_total : h.content_length;
      record_source(h);
      const double elapsed = std::max(min_sample_s, t - prev_t);
      // A partial file that shrank counts as no progress. For example, 1,000,000 new bytes in 0.25
      // s give 4,000,000 bytes per second.
      const double speed = double(std::max<int64_t>(0, downloaded - prev_bytes)) / elapsed;
      // With 700 of 1000 bytes on disk this is 70.0. An unknown total gives 0.
      const double pct = total > 0 ? std::min(pct_cap, 100.0 * double(downloaded) / double(total)) : 0.0;
      DownloadStatus s{"downloading", id, shown_url, downloaded, total, pct, speed, ::getpid(), "", t};
      // A cancel written since the last look must not be overwritten by this sample.
      bool stop = false;
      with_status_lock(dir, [&] {
        stop = read_download_status(dir).state == "cancelled";
        if (!stop) write_download_status(dir, s);
      });
      if (stop) continue;
      // Called after the lock is released, so a callback may itself call cancel_download, which
      // takes the same lock.
      if (progress) progress(s);
      prev_bytes = downloaded;
      prev_t = t;
    }
  };

  Transfer_outcome out = run_transfer(if_range);
  // Only a resumed run gets this second try, and the second run has no validator, so it happens at
  // most once.
  if (!out.cancelled && out.failure && if_range && out.exit_code == curl_range_error) {
    // The server sent the whole file instead of the rest: it changed, or it does not serve
    // ranges. The partial file cannot be trusted; start over.
    discard_part(part, part_source);
    out = run_transfer(std::nullopt);
  }
  // Does not go through fail, which would replace the "cancelled" state in the status file with
  // "error".
  if (out.cancelled) {
    discard_part(part, part_source);
    return std::unexpected(std::string(msg_cancelled));
  }
  // The partial file and its record stay, so the next attempt can resume from them.
  if (out.failure) return fail(*out.failure);

  std::string digest;
  // Works on the partial file and renames it last, so a file that fails a check does not reach its
  // final name. The cheap four-byte test comes before hashing the whole file.
  auto check = [&]() -> std::expected<void, std::string> {
    if (auto m = verify_gguf_magic(part); !m) return m;
    // A blank checksum means no check, and the registry entry then has an empty digest.
    const std::string want = r.sha256 ? ascii_lower(trim(*r.sha256)) : std::string();
    if (!want.empty()) {
      auto got = Sha256::file(part);
      if (!got) return std::unexpected("sha256 check failed: " + got.error());
      if (*got != want) return std::unexpected(std::format("SHA-256 mismatch: expected {}, got {}", want, *got));
      digest = *got;
    }
    // Source and target share a directory, so the rename is a single step, and it replaces an
    // older file of that name.
    if (::rename(part.c_str(), dest.c_str()) != 0) return std::unexpected("rename failed: " + std::string(std::strerror(errno)));
    return {};
  };
  if (auto ok = check(); !ok) {
    // These bytes are complete but wrong, or could not be moved; resuming from them would only add
    // to them.
    discard_part(part, part_source);
    return fail(ok.error());
  }
  ::unlink(part_source.c_str());

  LocalModelEntry entry{id, id, dest, file_size_opt(dest).value_or(0), shown_url, digest, Srv_common::wall_now()};
  Listing l = list_models(dir);
  const std::string dest_c = canonical_path(dest);
  std::vector<LocalModelEntry> models{entry};
  for (auto& e : l.models)
    if (e.id != id && canonical_path(e.path) != dest_c) models.push_back(std::move(e));
  // The first model becomes active even when the request did not ask for it, provided none is
  // active yet.
  const bool point = r.activate || !l.active;
  write_registry_raw(dir, point ? std::optional(id) : l.active, models);
  if (point) update_active_symlink(dir, dest);
  // Written after the registry and the link, so whoever reads "done" finds the model registered.
  // Pid 0 says that no process is at work any more.
  DownloadStatus done{"done", id, shown_url, entry.bytes, entry.bytes, 100.0, 0.0, 0, "", Srv_common::wall_now()};
  write_download_status(dir, done);
  if (progress) progress(done);
  return entry;
}

// Checks the URL and the running download here as well, so the caller learns of these errors at
// once; later ones show up only in the status file.
std::expected<DownloadStatus, std::string> start_background_download(const Download_request& r) {
  const std::string dir = models_dir_or_default(r.models_dir);
  auto norm = normalize_model_url(r.url);
  if (!norm) return std::unexpected(norm.error());
  const std::string id = r.name && !trim(*r.name).empty() ? sanitize_id(*r.name) : norm->id;
  const DownloadStatus before = read_download_status(dir);
  if (before.state == "downloading" && before.pid > 1 && pid_is_alive(before.pid))
    return std::unexpected(std::format("download already in progress ({}, pid {})", before.id, before.pid));
  std::vector<std::string> argv{Srv_common::resolve_self_executable().first, "local-model", "add", "--models-dir", dir};
  // Without a name the new process derives the id from the URL, just as it is done above.
  if (r.name && !trim(*r.name).empty()) argv.insert(argv.end(), {"--name", *r.name});
  if (r.sha256 && !trim(*r.sha256).empty()) argv.insert(argv.end(), {"--sha256", *r.sha256});
  if (!r.activate) argv.push_back("--no-activate");
  // A URL with credentials in it goes to the new process through its environment, which only
  // its user can read; its command line shows the URL without them.
  std::optional<std::string> env_url;
  if (carries_credentials(norm->url)) env_url = std::string(background_url_env) + "=" + norm->url;
  argv.insert(argv.end(), {"--", env_url ? url_for_display(norm->url) : norm->url});
  // Written before the process starts, so it cannot overwrite the child's own status. Pid 0 stands
  // until the child writes its own.
  DownloadStatus s{"downloading", id, url_for_display(norm->url), 0, 0, 0.0, 0.0, 0, "", Srv_common::wall_now()};
  write_download_status(dir, s);
  // The child's input and output all go to /dev/null; its progress can be followed through the
  // status file.
  Mux::Unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  // Never waited for here; a later status read of this process reaps it once it has ended.
  note_download_child(spawn_argv(argv, null_fd.get(), null_fd.get(), null_fd.get(), -1, env_url));
  return s;
}

// Sends no signal: it marks the status as cancelled, and the downloader ends its own child when it
// next looks. The partial file is removed there too.
DownloadStatus cancel_download(const Dir& dir_opt) {
  const std::string dir = models_dir_or_default(dir_opt);
  DownloadStatus s;
  with_status_lock(dir, [&] {
    s = read_download_status(dir);
    // Leaves only the lambda. A download that is not running keeps its status, and the caller gets
    // that status back unchanged.
    if (s.state != "downloading") return;
    s.state = "cancelled";
    s.error = "cancelled by user";
    s.updated_at = Srv_common::wall_now();
    write_download_status(dir, s);
  });
  return s;
}

}  // namespace Local_model
