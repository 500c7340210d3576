#include "mox_node_srv/node_rpc/env_token.hpp"

#include <cstdlib>
#include <cstring>

namespace Node_rpc {

namespace {

// Never destroyed: read by connections that may outlive the statics at exit.
std::string* taken_env_token = nullptr;

}  // namespace

void take_env_auth_token() {
  const char* env = std::getenv("MOX_NODE_TOKEN");
  if (!env) return;
  if (!taken_env_token) taken_env_token = new std::string(env);
  else *taken_env_token = env;
  // The variable as the process received it lives in its initial environment block, which
  // /proc/<pid>/environ shows to every process of the same user (its own jobs included) long
  // after unsetenv has taken it out of environ: its bytes are wiped where they lie.
  std::memset(const_cast<char*>(env), 0, std::strlen(env));
  ::unsetenv("MOX_NODE_TOKEN");
}

std::optional<std::string> env_auth_token() {
  if (const char* env = std::getenv("MOX_NODE_TOKEN")) return std::string(env);
  if (taken_env_token) return *taken_env_token;
  return std::nullopt;
}

}  // namespace Node_rpc
