# Agent discovery for +Agent: which agent tools a host has, how a provider specification
# splits into a base and a model, which ACP command a base speaks, the preset lists of the
# deck's dropdowns and the small formatting helpers the other agent modules share.

(defn win? [] (= (os/which) :windows))

(defn quote-arg
  "The text quoted for the host's shell."
  [s]
  (def s (string (or s "")))
  (if (win?)
    (string "\"" (string/replace-all "\"" "" s) "\"")
    (string "'" (string/replace-all "'" "'\\''" s) "'")))

(defn file-exists? [path] (= :file (os/stat path :mode)))

(defn find-exe
  "The first regular file named `name` in a directory of PATH, or nil."
  [name]
  (def path (or (os/getenv "PATH") ""))
  (def dirs (filter |(not (empty? $)) (string/split (if (win?) ";" ":") path)))
  (def exts (if (win?) [".exe" ".cmd" ".bat" ""] [""]))
  (var found nil)
  (each d dirs
    (unless found
      (each e exts
        (def cand (string d (if (win?) "\\" "/") name e))
        (when (and (not found) (file-exists? cand)) (set found cand)))))
  found)

(def known-providers
  ["claude" "pi" "agy" "gemini" "codex" "opencode" "aider" "ollama" "llm" "mox-local"])

(def- acp-bases {"agy" true "gemini" true "opencode" true "claude" true "codex" true "pi" true
                 "mox-local" true})

(defn discover-agents
  "The known bases found on the local PATH, in the known order."
  []
  (filter find-exe known-providers))

(defn- custom-spec? [s]
  (or (string/has-prefix? "acp:" s) (string/has-prefix? "cmd:" s)
      (string/has-prefix? "stream-json:" s) (string/has-prefix? "pi-json:" s)
      (string/find " " s) (string/find "\t" s)))

(defn split-provider-spec
  "[base model] of a provider specification; custom forms are the whole text and no model."
  [spec]
  (def s (string/trim (string (or spec "auto"))))
  (cond
    (custom-spec? s) [s ""]
    (if-let [c (string/find ":" s)]
      [(string/slice s 0 c) (string/slice s (inc c))]
      [s ""])))

(defn acp-capable-base? [base]
  (def b (string (or base "")))
  (or (string/has-prefix? "acp:" b) (truthy? (get acp-bases b))))

(defn mox-cli-exe
  "The program's own command: the first of its names on PATH, else \"mox\"."
  []
  (or (find |(find-exe $) ["mox" "mox-node" "mox.exe" "mox_node.exe"]) "mox"))

(defn resolve-acp-cmd
  ``[command strict] of the ACP agent a turn of `base` uses (command nil when none); a
  non-strict adapter that failed to start before is marked in (agent-state :acp-failed). The
  offline agent is told the model to serve: one it cannot find or load fails the turn, rather than
  the active model answering in its place.``
  [agent-state provider base &opt model]
  (def provider (string/trim (string (or provider ""))))
  (def failed (or (get agent-state :acp-failed) {}))
  (cond
    (string/has-prefix? "acp:" provider) [(string/trim (string/slice provider 4)) true]
    (= base "mox-local") [(string (quote-arg (mox-cli-exe)) " local-acp"
                                  (let [m (string/trim (string (or model "")))]
                                    (if (empty? m) "" (string " --model " (quote-arg m)))))
                          true]
    (= "1" (string/trim (or (os/getenv "MOX_NO_ACP") ""))) [nil false]
    (= base "agy") [(when (find-exe "agy") "agy acp") true]
    (get failed base) [nil false]
    (= base "gemini") [(when (find-exe "gemini") "gemini --acp") false]
    (= base "opencode") [(when (find-exe "opencode") "opencode acp") false]
    (= base "claude") [(cond (find-exe "claude-agent-acp") "claude-agent-acp"
                             (find-exe "claude-code-acp") "claude-code-acp") false]
    (= base "codex") [(when (find-exe "codex-acp") "codex-acp") false]
    (= base "pi") [(when (find-exe "pi-acp") "pi-acp") false]
    [nil false]))

# A preset is [value label]; a lone text is both.
(defn- presets [& items]
  (map |(if (indexed? $) $ [$ $]) items))

(def- model-presets
  {"claude" (presets ["" "Default (CLI)"] ["sonnet" "Claude Sonnet (alias)"] ["opus" "Claude Opus (alias)"]
                     ["haiku" "Claude Haiku (alias)"] "claude-sonnet-4-6" "claude-opus-4-6" "claude-haiku-4-5")
   "codex" (presets ["" "Default (CLI)"] "gpt-5.4" "gpt-5.3-codex" "gpt-5-codex-mini" "o3" "o4-mini")
   "agy" (presets ["" "Default (ACP)"])
   "gemini" (presets ["" "Default (CLI / ACP)"] "gemini-2.5-pro" "gemini-2.5-flash")
   "pi" (presets ["" "Default (CLI)"] "sonnet" "opus" "gpt-5.4" "gemini-2.5-pro")
   "opencode" (presets ["" "Default (CLI / ACP)"] "anthropic/claude-sonnet-4-5" "anthropic/claude-opus-4-5"
                       "openai/gpt-5" "google/gemini-2.5-pro")
   "ollama" (presets ["" "Default (qwen2.5-coder)"] ["mox-qwen35" "mox-qwen35 (offline MOX/Janet)"]
                     ["mox-qwen35-9b" "mox-qwen35-9b (IQ4_XS, Pi 5 ready)"] "qwen2.5-coder" "llama3.3"
                     "deepseek-r1")
   "aider" (presets ["" "Default (CLI)"] "sonnet" "opus" "gpt-5.4")
   "llm" (presets ["" "Default (CLI)"] "gpt-4.1" "claude-4-sonnet")})

(def- effort-presets
  {"claude" (presets ["" "Default"] ["low" "Low (--effort low)"] ["medium" "Medium (--effort medium)"]
                     ["high" "High (--effort high)"] ["max" "Max (--effort max)"])
   "codex" (presets ["" "Default"] ["low" "Low (reasoning=low)"] ["medium" "Medium (reasoning=medium)"]
                    ["high" "High (reasoning=high)"] ["xhigh" "Extra High (xhigh)"])
   "pi" (presets ["" "Default"] ["off" "Off (thinking off)"] ["low" "Low"] ["medium" "Medium"] ["high" "High"])
   "opencode" (presets ["" "Default"] ["low" "Low (--variant low)"] ["medium" "Medium (--variant medium)"]
                       ["high" "High (--variant high)"] ["max" "Max (--variant max)"])
   "mox-local" (presets ["" "Off (Fast CPU)"] ["low" "Low (Short)"] ["medium" "Medium (Deep)"])})

(def- mode-presets
  {"claude" (presets ["" "Auto (headless)"] "acceptEdits" ["plan" "plan (read-only plan)"] "auto" "dontAsk"
                     "bypassPermissions" "default")
   "codex" (presets ["" "Default sandbox"] "workspace-write" "read-only" "danger-full-access")
   "gemini" (presets ["" "Default"] "auto_edit" "plan" ["yolo" "yolo (auto-approve)"])
   "opencode" (presets ["" "build (default)"] ["plan" "plan (--agent plan)"])
   "aider" (presets ["" "code (yes-always)"] ["plan" "architect (--architect)"])
   "mox-local" (presets ["" "code (Read + Write)"] ["ask" "ask (Read-only)"])})

(defn provider-model-presets [base] (or (get model-presets base) (presets ["" "Default (CLI)"])))
(defn provider-effort-presets [base] (or (get effort-presets base) (presets ["" "Auto (CLI)"])))
(defn provider-mode-presets [base] (or (get mode-presets base) (presets ["" "Standard"])))

(defn short-id [id]
  (def s (string/trim (string (or id ""))))
  (if (<= (length s) 12) s (string (string/slice s 0 10) "..")))

(defn fmt-bytes [n]
  (def n (or n 0))
  (cond
    (< n 1024) (string n " B")
    (< n 1048576) (string/format "%.1f KB" (/ n 1024))
    (string/format "%.2f MB" (/ n 1048576))))

(defn fmt-toks [n]
  (def n (or n 0))
  (cond
    (>= n 1000000) (string/format "%.2fM" (/ n 1000000))
    (>= n 1000) (string/format "%.1fk" (/ n 1000))
    (string/format "%d" (math/floor n))))
