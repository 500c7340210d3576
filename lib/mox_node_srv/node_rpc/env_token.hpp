#pragma once
// MOX_NODE_TOKEN, read once and taken out of the environment: every program a node or a desktop
// starts (commands, jobs, agents, shells) would otherwise inherit the bearer token.

#include <optional>
#include <string>

namespace Node_rpc {

// Takes MOX_NODE_TOKEN out of the environment and keeps its value for env_auth_token. Call once
// at start, before any thread runs.
void take_env_auth_token();
// This process's MOX_NODE_TOKEN: the variable while it is set, else the value taken at start.
std::optional<std::string> env_auth_token();

}  // namespace Node_rpc
