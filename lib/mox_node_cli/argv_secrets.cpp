/*
 * Copies the command line into strings, then overwrites token values inside argv itself. The copy
 * has to come first, because masking destroys the originals. argv_of turns the copied words back
 * into the pointer array a parser expects.
 */
#include "mox_node_cli/argv_secrets.hpp"

#include <cstring>
#include <string_view>

#include "mox_workspace/text_helpers.hpp"

namespace Mox_node_cli {

namespace {

constexpr char mask_char = 'x';
constexpr std::string_view token_option = "--token";

void mask(char* from, std::size_t n) { std::memset(from, mask_char, n); }

// The token of "tcp://TOKEN@host:port" sits between the scheme and the first '@' before any '/'.
void mask_endpoint_tokens(char* arg) {
  const std::string lower = mox_workspace::ascii_lower(arg);
  for (std::string_view scheme : {"tcp://", "quic://"}) {
    for (std::size_t at = lower.find(scheme); at != std::string::npos; at = lower.find(scheme, at + 1)) {
      const std::size_t begin = at + scheme.size();
      const std::size_t end = lower.find_first_of("@/", begin);
      if (end != std::string::npos && lower[end] == '@') mask(arg + begin, end - begin);
    }
  }
}

}  // namespace

std::vector<std::string> take_argv_hiding_tokens(int argc, char** argv) {
  // With argc 0 the range is empty, rather than starting past its end.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == token_option && i + 1 < argc) {
      ++i;
      mask(argv[i], std::strlen(argv[i]));
    } else if (a.starts_with(token_option) && a.size() > token_option.size() && a[token_option.size()] == '=') {
      mask(argv[i] + token_option.size() + 1, a.size() - token_option.size() - 1);
    } else {
      mask_endpoint_tokens(argv[i]);
    }
  }
  return words;
}

std::vector<char*> argv_of(const char* program, std::vector<std::string>& words) {
  std::vector<char*> out{const_cast<char*>(program)};
  // The pointers lead into the strings, so adding to or changing words afterwards can leave them
  // dangling.
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace Mox_node_cli
