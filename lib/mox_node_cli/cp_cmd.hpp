#pragma once
// `remote cp`: copies a file or a tree between two hosts, each this machine or a node, named by
// an endpoint-and-path address.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mox_platform/cli.hpp"

namespace Mox_node_cli {

namespace Cp_endpoint {
struct Local {
  bool operator==(const Local&) const = default;
};
struct Default_remote {
  bool operator==(const Default_remote&) const = default;
};
struct Alias {
  std::string name;  // trimmed, lower case
  bool operator==(const Alias&) const = default;
};
}  // namespace Cp_endpoint
using Cp_endpoint_kind = std::variant<Cp_endpoint::Local, Cp_endpoint::Default_remote, Cp_endpoint::Alias>;

struct Cp_side {
  std::string label;     // "remote", or "@" and the alias
  std::string endpoint;  // as given, token included
  bool operator==(const Cp_side&) const = default;
};

inline constexpr std::string_view msg_cp_no_endpoint =
    "no remote endpoint configured (pass -c ssh://user@host, set MOX_REMOTE, or use @saved_alias:path)";

std::pair<Cp_endpoint_kind, std::string> parse_cp_address(std::string_view address);
// Nothing for this machine. The settings file is the default one unless settings_path is given.
std::expected<std::optional<Cp_side>, std::string> resolve_cp_endpoint(const Cli::Args& args, const Cp_endpoint_kind& kind,
                                                                        const std::optional<std::string>& settings_path = {});

int remote_cp_action(const Cli::Args& args);

}  // namespace Mox_node_cli
