#pragma once
// The registry of local GGUF model files the offline agent serves: one models directory per
// user holding "registry.json" (the known models and the active one), the "active.gguf" link
// and the ".download.json" status of the current or last download. Plain functions over those
// files: nothing is kept in memory between calls, so every operation reads them again.

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/srv_common/json.hpp"

namespace Local_model {

inline constexpr std::string_view registry_name = "registry.json";
inline constexpr std::string_view status_name = ".download.json";
inline constexpr std::string_view active_link_name = "active.gguf";
inline constexpr int dir_mode = 0755;
inline constexpr int file_mode = 0644;

struct LocalModelEntry {
  std::string id, name, path;
  int64_t bytes = 0;
  std::string url, sha256;
  double added_at = 0.0;
  bool operator==(const LocalModelEntry&) const = default;
};

struct DownloadStatus {
  std::string state = "idle";  // "idle", "downloading", "done", "error", "cancelled"
  std::string id, url;
  int64_t downloaded_bytes = 0, total_bytes = 0;
  double pct = 0.0, speed_bps = 0.0;
  int64_t pid = 0;
  std::string error;
  double updated_at = 0.0;
  bool operator==(const DownloadStatus&) const = default;
};

struct LocalModelStatus {
  std::string models_dir;
  std::optional<std::string> llama_server;
  std::optional<std::string> active;
  std::vector<LocalModelEntry> models;
  DownloadStatus download;
  bool ready = false;
};

struct Listing {
  std::optional<std::string> active;
  std::vector<LocalModelEntry> models;
};

// A registry file that could not be written.
struct Registry_write_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Dir = std::optional<std::string>;

std::string default_models_dir();
std::string models_dir_or_default(const Dir& dir);

Listing list_models(const Dir& dir);
std::optional<LocalModelEntry> resolve_model(const Dir& dir, std::optional<std::string_view> model);
std::expected<LocalModelEntry, std::string> set_active(const Dir& dir, std::string_view query);
std::expected<LocalModelEntry, std::string> remove_model(const Dir& dir, bool delete_file, std::string_view id);
LocalModelStatus status(const Dir& dir);
bool is_ready(const Dir& dir);
Json::Value status_to_json(const LocalModelStatus& s);

DownloadStatus read_download_status(const Dir& dir);
void write_download_status(const std::string& dir, const DownloadStatus& s);
Json::Value download_status_to_json(const DownloadStatus& s);
DownloadStatus download_status_of_json(const Json::Value& v);

Json::Value model_entry_to_json(const LocalModelEntry& e);
std::optional<LocalModelEntry> model_entry_of_json(const Json::Value& v);

// Raises Registry_write_error when the file cannot be written.
void write_registry_raw(const std::string& dir, const std::optional<std::string>& active,
                        const std::vector<LocalModelEntry>& models);
void update_active_symlink(const std::string& dir, const std::string& target);

// Whether the file starts as a GGUF model does; else the message that says why not.
std::expected<void, std::string> check_gguf_file(const std::string& path);

std::optional<std::string> find_llama_server();
std::string sanitize_id(std::string_view text);
std::string canonical_path(const std::string& path);
std::optional<int64_t> file_size_opt(const std::string& path);

// Whether the process still runs. A background download this process started (see
// note_download_child) is reaped here once it has ended, and a process that has ended but not
// been reaped by its parent counts as gone.
bool pid_is_alive(int64_t pid);
void note_download_child(int pid);

}  // namespace Local_model
