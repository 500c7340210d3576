#pragma once
// Local models: their files, downloads and status.

#include "mox_node_srv/agent/local_models.hpp"
#include "mox_node_srv/agent/model_download.hpp"
#include "mox_node_srv/agent/sha256.hpp"
#include "mox_node_srv/facade/json.hpp"

namespace Mox_node_srv {

namespace Local_model {
// The model file hasher.
namespace Sha256 {
using ::Sha256::string;
using ::Sha256::file;
}  // namespace Sha256
using ::Local_model::default_models_dir;
using ::Local_model::find_llama_server;
using ::Local_model::normalize_model_url;
using ::Local_model::verify_gguf_magic;
using ::Local_model::list_models;
using ::Local_model::resolve_model;
using ::Local_model::set_active;
using ::Local_model::remove_model;
using ::Local_model::read_download_status;
using ::Local_model::status;
using ::Local_model::is_ready;
using ::Local_model::status_to_json;
using ::Local_model::download_status_to_json;
using ::Local_model::model_entry_to_json;
using ::Local_model::download_model;
using ::Local_model::start_background_download;
using ::Local_model::cancel_download;

using ::Local_model::Dir;
using ::Local_model::DownloadStatus;
using ::Local_model::Download_request;
using ::Local_model::LocalModelStatus;
using ::Local_model::url_from_parent;
}  // namespace Local_model

}  // namespace Mox_node_srv
