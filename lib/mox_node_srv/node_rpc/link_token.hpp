#pragma once
// The token of a desktop's direct (TCP or QUIC) link, left for the commands run beside the
// desktop: MOX_REMOTE and ".mox_remote" name the node without its token, and the token must
// reach no environment or command line, so it waits in a 0600 file of the private runtime
// directory, named after the node, from the desktop's connect to its end.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mox_node_srv/srv_common/secret_file.hpp"

namespace Node_rpc {

// The file for a node; none without a private runtime directory.
std::optional<std::string> link_token_path(bool quic, std::string_view host, int port);
// Writes the file; it is removed when the returned handle goes.
std::expected<Srv_common::Secret_file, std::string> keep_link_token(bool quic, std::string_view host, int port,
                                                                    std::string_view token);
// The token a desktop left for the node, when its file is there and private.
std::optional<std::string> read_link_token(bool quic, std::string_view host, int port);

}  // namespace Node_rpc
