#pragma once
// Bringing GGUF model files into the models directory: the model URL is checked and
// normalised, `curl` (else `wget`) fetches it into a partial file that a later attempt resumes,
// progress goes into the status file every 0.25 s, a cancel comes through that file, and the
// finished file is checked (GGUF magic, optional SHA-256), moved into place and registered.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_node_srv/agent/local_models.hpp"

namespace Local_model {

// The model hub that "hf://" URLs and "blob" pages refer to, and the only hosts the access
// token is sent to. MOX_MODEL_HUB_HOST and MOX_MODEL_HUB_ALIAS replace the defaults.
struct Hub_hosts {
  std::string host, alias;
};
Hub_hosts hub_hosts();

struct Model_url {
  std::string url;        // what is fetched
  std::string id;         // sanitize_id of the file name
  std::string file_name;  // id + ".gguf"
};
std::expected<Model_url, std::string> normalize_model_url(std::string_view text);

// The URL as it may be stored and shown: without user information, and without its query
// when the query carries credentials (a token, a key, a signature).
std::string url_for_display(std::string_view url);

// How a background download's process is given a URL that carries credentials; its command
// line holds the URL as url_for_display shows it.
inline constexpr std::string_view background_url_env = "MOX_LOCAL_MODEL_URL";
// The URL a download given url on its command line is to fetch: the one in the environment when
// that one, shown, is url (the variable is taken out of the environment then), else url.
std::string url_from_parent(std::string_view url);

using Progress = std::function<void(const DownloadStatus&)>;

struct Download_request {
  Dir models_dir;
  std::optional<std::string> name;
  std::optional<std::string> sha256;
  bool activate = true;
  std::string url;
};

std::expected<LocalModelEntry, std::string> download_model(const Download_request& r, const Progress& progress = {});
std::expected<DownloadStatus, std::string> start_background_download(const Download_request& r);
DownloadStatus cancel_download(const Dir& dir);

std::expected<void, std::string> verify_gguf_magic(const std::string& path);

// The command line of the transfer program for a URL, with the path the access configuration is
// read from when there is one; the URL is left off when the configuration carries it.
std::vector<std::string> curl_arguments(const std::string& curl, const std::string& url, bool loopback,
                                        const std::optional<std::string>& config, bool url_in_config,
                                        const std::string& header_dump, const std::string& part,
                                        const std::optional<std::string>& if_range);

bool is_loopback_url(std::string_view url);

}  // namespace Local_model
