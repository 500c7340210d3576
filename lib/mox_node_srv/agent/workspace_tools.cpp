#include "mox_node_srv/agent/workspace_tools.hpp"

#include <filesystem>
#include <format>

#include "mox_native_core/janet.hpp"
#include "mox_node_srv/agent/sys_write_guard.hpp"
#include "mox_node_srv/srv_common/file_io.hpp"
#include "mox_node_srv/srv_common/host_path.hpp"
#include "mox_workspace/text_helpers.hpp"

namespace Local_acp {

namespace {

using mox_workspace::trim;

constexpr std::int64_t file_cap = 2097152;
constexpr long long max_read_lines = 200;
// Once the slice reaches this many bytes no further line is added, so that one read stays well
// inside the model's context whatever the line lengths.
constexpr std::size_t read_output_budget = 11500;
constexpr int dir_mode = 0755;
constexpr int file_mode = 0644;

constexpr std::string_view doc_source = "<janet_doc>";
constexpr std::string_view check_source = "<janet_check>";

// The symbol arrives as the literal bound to q and is only ever compared and printed: the
// program reads bindings and their :doc entries and calls nothing the symbol names. Everything
// sits inside one `do`, so its own names never join the bindings it lists.
constexpr std::string_view doc_program = R"JANET((do
  (def q %LITERAL%)
  (def env (curenv))
  (def entry (get env (symbol q)))
  (def exact (and (table? entry) (get entry :doc)))
  (if exact
    (print exact)
    (do
      (def lq (string/ascii-lower q))
      (def hits (filter (fn [s] (string/find lq (string/ascii-lower (string s)))) (all-bindings env)))
      (if (empty? hits)
        (print "No matching Janet/MOX symbol for: " q)
        (do
          (print "Matching symbols (" (length hits) "):")
          (each s (take 20 hits)
            (def e (get env s))
            (def d (and (table? e) (get e :doc)))
            (if (string? d)
              (print "  " s " — " (first (string/split "\n" d)))
              (print "  " s))))))))
)JANET";

// Model-written code is parsed and compiled here, never run. Compiling still runs macros, so the
// forms are compiled against a flat copy of the environment in which nothing a macro could reach
// has effects: the macros that evaluate their arguments while compiling (comptime, compif,
// compwhen) are absent, and the os/, file/, net/, ev/ and ffi/ families, the loaders and
// evaluators, and the mox/* natives and macros other than the known pure ones are inert
// stand-ins (a function that only raises, a macro that expands to nil), so that code naming them
// still compiles. The copy has no prototype: nothing outside it can be resolved.
constexpr std::string_view check_program = R"JANET((do
  (def src %LITERAL%)
  (def forms (parse-all src))
  (def runs-while-compiling {'comptime true 'compif true 'compwhen true})
  (def effectful {'slurp true 'spit true 'dofile true 'require true 'import* true 'native true
                  'eval true 'eval-string true 'getline true})
  (def families ["os/" "file/" "net/" "ev/" "ffi/"])
  (def pure-mox-macros {'mox/defstate true})
  (defn refused [name] (fn [& _] (error (string name " is not available while checking"))))
  (defn blocked? [k]
    (def name (string k))
    (or (get effectful k)
        (some (fn [p] (string/has-prefix? p name)) families)
        (and (string/has-prefix? "mox/" name) (not (get pure-mox-macros k)))))
  (defn stand-in [k entry]
    (def v (get entry :value))
    (cond
      (not (blocked? k)) entry
      (get entry :macro) @{:macro true :value (fn [& _] nil) :doc (get entry :doc)}
      (or (function? v) (cfunction? v)) @{:value (refused (string k)) :doc (get entry :doc)}
      entry))
  (def flat @{})
  (var scope (curenv))
  (while scope
    (eachp [k entry] scope
      (when (and (symbol? k) (table? entry) (nil? (get flat k)) (not (get runs-while-compiling k)))
        (put flat k (stand-in k entry))))
    (set scope (table/getproto scope)))
  (def env (table/setproto @{} flat))
  (defn head-is [f names] (and (tuple? f) (> (length f) 0) (index-of (get f 0) names)))
  (def imports (some (fn [f] (head-is f ['import 'use])) forms))
  (each f forms
    (when (and (tuple? f) (>= (length f) 2) (symbol? (get f 1)))
      (cond
        (head-is f ['var 'var-]) (put env (get f 1) @{:ref @[nil]})
        (head-is f ['def 'def- 'defn 'defn- 'defmacro 'defmacro- 'mox/defstate 'mox/defprefs])
        (put env (get f 1) @{:value nil}))))
  (unless imports
    (each f forms
      (def res (compile f env "<check>"))
      (unless (function? res)
        (error (string "compile error: " (get res :error))))))
  (print "OK (" (length forms) " form(s) verified in Janet " janet/version ")"))
)JANET";

std::string with_literal(std::string_view program, std::string_view text) {
  constexpr std::string_view slot = "%LITERAL%";
  std::string out(program);
  out.replace(out.find(slot), slot.size(), janet_quote(text));
  return out;
}

// The host follows an error with its stack trace ("  in thunk [...] on line 42, ..."); those
// lines point into the program above, not into the code the model gave, so they are left out.
std::string_view without_trace(std::string_view err) {
  for (std::size_t p = 0; p < err.size();) {
    if (err.substr(p).starts_with("  in ")) return err.substr(0, p);
    const std::size_t nl = err.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return err;
}

Tool_result run_janet(const std::string& root, std::string_view source, const std::string& code,
                      std::string_view fallback_error) {
  Mox_native_core::Janet::Oneshot_options opts;
  opts.root = root;
  opts.source = std::string(source);
  const auto r = Mox_native_core::Janet::eval_oneshot(code, opts);
  if (r.ok) return std::string(trim(r.stdout));
  std::string_view err = trim(without_trace(r.stderr));
  return std::unexpected(std::string(err.empty() ? fallback_error : err));
}

}  // namespace

Tool_result tool_fs_read(const std::string& root, std::string_view path, long long start_line, long long max_lines) {
  auto resolved = Srv_common::resolve_confined(root, path, true);
  if (!resolved) return std::unexpected(resolved.error());
  auto content = Srv_common::read_file_capped_res(*resolved, file_cap);
  if (!content) return std::unexpected(content.error());

  std::vector<std::string_view> lines;
  std::string_view rest = *content;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);

  const long long total = static_cast<long long>(lines.size());
  const long long start = std::max(start_line, 1LL);
  const long long n = std::clamp(max_lines, 1LL, max_read_lines);
  const long long last = std::min(total, start + n - 1);
  std::string out = std::format("[{} \u00b7 lines {}..{} of {}]\n", path, start, last, total);
  for (long long i = start; i <= last && out.size() < read_output_budget; ++i)
    out += std::format("{:4} | {}\n", i, lines[static_cast<std::size_t>(i - 1)]);
  return out;
}

Tool_result tool_fs_write(const std::string& root, std::string_view path, std::string_view content,
                          std::optional<std::string_view> old_text) {
  auto resolved = Srv_common::resolve_confined(root, path, old_text.has_value());
  if (!resolved) return std::unexpected(resolved.error());
  if (Acp_client::under_sys_scripts(root, *resolved)) return std::unexpected(std::string(Acp_client::msg_sys_write_refused));
  if (!old_text) {
    Srv_common::mkdir_p(std::filesystem::path(*resolved).parent_path().string(), dir_mode);
    if (auto w = Srv_common::write_file_atomic(*resolved, content, file_mode); !w)
      return std::unexpected(w.error().message);
    return std::format("wrote {} bytes to {}", content.size(), path);
  }
  auto current = Srv_common::read_file_capped_res(*resolved, file_cap);
  if (!current) return std::unexpected(current.error());
  auto patched = replace_once(*current, *old_text, content);
  if (!patched) return patched;
  if (auto w = Srv_common::write_file_atomic(*resolved, *patched, file_mode); !w)
    return std::unexpected(w.error().message);
  return std::format("patched {} ({} bytes)", path, patched->size());
}

Tool_result replace_once(std::string_view content, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) return std::unexpected(std::string("old_text must not be empty"));
  const std::size_t p = content.find(old_text);
  if (p == std::string_view::npos) return std::unexpected(std::string("old_text not found in file"));
  // Occurrences never overlap: the next one is looked for after the end of the first.
  if (content.find(old_text, p + old_text.size()) != std::string_view::npos)
    return std::unexpected(std::string("old_text matched multiple places; supply more surrounding context"));
  std::string out;
  out.reserve(content.size() - old_text.size() + new_text.size());
  out.append(content.substr(0, p)).append(new_text).append(content.substr(p + old_text.size()));
  return out;
}

std::string janet_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Tool_result tool_janet_doc(const std::string& root, std::string_view symbol) {
  const std::string_view q = trim(symbol);
  if (q.empty()) return std::unexpected(std::string("symbol must not be empty"));
  return run_janet(root, doc_source, with_literal(doc_program, q), "doc lookup failed");
}

Tool_result check_janet_code(const std::string& root, std::string_view code) {
  const std::string_view src = trim(code);
  if (src.empty()) return std::string("empty Janet code");
  if (auto f = Mox_native_core::Janet::format(src, false); !f)
    return std::unexpected("Janet syntax error: " + std::string(trim(f.error())));
  return run_janet(root, check_source, with_literal(check_program, src), "Janet compile error");
}

std::vector<std::string> extract_janet_fences(std::string_view text) {
  std::vector<std::string> blocks;
  std::optional<std::string> open;
  bool first_line = true;
  auto each_line = [&](std::string_view line) {
    const std::string_view t = trim(line);
    if (!open) {
      if (t == "```janet" || t == "````janet") {
        open.emplace();
        first_line = true;
      }
      return;
    }
    if (t == "```" || t == "````") {
      blocks.push_back(std::move(*open));
      open.reset();
      return;
    }
    if (!first_line) *open += '\n';
    open->append(line);
    first_line = false;
  };
  std::string_view rest = text;
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    each_line(rest.substr(0, nl));
  each_line(rest);
  return blocks;
}

}  // namespace Local_acp
