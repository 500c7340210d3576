#pragma once
// Node binaries on this machine, classified by the platform their bytes are built for, and the
// content-hashed names they take in a remote host's cache.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox_node_srv/node_rpc/client.hpp"

namespace Node_rpc {

struct NodeBundle {
  std::string os;
  std::string arch;
  std::string hash16;
  std::string rel_path;  // under the remote home, e.g. ".cache/mox/bin/mox-node-linux-x86_64-…"
};

// A bundle found on this machine; its bytes are read only when it is uploaded.
struct Bundle_file {
  NodeBundle bundle;
  std::string path;
  std::int64_t size = 0;
};

inline constexpr std::string_view remote_bin_dir = ".cache/mox/bin";
inline constexpr std::string_view default_remote_node = ".cache/mox/bin/mox-node";
// Node builds of one platform kept in the remote cache: the one just uploaded and the one before.
inline constexpr int kept_node_builds = 2;

std::pair<std::string, std::string> sniff_binary_os_arch(std::string_view fallback_os, std::string_view fallback_arch,
                                                         std::string_view bytes);
std::optional<Bundle_file> bundle_of_file(std::string_view fallback_os, std::string_view fallback_arch,
                                          const std::string& path);

// The node binary of this installation: MOX_NODE_BIN, the running program when it is the node,
// or a node beside the running program. Never the working directory or a tree under it: whatever
// is found here may be copied to and run on another machine.
std::optional<std::string> locate_local_mox_node_path();

// The bytes of a found bundle, checked against the hash its remote name carries: a file that
// changed since it was found is refused rather than uploaded under another build's name.
std::expected<std::string, std::string> read_bundle_bytes(const Bundle_file& b);

std::vector<Bundle_file> discover_node_bundles(std::optional<std::string> node_bin);
std::vector<NodeBundle> primary_bundles_by_target(const std::vector<Bundle_file>& bundles);
std::vector<StagedBundle> staged_tuples_of_bundles(const std::vector<Bundle_file>& bundles);
StagedBundle staged_of_bundle(const NodeBundle& b);

}  // namespace Node_rpc
