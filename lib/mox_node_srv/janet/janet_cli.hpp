#pragma once
// The tools behind the `janet` command group: each runs Janet code in a fresh VM that can reach
// the running desktop, and returns a process exit status.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mox_native_core/janet.hpp"

namespace Janet_cli {

// Where a tool reads its input and writes its output; the process's own streams by default.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

using Opt_text = std::optional<std::string>;

struct Sock_and_root {
  std::string sock;  // "" when no desktop was found
  std::string root;
};
// Root: trimmed, "." when absent or blank. Socket: the given one, else MOX_SOCK, else the
// ".mox_sock" marker upwards from the root, else the last-UI cache.
Sock_and_root resolve_sock_and_root(const Opt_text& sock, const Opt_text& root);

// A Janet string literal holding the bytes of text.
std::string janet_quote_string(std::string_view text);
// Whether the text ends outside a string with no bracket left open (surplus closers count as
// balanced). Comments run from "#" to the end of the line.
bool forms_balanced(std::string_view text);
// Output, then error output (newline-terminated), then with print_value the value when the code
// printed nothing.
void emit_eval_io(bool print_value, const Mox_native_core::JanetEvalResult& r, const Streams& io = {});

std::string version();
int eval_code(const Opt_text& sock, const Opt_text& root, const Opt_text& source, std::optional<bool> print_value,
              std::string_view code, const Streams& io = {});
int run_file(const Opt_text& sock, const Opt_text& root, const std::vector<std::string>& args,
             const std::string& path, const Streams& io = {});
// Ends after max_reloads reloads, when the desktop connection closes, or when a panel the app
// manages is closed.
int watch_file(const Opt_text& sock, const Opt_text& root, std::optional<long long> max_reloads,
               const std::string& path, const Streams& io = {});
void run_repl(const Opt_text& sock, const Opt_text& root, const Streams& io = {});
// No paths: standard input to standard output. The check flag wins over the write flag.
int format_source(bool check, bool write, const std::vector<std::string>& paths, const Streams& io = {});

}  // namespace Janet_cli
