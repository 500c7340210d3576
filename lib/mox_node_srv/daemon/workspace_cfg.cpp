/*
 * Turns the workspace settings into a text file of key=value lines and back, and edits saved hosts
 * and preferences as plain values. parse reads what render writes, and both pass preference keys
 * and values through the same normalizing functions. The edit functions return a changed copy, and
 * nothing reaches the disk until a save or update. Writers hold a process-wide mutex and then a
 * lock file, while load takes just the mutex. The _unlocked functions take no lock and leave that
 * to their caller.
 */
#include "mox_node_srv/daemon/workspace_cfg.hpp"
#include "mox_workspace/text_helpers.hpp"

#include "mox_node_srv/node_rpc/endpoint.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/file_save.hpp"
#include "mox_workspace/int_literal.hpp"

#include "mox_workspace/text_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace Workspace_cfg {

namespace {

// One mutex serves every settings path. It is not recursive, so a thread that holds it must not
// call a function here that takes it again.
std::mutex& io_lock() {
  static std::mutex m;
  return m;
}

// An exclusive flock on the lock file beside the settings file, released on destruction. When the
// lock file cannot be made (a read-only directory), the save that follows reports the real error.
class File_lock {
 public:
  explicit File_lock(const std::string& settings_path) {
    // The directory comes first, since on a first run the lock file could not be created without
    // it.
    Srv_common::mkdir_p(std::filesystem::path(settings_path).parent_path().string(), 0700);
    // The lock sits on a file of its own because a save replaces the settings file, and a lock on
    // the replaced file would no longer keep others out. O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile, which would otherwise go on holding the lock.
    fd_ = ::open((settings_path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The call blocks until the other holder lets go. A signal can end the wait early with EINTR,
    // so it is tried again.
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  // A copy would close the same descriptor a second time.
  File_lock(const File_lock&) = delete;
  File_lock& operator=(const File_lock&) = delete;
  ~File_lock() {
    // Closing the descriptor releases the lock. The lock file stays on disk: if it were removed,
    // two processes could each lock a different file of that name.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The thread mutex, then the file lock: threads of this process queue on the mutex, so that only one
// of them at a time waits on the file with the other processes.
class Io_hold {
 public:
  explicit Io_hold(const std::string& settings_path) : thread_(io_lock()), file_(settings_path) {}

 private:
  // The order of these members is the locking order. They are built from top to bottom and
  // destroyed in reverse, so the file lock is released before the mutex.
  std::lock_guard<std::mutex> thread_;
  File_lock file_;
};

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string repair_utf8(std::string_view text) {
  if (mox_workspace::Kesti_text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes.
    // A continuation byte or 0xFF gives 0. The check below then tests the whole sequence, as a
    // fitting lead byte alone proves nothing.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len && i + len <= text.size() && mox_workspace::Kesti_text::is_valid_utf8(text.substr(i, len))) {
      out += text.substr(i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the expected length, so 0xC3 followed by "a" becomes U+FFFD
      // and then "a", and the letter is kept.
      ++i;
    }
  }
  return out;
}

using mox_workspace::trim;
using mox_workspace::ascii_lower;

// An unset variable and a blank one both give an empty string, so default_path treats them alike.
std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trim(v)) : std::string();
}


}  // namespace

// parse starts from these values, so a setting missing from the file keeps its default.
WorkspaceSettings defaults() {
  WorkspaceSettings s;
  s.theme = Srv_common::default_hollin_theme();
  return s;
}

// The first variable that is not blank decides. MOX_SETTINGS_FILE names the file itself, while the
// other two name a directory that the rest is added to. The last resort is relative to the working
// directory.
std::string default_path() {
  if (auto v = env_trimmed("MOX_SETTINGS_FILE"); !v.empty()) return v;
  if (auto v = env_trimmed("XDG_CONFIG_HOME"); !v.empty()) return v + "/mox/settings.cfg";
  if (auto v = env_trimmed("HOME"); !v.empty()) return v + "/.config/mox/settings.cfg";
  return ".mox_settings.cfg";
}

// Makes a key fit for a "pref=key<tab>value" line: tabs and line breaks go, '=' becomes '_' and
// spaces become '-'. ":my key=a" gives "my-key_a". Storing, finding and removing all use it, so
// different spellings meet in one entry. The result can be empty, which callers must check.
std::string normalize_setting_key(std::string_view text) {
  std::string_view k = trim(text);
  if (!k.empty() && k.front() == ':') k.remove_prefix(1);
  k = trim(k);
  std::string out;
  for (char c : k) {
    if (c == ' ') out += '-';
    else if (c == '=') out += '_';
    else if (c == '\t' || c == '\n' || c == '\r' || c == '\0') continue;
    else out += c;
  }
  return out;
}

// Line breaks are removed because the value takes one line of the file. Empty text, "auto" and
// "default" in any case become "auto", while other text keeps its case.
std::string normalize_default_agent(std::string_view text) {
  std::string no_breaks;
  for (char c : text)
    if (c != '\r' && c != '\n') no_breaks += c;
  std::string t(trim(no_breaks));
  std::string l = ascii_lower(t);
  if (t.empty() || l == "auto" || l == "default") return "auto";
  return t;
}

// "@My.Box_" gives "my-box": the '@' goes, letters are lowered, dots become dashes and outer
// dashes and underscores are cut. Characters outside the allowed set are dropped.
std::string sanitize_host_alias(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string out;
  for (char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
    else if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
    else if (c == '.') out += '-';
  }
  size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) out.clear();
  else out = out.substr(b, out.find_last_not_of("-_") - b + 1);
  if (out.size() > 24) out.resize(24);
  // "local" is a reserved alias, so a saved host never gets it.
  if (out.empty() || out == "local") return "remote";
  return out;
}

// Makes a readable alias from an endpoint that came without one, and numbers it when it is taken.
std::string derive_host_alias(const std::vector<std::string>& taken, std::string_view endpoint) {
  std::string_view ep = trim(endpoint);
  auto label_rule = [](const std::string& host) {
    size_t dot = host.find('.');
    // "db.lan" is shortened to "db". A host whose first label is all digits, such as an IPv4
    // address, is kept whole, since its first number alone would say little.
    if (dot != std::string::npos && dot > 0 && !Node_rpc::is_digits(host.substr(0, dot))) return host.substr(0, dot);
    return host;
  };
  std::string candidate;
  if (Node_rpc::is_ssh_endpoint(ep)) {
    auto e = Node_rpc::parse_ssh_endpoint(std::nullopt, false, std::nullopt, ep);
    if (!e) {
      candidate = "ssh";
    } else {
      std::string host = e->target;
      if (size_t at = host.find('@'); at != std::string::npos) host = host.substr(at + 1);
      candidate = label_rule(host);
    }
  } else {
    Node_rpc::NodeEndpoint e = Node_rpc::is_quic_endpoint(ep) ? Node_rpc::parse_quic_endpoint(ep) : Node_rpc::parse_tcp_endpoint(ep);
    // Loopback endpoints share the same host, so the port tells them apart: port 7000 gives
    // "node-7000".
    candidate = (e.host == "127.0.0.1" || e.host == "localhost") ? "node-" + std::to_string(e.port) : label_rule(e.host);
  }
  std::string base = sanitize_host_alias(candidate);
  // "local" counts as taken from the start. The other aliases are lowered because base is in lower
  // case.
  std::set<std::string> used{"local"};
  for (const auto& t : taken) used.insert(ascii_lower(t));
  if (!used.contains(base)) return base;
  // With "db" and "db-2" taken, the result is "db-3".
  for (int n = 2;; ++n) {
    std::string a = base + "-" + std::to_string(n);
    if (!used.contains(a)) return a;
  }
}

WorkspaceSettings upsert_saved_host(WorkspaceSettings s, std::string_view alias, std::string_view endpoint) {
  std::string a = sanitize_host_alias(alias);
  std::string e(trim(endpoint));
  if (e.empty()) return s;
  // Drops entries that share either the alias or the endpoint. With a at x and b at y saved,
  // adding a at y removes both and leaves one entry. The new host goes to the front, and an empty
  // endpoint changes nothing.
  std::erase_if(s.saved_hosts, [&](const SavedHost& h) { return h.alias == a || h.endpoint == e; });
  s.saved_hosts.insert(s.saved_hosts.begin(), SavedHost{a, e});
  return s;
}

WorkspaceSettings remove_saved_host(WorkspaceSettings s, std::string_view alias) {
  // The alias passes through the same rule as when it was stored, so "@Box" removes "box".
  std::string a = sanitize_host_alias(alias);
  std::erase_if(s.saved_hosts, [&](const SavedHost& h) { return h.alias == a; });
  return s;
}

// Text that parses as JSON keeps its type: 12 is a number and true a boolean. Anything else, such
// as dark, becomes a string. Invalid bytes are replaced before parsing.
Json::Value decode_json_or_string(std::string_view text) {
  const std::string t(trim(repair_utf8(text)));
  if (auto v = Json::parse(t)) return *v;
  return Json::Value(t);
}

// Looks into arrays and objects at any depth, object keys included. Numbers and other values
// without text pass.
bool is_utf8_value(const Json::Value& v) {
  if (auto str = v.string()) return mox_workspace::Kesti_text::is_valid_utf8(*str);
  if (auto a = std::get_if<Json::Array>(&v.v))
    return std::ranges::all_of(*a, [](const Json::Value& e) { return is_utf8_value(e); });
  if (auto o = std::get_if<Json::Object>(&v.v))
    return std::ranges::all_of(*o, [](const auto& kv) { return mox_workspace::Kesti_text::is_valid_utf8(kv.first) && is_utf8_value(kv.second); });
  return true;
}

// The text dark becomes "dark" in quotes, which parses as a JSON string and comes out the same
// again. That is why upsert, parse and render can each apply it.
std::string canonicalize_json_str(std::string_view text) { return Json::to_string(decode_json_or_string(text)); }

// A known key is updated in place and a new one goes to the end. A key that normalizes to nothing
// leaves the settings unchanged.
WorkspaceSettings upsert_user_setting(WorkspaceSettings s, std::string_view key, std::string_view value) {
  std::string k = normalize_setting_key(key);
  if (k.empty()) return s;
  std::string v = canonicalize_json_str(value);
  bool found = false;
  for (auto& p : s.user_prefs) {
    if (p.key == k) {
      p.value = v;
      found = true;
    }
  }
  // The first entry keeps its place; any duplicates after it are the same pair now.
  if (found) {
    bool first = true;
    std::erase_if(s.user_prefs, [&](const UserPref& p) {
      if (p.key != k) return false;
      if (first) {
        first = false;
        return false;
      }
      return true;
    });
  } else {
    s.user_prefs.push_back(UserPref{k, v});
  }
  return s;
}

WorkspaceSettings remove_user_setting(WorkspaceSettings s, std::string_view key) {
  std::string k = normalize_setting_key(key);
  std::erase_if(s.user_prefs, [&](const UserPref& p) { return p.key == k; });
  return s;
}

std::optional<std::string> find_user_setting(const WorkspaceSettings& s, std::string_view key) {
  std::string k = normalize_setting_key(key);
  for (const auto& p : s.user_prefs)
    if (p.key == k) return p.value;
  return std::nullopt;
}

// Runs op under the same locks that the writers take. op must use load_unlocked and save_unlocked,
// because load, save and update would wait for the mutex this thread already holds.
void with_io_lock(const Path& path, const std::function<void()>& op) {
  Io_hold hold(path ? *path : default_path());
  op();
}

// Lines without '=', comments and unknown keys are skipped without an error. They are not kept in
// the settings either, so the next save drops them.
WorkspaceSettings parse(std::string_view text) {
  WorkspaceSettings s = defaults();
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // The split is at the first '=', so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lower(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "theme") {
      s.theme = Srv_common::parse_hollin_theme(value);
    } else if (key == "font_delta") {
      // Text that is not an integer leaves the default, and a number out of range is clamped.
      if (auto v = mox_workspace::parse_int_literal(value)) s.font_delta = clamp_delta(*v);
    } else if (key == "mono_family") {
      if (!value.empty()) s.mono_family = std::string(value);
    } else if (key == "prose_family") {
      if (!value.empty()) s.prose_family = std::string(value);
    } else if (key == "sans_family") {
      if (!value.empty()) s.sans_family = std::string(value);
    } else if (key == "default_agent") {
      s.default_agent = normalize_default_agent(value);
    } else if (key == "pref") {
      size_t tab = value.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string k = normalize_setting_key(value.substr(0, tab));
      if (k.empty()) continue;
      std::string v = canonicalize_json_str(value.substr(tab + 1));
      // When a key occurs twice, the later line wins and takes the later place.
      std::erase_if(s.user_prefs, [&](const UserPref& p) { return p.key == k; });
      s.user_prefs.push_back(UserPref{k, v});
    } else if (key == "host") {
      size_t tab = value.find('\t');
      if (tab != std::string_view::npos) {
        std::string endpoint(trim(value.substr(tab + 1)));
        if (endpoint.empty()) continue;
        s.saved_hosts.push_back(SavedHost{sanitize_host_alias(value.substr(0, tab)), endpoint});
      } else if (!value.empty()) {
        // A host line without a tab holds just an endpoint. Its alias is derived here and avoids
        // those of the hosts read so far, so the order of lines affects the numbering.
        std::vector<std::string> taken;
        for (const auto& h : s.saved_hosts) taken.push_back(h.alias);
        s.saved_hosts.push_back(SavedHost{derive_host_alias(taken, value), std::string(value)});
      }
    }
  }
  return s;
}

WorkspaceSettings load_unlocked(const Path& path) {
  std::string p = path ? *path : default_path();
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives the defaults, as on a first run. A read error below does
  // the same, and the caller is not told of either.
  if (!in) return defaults();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return defaults();
  return parse(text.str());
}

std::string render(const WorkspaceSettings& s) {
  std::string out = "# MOX Workspace Preferences & Saved Hosts\n";
  out += "theme=" + std::string(Srv_common::theme_name(s.theme)) + "\n";
  out += "font_delta=" + std::to_string(s.font_delta) + "\n";
  out += "mono_family=" + s.mono_family + "\n";
  out += "prose_family=" + s.prose_family + "\n";
  out += "sans_family=" + s.sans_family + "\n";
  out += "default_agent=" + normalize_default_agent(s.default_agent) + "\n";
  // The tab between alias and endpoint is what parse splits at, so the two functions must change
  // together.
  for (const auto& h : s.saved_hosts) out += "host=" + h.alias + "\t" + h.endpoint + "\n";
  for (const auto& p : s.user_prefs) {
    std::string k = normalize_setting_key(p.key);
    if (k.empty()) continue;
    out += "pref=" + k + "\t" + canonicalize_json_str(p.value) + "\n";
  }
  return out;
}

// The caller must hold the locks, as save_res and update do.
std::expected<void, std::string> save_unlocked(const Path& path, const WorkspaceSettings& s) {
  std::string p = path ? *path : default_path();
  // Leftovers of writers killed between creating their temporary file and renaming it.
  (void)Srv_common::remove_dead_temp_files_of(p);
  // The file is replaced as a whole, so a reader in another process, which takes no file lock,
  // sees either the old or the new text. Mode 0600 limits it to its owner.
  auto r = Srv_common::write_file_atomic(p, render(s), 0600);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

// Takes the mutex but not the file lock, so reading creates neither a directory nor a lock file.
WorkspaceSettings load(const Path& path) {
  std::lock_guard<std::mutex> hold(io_lock());
  return load_unlocked(path);
}

std::expected<void, std::string> save_res(const Path& path, const WorkspaceSettings& s) {
  Io_hold hold(path ? *path : default_path());
  return save_unlocked(path, s);
}

// For callers with no use for the error: a failure becomes a warning on stderr. save_res hands it
// back instead.
void save(const Path& path, const WorkspaceSettings& s) {
  if (auto r = save_res(path, s); !r) {
    std::fprintf(stderr, "mox: warning: failed to save settings: %s\n", r.error().c_str());
    std::fflush(stderr);
  }
}

// Holds both locks from the read to the write, so a change another process makes in between is not
// lost. f runs under them and must not call load, save or update. The new settings are returned
// even when saving failed, so the caller can go on with them.
WorkspaceSettings update(const Path& path, const std::function<WorkspaceSettings(WorkspaceSettings)>& f) {
  Io_hold hold(path ? *path : default_path());
  WorkspaceSettings next = f(load_unlocked(path));
  if (auto r = save_unlocked(path, next); !r) {
    std::fprintf(stderr, "mox: warning: failed to save settings: %s\n", r.error().c_str());
    std::fflush(stderr);
  }
  return next;
}

}  // namespace Workspace_cfg
