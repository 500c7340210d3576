// The +Agent program's helpers run in a real Janet VM (`mox janet eval`) on the built-in texts:
// provider specifications, panel keys, quoting, the commands and standard input each agent tool
// gets, the prompt around the user's request, attachment names and paths, model URLs and the
// formatting of sizes and token counts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Each line the script prints is key, a tab and the value with line feeds written as "\n".
const char* script = R"janet((import mox-sys/agent_providers :as prov)
(import mox-sys/agent_media :as media)
(import mox-sys/agent_attachments :as att)
(import mox-sys/agent_models :as models)
(import mox-sys/agent_runner :as runner)
(defn out [k v] (print k "\t" (string/replace-all "\n" "\\n" (string v))))
(defn split [s] (string/join (prov/split-provider-spec s) "|"))
(out "split claude:opus" (split "claude:opus"))
(out "split custom" (split "my-agent --flag"))
(out "split acp" (split "acp:agy acp"))
(out "split nil" (split nil))
(out "quote" (prov/quote-arg "it's"))
(out "key host" (media/canonical-panel-key "@gpu:+Agent:codex" 3))
(out "key plain" (media/canonical-panel-key "+Agent2:claude" 3))
(out "key untitled" (media/canonical-panel-key "" 7))
(out "prefix" (media/host-prefix-of "@gpu:+Agent"))
(out "short 12" (prov/short-id "abcdefghijkl"))
(out "short 13" (prov/short-id "abcdefghijklm"))
(out "bytes" (string/join [(prov/fmt-bytes 1023) (prov/fmt-bytes 1024) (prov/fmt-bytes 1048576)] "|"))
(out "toks" (string/join [(prov/fmt-toks 999) (prov/fmt-toks 1000) (prov/fmt-toks 2500000) (prov/fmt-toks nil)] "|"))
(out "size" (string/join [(models/fmt-size 512) (models/fmt-size 2048) (models/fmt-size 3145728) (models/fmt-size 2147483648)] "|"))
(out "speed" (string/join [(models/fmt-speed 512) (models/fmt-speed 2048) (models/fmt-speed 2097152)] "|"))
(os/setenv "MOX_NO_ACP" "1")
(defn acp [spec base] (let [[c s] (prov/resolve-acp-cmd @{:acp-failed @{}} spec base)] (string c "|" s)))
(out "acp custom" (acp "acp: my-acp --x " "acp"))
(out "acp local" (acp "mox-local" "mox-local"))
(out "acp agy off" (acp "agy" "agy"))
(os/setenv "MOX_NO_ACP" nil)
(out "acp failed" (acp "claude" "claude"))
(def cfg @{:model-arg "o3" :effort "high" :mode "read-only"
           :atts @[@{:rel-path "a.png" :is-image true} @{:rel-path "b.txt" :is-image false}]})
(out "codex" (first (runner/base-command "codex" "codex" cfg "" false)))
(out "codex resume" (first (runner/base-command "codex" "codex" @{:model-arg "" :effort "" :mode "" :atts @[]} "S1" false)))
(out "codex continue" (first (runner/base-command "codex" "codex" @{:model-arg "" :effort "" :mode "" :atts @[]} "" true)))
(out "ollama" (first (runner/base-command "ollama" "ollama" @{:model-arg "" :atts @[]} "" false)))
(out "llm" (first (runner/base-command "llm" "llm" @{:model-arg "gpt-4.1" :atts @[@{:rel-path "n.md"}]} "" true)))
(defn custom [spec rid] (runner/custom-command (runner/parse-chosen-spec spec)
                                              @{:model-arg "m" :effort "" :mode "" :atts @[]} "old talk" "do it" rid true))
(def [sj-cmd sj-stream sj-in] (custom "stream-json: mycli --x " "S9"))
(out "stream-json cmd" sj-cmd)
(out "stream-json stream" sj-stream)
(out "stream-json stdin resumed" sj-in)
(out "cmd stdin" (get (custom "cmd:mycli" "S9") 2))
(out "raw stream" (get (custom "my cli" "") 1))
(out "resumed prompt" (runner/full-prompt "history" "do it" true))
(def fresh (runner/full-prompt "  history  " "do it" false))
(out "fresh prompt tail" (string/slice fresh (string/find "</mox_instructions>" fresh)))
(os/setenv "MOX_HOME" " /h ")
(out "skill home" (runner/skill-path))
(os/setenv "MOX_HOME" nil)
(os/setenv "MOX_SYS_DIR" "/x/.mox/sys")
(out "skill sys" (runner/skill-path))
(out "sanitize" (string/join (map att/sanitize-filename ["../../etc/passwd" "a b.png" ".." ""]) "|"))
(out "uri" (string/join [(att/uri-to-local-path "file:///C:/Users/a%20b/x.png")
                          (att/uri-to-local-path "file://localhost/tmp/y.png")
                          (att/uri-to-local-path "file:///tmp/100%.txt")] "|"))
(out "insert" (string/join (map |(string (att/find-prompt-line-insert-pos $)) ["a\n>>> b\n>>> c" ">>> x" "abc"]) "|"))
(out "mime" (string/join [(att/guess-mime "x" "\x89PNG\r\n\x1a\n") (att/guess-mime "notes.MD" "")
                           (att/guess-mime "x.bin" "") (att/guess-mime "p.JPEG" "")] "|"))
(out "with attachments" (att/format-prompt-with-attachments "look" @[@{:rel-path ".mox/attachments/1-a.png" :name "a.png"}]))
(out "url" (string/join (map |(string (models/extract-model-url $))
                             ["get (https://h/m.gguf), then" "http://example.com/m.gguf" "x\n<http://localhost:8080/m.gguf>;"
                              "hf://o/r/f.gguf"]) "|"))
)janet";

// Runs the script in one mox process and returns its output as a map from key to value. A shell
// that cannot be started gives an empty map, and a run that ends badly gives the single key
// "error" with the whole output, so a caller has to look for that key before it compares values.
std::map<std::string, std::string> run_script() {
  const fs::path dir = fs::path(MOX_BINARY_DIR) / "test-artifacts" / "sys_scripts_agent";
  fs::create_directories(dir);
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the shell below opens it.
  std::ofstream(dir / "helpers.janet") << script;
  // The cd lets the shell find helpers.janet by its bare name. Inherited MOX_HOME and MOX_SYS_DIR
  // are dropped because the script checks paths derived from them, and MOX_SYS_DIR then points at
  // the texts in the source tree. The short PATH keeps agent tools installed elsewhere on the
  // machine out of the answers. Standard error joins standard output, so a Janet stack trace ends
  // up in the text reported on failure.
  const std::string cmd = "cd '" + dir.string() + "' && env -u MOX_HOME -u MOX_SYS_DIR PATH=/usr/bin:/bin MOX_SYS_DIR='" +
                          MOX_SOURCE_DIR + "/lib/mox_node_srv/sys_scripts/texts' '" + MOX_BINARY_DIR + "/bin/mox' janet eval --quiet --stdin < helpers.janet 2>&1";
  std::map<std::string, std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::string text;
  char buf[4096];
  // A return of 0 covers both end of output and a read error. Appending by byte count keeps a
  // value whole even if it holds a zero byte.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  // pclose waits for the child and returns its wait status, so a non-zero exit code and a death by
  // signal both land here. The lines printed before the failure are not parsed; they stay in the
  // error text.
  if (::pclose(f) != 0) {
    out["error"] = text;
    return out;
  }
  std::size_t start = 0;
  // Splits the output into lines. For "split nil\tauto|" the tab is at 9, so the key is "split
  // nil" and the value "auto|". A last line without a line feed is still taken before the loop
  // ends.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // The first tab alone separates key and value, so further tabs belong to the value. A line
    // without a tab, such as a warning on standard error, is passed over. A key printed twice
    // keeps its later value.
    if (auto tab = line.find('\t'); tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(SysScriptsAgent, HelpersOfTheAgentProgramAnswerAsTheirCallersExpect) {
  // The test needs the built binary and is skipped, not failed, in a build tree that lacks it.
  if (!fs::exists(MOX_BINARY_DIR + "/bin/mox")) GTEST_SKIP() << "mox is not built";
  auto got = run_script();
  // The count is taken before got["error"] can insert the key, and the message is evaluated only
  // when the assertion fails. An empty map passes here and stops at the first key looked up below.
  ASSERT_EQ(got.count("error"), 0u) << got["error"];
  // Line feeds appear as a backslash and an n, as the script prints them. Some values are
  // positions or cut-offs: in "a\n>>> b\n>>> c" the last prompt line starts at offset 8, and "abc"
  // has no prompt line, so its length 3 is the answer. An id of 12 characters stays whole while
  // one of 13 becomes its first ten and two dots. For one session id, the stream-json command gets
  // just the new request, while the cmd: command still gets the old talk in front of it.
  const std::map<std::string, std::string> want = {
      {"split claude:opus", "claude|opus"},
      {"split custom", "my-agent --flag|"},
      {"split acp", "acp:agy acp|"},
      {"split nil", "auto|"},
      {"quote", "'it'\\''s'"},
      {"key host", "@gpu:+Agent"},
      {"key plain", "+Agent2"},
      {"key untitled", "#7"},
      {"prefix", "@gpu:"},
      {"short 12", "abcdefghijkl"},
      {"short 13", "abcdefghij.."},
      {"bytes", "1023 B|1.0 KB|1.00 MB"},
      {"toks", "999|1.0k|2.50M|0"},
      {"size", "512 B|2.0 KiB|3.0 MiB|2.00 GiB"},
      {"speed", "|2 KB/s|2.0 MB/s"},
      // With MOX_NO_ACP=1 only the custom and the local agents speak ACP; a tool that is not on
      // PATH has no ACP command.
      {"acp custom", "my-acp --x|true"},
      {"acp local", "'mox' local-acp|true"},
      {"acp agy off", "|false"},
      {"acp failed", "|false"},
      {"codex", "codex exec --skip-git-repo-check --json -m 'o3' -c 'model_reasoning_effort=\"high\"' "
                "--sandbox 'read-only' --image 'a.png' -"},
      {"codex resume", "codex exec resume 'S1' --skip-git-repo-check --json -"},
      {"codex continue", "codex exec resume --last --skip-git-repo-check --json -"},
      {"ollama", "ollama run 'qwen2.5-coder'"},
      {"llm", "llm -m 'gpt-4.1' -c -a 'n.md'"},
      {"stream-json cmd", "MOX_AGENT_MODEL='m' MOX_AGENT_EFFORT='' MOX_AGENT_MODE='' MOX_AGENT_SESSION='S9' "
                          "MOX_AGENT_ATTACHMENTS='' mycli --x"},
      {"stream-json stream", "claude-json"},
      {"stream-json stdin resumed", "do it"},
      {"cmd stdin", "<conversation_history>\\nold talk\\n</conversation_history>\\n\\ndo it"},
      {"raw stream", "raw"},
      {"resumed prompt", "do it"},
      {"fresh prompt tail",
       "</mox_instructions>\\n\\n<conversation_history>\\nhistory\\n</conversation_history>\\n\\nUser request:\\ndo it"},
      {"skill home", "/h/skills/mox/SKILL.md"},
      {"skill sys", "/x/.mox/skills/mox/SKILL.md"},
      {"sanitize", "passwd|a_b.png|attachment.bin|attachment.bin"},
      {"uri", "C:/Users/a b/x.png|/tmp/y.png|/tmp/100%.txt"},
      {"insert", "8|0|3"},
      {"mime", "image/png|text/markdown|application/octet-stream|image/jpeg"},
      {"with attachments", "Attached workspace files:\\n- @.mox/attachments/1-a.png (a.png)\\n\\nlook"},
      {"url", "https://h/m.gguf||http://localhost:8080/m.gguf|hf://o/r/f.gguf"},
  };
  // The loop goes over the wanted keys, so a line the script prints without an entry in the table
  // goes unchecked. A new helper line needs an entry on both sides.
  for (auto& [k, v] : want) {
    auto it = got.find(k);
    // A missing key ends the test here because the next line dereferences the iterator. A wrong
    // value lets the loop go on, so one run reports all differing values.
    ASSERT_NE(it, got.end()) << "no line for " << k;
    EXPECT_EQ(it->second, v) << k;
  }
}

}  // namespace
