# The +Agent turn engine: one turn sends the user's prompt to an AI coding agent and streams
# the answer into the panel. The Agent Client Protocol is tried first, through the control
# server's ACP sessions; the agent's command-line tool, run as a control-server process whose
# output the host parses, is the fallback. Sessions and warm processes are kept per panel key
# between turns. `run-oneshot` answers one prompt without a panel, on standard output.

(import mox-sys/agent_providers :as prov)
(import mox-sys/agent_media :as media)
(import mox-sys/agent_attachments :as att)

(def- no-agent-text
  "No headless AI agent CLI found on PATH (checked claude, pi, agy, gemini, codex, opencode, aider, ollama, llm).")

(def- shell-prefix
  "tmpf=$(mktemp \"${TMPDIR:-/tmp}/mox_ag_XXXXXX\"); trap 'rm -f \"$tmpf\"' EXIT; cat > \"$tmpf\"; ")

(defn- blank? [s] (empty? (string/trim (string (or s "")))))
(defn- trimmed [s] (string/trim (string (or s ""))))
(defn- now [] (os/clock :monotonic))

(defn parse-chosen-spec [text]
  (def s (trimmed text))
  (def acp (string/has-prefix? "acp:" s))
  (def cmd (string/has-prefix? "cmd:" s))
  (def sj (string/has-prefix? "stream-json:" s))
  (def pj (string/has-prefix? "pi-json:" s))
  (def raw (and (not (or acp cmd sj pj)) (truthy? (or (string/find " " s) (string/find "\t" s)))))
  (def custom (or acp cmd sj pj raw))
  (def c (string/find ":" s))
  @{:text s :custom-acp acp :custom-cmd cmd :custom-sj sj :custom-pj pj :raw-custom raw
    :base-name (cond acp "acp" (and (not custom) c) (string/slice s 0 c) s)
    :tag-model (if (and (not custom) c) (string/slice s (inc c)) "")})

(defn skill-path []
  (def home (trimmed (os/getenv "MOX_HOME")))
  (def sys (trimmed (os/getenv "MOX_SYS_DIR")))
  (def user-home (or (os/getenv "HOME") (os/getenv "USERPROFILE")))
  (def base (cond
              (not (empty? home)) home
              (string/has-suffix? "/sys" sys) (string/slice sys 0 -5)
              user-home (string user-home "/.mox")
              "~/.mox"))
  (string base "/skills/mox/SKILL.md"))

(defn preamble []
  (def sock (or (let [r (protect (mox/default-sock))] (when (and (r 0) (r 1)) (r 1))) "`mox panel sock`"))
  (string/join
    ["<mox_instructions>"
     (string "You are replying inside an MOX desktop +Agent Prose panel ($MOX_SOCK=" sock ").")
     "Native rendering capabilities & preferences:"
     "- Diagrams: prefer fenced ```d2 blocks (interactive Render/Source vector diagram with zoom/pan/Maximize) over ASCII art."
     "- Markdown: GFM pipe tables, clickable - [ ] / - [x] checklists, > blockquotes, --- rules, headings, **bold**, *italic*, `code`."
     "- Media & UI: inline images via ![Caption](path.png), GPU charts via @canvas W H #RRGGBBAA ... @endcanvas, or companion panes via @mox-panel <title> ... @endpanel."
     (string "- For full details on D2 syntax, @canvas, mox panel, mox/ui/* Janet apps, ~/.mox/ node home, and cross-node mox remote cp, read: " (skill-path))
     "</mox_instructions>"]
    "\n"))

(defn full-prompt [history prompt resume]
  (if resume
    prompt
    (string (preamble)
            (if (blank? history) "" (string "\n\n<conversation_history>\n" (trimmed history) "\n</conversation_history>"))
            "\n\nUser request:\n" prompt)))

(defn- history-stdin [history prompt]
  (if (blank? history)
    prompt
    (string "<conversation_history>\n" (trimmed history) "\n</conversation_history>\n\n" prompt)))

# --- per panel key state -------------------------------------------------------------------

(defn- forget-warm! [st key]
  (when-let [w (get-in st [:warm key])]
    (protect (mox/proc-stop (w :job-id)))
    (put (st :warm) key nil)))

(defn- forget-acp! [st key]
  (when-let [a (get-in st [:acp key])]
    (protect (mox/acp-stop (a :acp-id)))
    (put (st :acp) key nil)))

(defn reset-key! [st key]
  (forget-warm! st key)
  (forget-acp! st key)
  (put (st :sessions) key nil))

(defn- ensure-tables! [st]
  (each k [:warm :acp :acp-failed :sessions]
    (unless (get st k) (put st k @{}))))

# --- the mailbox ---------------------------------------------------------------------------

(defn- recv-now []
  (def r (protect (mox/vm-recv 0)))
  (when (r 0) (r 1)))

# Every table an ACP session answers, a poll's and that of each other call alike, hands over the
# text, activity and turn end that came since the table before it, and only once. So each answer
# goes on the session's queue, and the turn reads the queue, oldest first, before it polls again.
(defn- acp-queue [sess]
  (or (sess :queue) (let [q @[]] (put sess :queue q) q)))

(defn- acp-call!
  ``Calls `f` with the ACP id of `sess` and `args`, as `protect` answers; a table it answers is
  queued for the turn's reader.``
  [sess f & args]
  (def r (protect (f (sess :acp-id) ;args)))
  (when (and (r 0) (dictionary? (r 1))) (array/push (acp-queue sess) (r 1)))
  r)

(defn- acp-reader
  ``The tables of `sess` in the order they were taken: the queued ones, then at each call a poll
  of up to `wait` ms, as `protect` answers.``
  [sess wait]
  (def q (acp-queue sess))
  (fn []
    (if (empty? q)
      (protect (mox/acp-poll (sess :acp-id) wait))
      (let [p (first q)] (array/remove q 0) [true p]))))

(defn- take-queued-text
  "The text of the queued tables of `sess`, which are dropped: for a turn that ends before it reads them."
  [sess]
  (def q (acp-queue sess))
  (def text (string/join (map |(string (or ($ :text-delta) "")) q)))
  (array/clear q)
  text)

(defn- apply-acp-msg [sess text]
  (def parts (string/split "\t" text))
  (def cmd (get parts 0))
  (when (and sess (> (or (sess :acp-id) 0) 0))
    (case cmd
      "acp-perm" (when (>= (length parts) 3) (acp-call! sess mox/acp-respond (parts 1) (parts 2)))
      "acp-mode" (when (>= (length parts) 2) (acp-call! sess mox/acp-set-mode (parts 1)))
      "acp-cfg" (when (>= (length parts) 3) (acp-call! sess mox/acp-set-config (parts 1) (parts 2)))
      "acp-auto" (when (>= (length parts) 2)
                   (acp-call! sess mox/acp-auto-approve (truthy? (find |(= $ (parts 1)) ["1" "true"]))))
      nil)))

# A mode, option or approval switch chosen on the deck between turns finds no session to go to:
# it waits here for the next turn's session. An answer to a permission request is only ever for
# the turn that asked.
(defn- keep-for-next-turn! [st text]
  (unless (string/has-prefix? "acp-perm" text)
    (unless (st :ctl-pending) (put st :ctl-pending @[]))
    (array/push (st :ctl-pending) text)))

(defn- apply-kept! [st sess]
  (when-let [kept (st :ctl-pending)]
    (put st :ctl-pending nil)
    (each text kept (apply-acp-msg sess text))))

(defn drain-mailbox
  ``Apply every waiting message, the "acp-" ones to the ACP session `sess` when one is given (kept
  for the next turn's session when none is); the number of stop requests seen. Before a turn stops
  are ignored.``
  [st key sess before-turn]
  (var stops 0)
  (var m (recv-now))
  (while m
    (def text (string m))
    (cond
      (or (= text "reset") (= text "reset-warm")) (reset-key! st key)
      (= text "stop") (unless before-turn (++ stops))
      (string/has-prefix? "acp-" text) (if sess (apply-acp-msg sess text) (keep-for-next-turn! st text)))
    (set m (recv-now)))
  stops)

# --- the turn's context --------------------------------------------------------------------

(defn- make-turn [pid title chosen clear-busy]
  (def eff-title (if (empty? title) (string "+Agent:" chosen) title))
  (def t @{:pid pid :title title :eff-title eff-title :clear-busy clear-busy :last-tel 0})
  (put t :target
       (fn []
         (def p (or (when (not (empty? title)) (protect (mox/panel-find title)))
                    (when (> pid 0) (protect (mox/panel-find pid)))))
         (def found (or (and p (p 0) (p 1)) (let [q (protect (mox/panel-find eff-title))] (and (q 0) (q 1)))))
         (cond
           found (do (put t :had-panel true) (found :id))
           # A turn that had its panel and lost it was closed by the user: it opens none again.
           (t :had-panel) nil
           (do (put t :had-panel true)
               (mox/panel-open :title eff-title :badge "AI AGENT" :accent :orange :mode :prose
                               :tag (string eff-title "  Send  Stop  Del | ") :body "[media #0]\n" :track false)))))
  t)

# Finding a panel lists every panel with its body, and a long turn's transcript grows without
# bound: the id found once serves the turn, and is looked up again only when the desktop no longer
# knows it (the user closed the panel: the turn then writes nowhere).
(defn- target-id [t &opt stale]
  (when (and stale (= stale (t :id))) (put t :id nil))
  (or (t :id)
      (let [r (protect ((t :target)))]
        (when (r 0) (put t :id (r 1)) (r 1)))))

# True when `act` reached the panel.
(defn- on-target! [t act]
  (when-let [id (target-id t)]
    (or ((protect (act id)) 0)
        (when-let [again (target-id t id)] ((protect (act again)) 0)))))

(defn- out! [t text]
  (on-target! t |(mox/ipc-append-body (mox/conn) $ text false)))

# Tools report their activity with every poll; the note is sent when it changes.
(defn- busy! [t note]
  (unless (= note (t :note))
    (when (on-target! t (fn [id] (mox/ipc-set-busy (mox/conn) id true) (mox/ipc-set-busy-note (mox/conn) id note)))
      (put t :note note))))

(defn- telemetry! [t tbl]
  (when-let [id (target-id t)]
    (def j (protect (mox/json-encode tbl)))
    (when (j 0) (protect (mox/ipc-trigger-exec (mox/conn) (string "AgentTelemetry " (j 1)) id))))
  (put t :last-tel (now)))

# A turn that failed after it had said something says so: the text so far and a fresh prompt
# alone would read as an answer that ended well. The failure is kept for the daemon's status line.
(defn- closing! [t parser stopped code &opt failure]
  (def ended-nl (parser :last-nl))
  (when failure (put t :failure failure))
  (out! t (cond
            stopped (string (if ended-nl "" "\n") "[stopped]\n\n>>> ")
            failure (string (if ended-nl "" "\n") "[turn failed: " failure "]\n\n>>> ")
            (and (not (parser :emitted-any)) (not= code 0)) (string "[exit " code "]\n\n>>> ")
            ended-nl "\n>>> "
            "\n\n>>> ")))

# --- ACP ------------------------------------------------------------------------------------

(defn- ensure-acp! [st key cmd strict base cwd resume-id cfg]
  (var err nil)
  (when-let [a (get-in st [:acp key])]
    (def keep (and (= (a :cmd) cmd) (= (a :cwd) cwd) (not= (cfg :res-mode) "new") (not (cfg :fork))
                   (or (= (cfg :res-mode) "auto") (= (a :sid) resume-id))
                   (let [p (acp-call! a mox/acp-poll 0)]
                     (and (p 0) (dictionary? (p 1)) ((p 1) :running) ((p 1) :ready)))))
    (unless keep (forget-acp! st key)))
  (unless (get-in st [:acp key])
    (def r (protect (mox/acp-start cmd :cwd cwd :resume resume-id :auto-approve (cfg :auto-approve)
                                   :timeout-ms 12000)))
    (if (and (r 0) (dictionary? (r 1)) ((r 1) :ready))
      (let [s (r 1)]
        (put (st :acp) key @{:acp-id (s :acp-id) :cmd cmd :cwd cwd :sid (or (s :session-id) "")
                             :agent-name (if (blank? (s :agent-name)) base (s :agent-name))
                             :init-snap s :turns 0 :queue @[s]}))
      (do
        (set err (if (r 0) "ACP server failed to initialize" (string (r 1))))
        (unless strict (put (st :acp-failed) base true)))))
  [(get-in st [:acp key]) err])

(defn- offers? [opt value]
  (find |(= (string (or ($ :value) "")) value) (or (opt :options) [])))

(defn- apply-start-snapshot [sess cfg]
  (def snap (sess :init-snap))
  (put sess :init-snap nil)
  (when snap
    (def mode (cfg :mode))
    (when (and (not (empty? mode)) (find |(= ($ :id) mode) (or (snap :modes) [])))
      (acp-call! sess mox/acp-set-mode mode))
    (each o (or (snap :config-options) [])
      (def cat (string/ascii-lower (string (or (o :category) ""))))
      (when (and (not (empty? (cfg :model-arg))) (or (= cat "model") (= (o :id) "__model__"))
                 (not= (o :current-value) (cfg :model-arg)) (offers? o (cfg :model-arg)))
        (acp-call! sess mox/acp-set-config (o :id) (cfg :model-arg)))
      (when (and (not (empty? (cfg :effort))) (or (= cat "thought_level") (= (o :id) "reasoning"))
                 (offers? o (cfg :effort)))
        (acp-call! sess mox/acp-set-config (o :id) (cfg :effort))))
    snap))

(defn- acp-tel [name sid snap cfg extra]
  (merge @{:transport "acp" :acp-agent name :session-id sid :model (or (snap :model) (cfg :model-arg))
           :current-mode (snap :current-mode) :modes (snap :modes) :config-options (snap :config-options)
           :plan (snap :plan) :auto-approve (snap :auto-approve) :label (cfg :label)}
         extra))

(defn- acp-turn [st key t sess cfg base history prompt resume-id parser]
  (def name (if (blank? (sess :agent-name)) base (sess :agent-name)))
  (def tags @["ACP"])
  (unless (empty? (cfg :model-arg)) (array/push tags (string "model=" (cfg :model-arg))))
  (unless (empty? (cfg :mode)) (array/push tags (string "mode=" (cfg :mode))))
  (unless (empty? (cfg :atts)) (array/push tags (string "files=" (length (cfg :atts)))))
  (out! t (string "\n[" name " · " (string/join tags " · ") "]:\n"))
  (busy! t (string name " (ACP): thinking..."))
  (drain-mailbox st key sess true)
  (acp-call! sess mox/acp-auto-approve (truthy? (cfg :auto-approve)))
  (def start (apply-start-snapshot sess cfg))
  (apply-kept! st sess)
  (def p0 (acp-call! sess mox/acp-poll 0))
  (def snap (if (and (p0 0) (dictionary? (p0 1))) (p0 1) (or start @{})))
  (telemetry! t (acp-tel name (or (snap :session-id) (sess :sid)) snap cfg @{:activity "thinking..." :done false}))
  (def resume (or (> (sess :turns) 0) (not (empty? resume-id))))
  (def text (if (= base "mox-local") prompt (full-prompt history prompt resume)))
  (def atts (map |@{:kind (if ($ :is-image) "image" "file") :path ($ :rel-path)} (cfg :atts)))
  (def pr (acp-call! sess mox/acp-prompt text :attachments atts))
  (if (not (pr 0))
    (do
      (media/feed-chunk! parser (take-queued-text sess) true)
      (out! t (string "[acp prompt error: " (pr 1) "]\n\n>>> "))
      (forget-acp! st key))
    (do
      (put sess :turns (inc (sess :turns)))
      (var stops 0)
      (var cancel-at nil)
      (var done false)
      (var stopped false)
      (var code 0)
      (var failure nil)
      (var last-perm "")
      (var last-plan-n (length (or (snap :plan) [])))
      (var cur @{:model (snap :model) :mode (snap :current-mode) :tools 0})
      (var last snap)
      (def queue (acp-queue sess))
      (def next-poll (acp-reader sess 30))
      (while (not done)
        (def s (drain-mailbox st key sess false))
        (when (and (> s 0) (= stops 0))
          (acp-call! sess mox/acp-cancel)
          (set cancel-at (now)))
        (+= stops s)
        # A stop waits for the tables already taken: they are read without waiting.
        (if (and (empty? queue) (or (>= stops 2) (and cancel-at (>= (- (now) cancel-at) 0.7))))
          (do (set stopped true) (set done true) (forget-acp! st key))
          (let [r (next-poll)
                p (if (and (r 0) (dictionary? (r 1))) (r 1) @{:running false})]
            (var dirty false)
            (var urgent false)
            (def sid (p :session-id))
            (when (and (not (blank? sid)) (not= sid (sess :sid)))
              (put sess :sid sid)
              (put (st :sessions) key @{:base base :id sid})
              (set dirty true))
            (when (and (p :model) (not= (p :model) (cur :model))) (put cur :model (p :model)) (set dirty true))
            (when (and (p :current-mode) (not= (p :current-mode) (cur :mode)))
              (put cur :mode (p :current-mode)) (set dirty true))
            (when (and (p :tool-count) (not= (p :tool-count) (cur :tools)))
              (put cur :tools (p :tool-count)) (set dirty true))
            (when (not (empty? (or (p :subagents) []))) (set dirty true))
            (when (dictionary? (p :usage)) (set dirty true))
            (when (not= (length (or (p :plan) [])) last-plan-n)
              (set last-plan-n (length (or (p :plan) []))) (set urgent true))
            (def perm (p :pending-permission))
            (def perm-id (if (dictionary? perm) (string (perm :req-id)) ""))
            (when (not= perm-id last-perm) (set last-perm perm-id) (set urgent true))
            (unless (blank? (p :activity)) (busy! t (string name " (ACP): " (p :activity))))
            (unless (empty? (or (p :text-delta) "")) (media/feed-chunk! parser (p :text-delta)))
            (def finished (or (truthy? (p :turn-done)) (not (p :running))))
            (when (or urgent finished (and dirty (>= (- (now) (t :last-tel)) 0.18)))
              (telemetry! t (acp-tel name (sess :sid) p cfg
                                     @{:model (cur :model) :current-mode (cur :mode)
                                       :pending-permission (if (and (not finished) (dictionary? perm)) perm false)
                                       :activity (or (p :activity) "") :tool-count (cur :tools)
                                       :subagents (p :subagents) :usage (p :usage) :done finished})))
            (when finished
              (set done true)
              (def td (p :turn-done))
              (unless (p :running)
                (set code (or (p :exit-code) 0))
                (forget-acp! st key))
              (when (and (dictionary? td) (td :is-error)) (set code 1))
              # An agent that died mid-turn: its exit status and the last it wrote on stderr.
              (when (and (not (p :running)) (not= code 0))
                (set failure (if (and (dictionary? td) (not (blank? (td :stop-reason))))
                               (string "agent " (td :stop-reason))
                               (string "agent exited (" (or (p :exit-code) code) ")"))))))))
      (media/feed-chunk! parser "" true)
      (closing! t parser stopped code failure))))

# --- the command line -----------------------------------------------------------------------

(defn- m-flag [flag model]
  (if (empty? model) "" (string " " flag " " (prov/quote-arg model))))

(defn- with-t [tail] (if (prov/win?) tail (string shell-prefix tail)))

(defn- att-flags [atts flag &opt images-only]
  (string/join (map |(string " " flag " " (prov/quote-arg ($ :rel-path)))
                    (if images-only (filter |($ :is-image) atts) atts))))

(defn base-command
  "[command stream] of a base other than claude and pi."
  [base chosen cfg resume-id continue]
  (def model (cfg :model-arg))
  (def effort (cfg :effort))
  (def mode (cfg :mode))
  (def atts (cfg :atts))
  (def q prov/quote-arg)
  (case base
    "codex" [(string (cond continue "codex exec resume --last --skip-git-repo-check --json"
                           (not (empty? resume-id)) (string "codex exec resume " (q resume-id) " --skip-git-repo-check --json")
                           "codex exec --skip-git-repo-check --json")
                     (m-flag "-m" model)
                     (if (empty? effort) "" (string " -c " (q (string "model_reasoning_effort=\"" effort "\""))))
                     (if (empty? mode) "" (string " --sandbox " (q mode)))
                     (att-flags atts "--image" true) " -")
             :codex-json]
    "gemini" [(let [head (string "gemini --output-format stream-json" (m-flag "--model" model)
                                 (if (empty? mode) "" (string " --approval-mode=" (q mode)))
                                 (cond continue " --resume latest"
                                       (not (empty? resume-id)) (string " --resume " (q resume-id)) ""))]
                (if (prov/win?) (string head " -p " (q "")) (with-t (string head " -p \"$(cat \"$tmpf\")\""))))
              :gemini-json]
    "opencode" [(with-t (string "opencode run --format json"
                                (cond continue " --continue"
                                      (not (empty? resume-id)) (string " --session " (q resume-id)) "")
                                (m-flag "-m" model)
                                (if (empty? effort) "" (string " --variant " (q effort)))
                                (if (empty? mode) "" (string " --agent " (q mode)))
                                (att-flags atts "--file")
                                (if (prov/win?) "" " \"$(cat \"$tmpf\")\"")))
                :opencode-json]
    "aider" [(with-t (string "aider --yes-always --no-pretty" (m-flag "--model" model)
                             (if (= mode "plan") " --architect" "") (att-flags atts "--read")
                             (if (prov/win?) "" " --message-file \"$tmpf\"")))
             :raw]
    "ollama" [(string "ollama run " (q (cond (not (empty? model)) model
                                             (not (blank? (os/getenv "OLLAMA_MODEL"))) (os/getenv "OLLAMA_MODEL")
                                             "qwen2.5-coder")))
              :raw]
    "llm" [(string "llm" (m-flag "-m" model) (if continue " -c" "") (att-flags atts "-a")) :raw]
    [chosen :raw]))

(defn- env-prefix [cfg resume-id]
  (if (prov/win?)
    ""
    (string "MOX_AGENT_MODEL=" (prov/quote-arg (cfg :model-arg)) " "
            "MOX_AGENT_EFFORT=" (prov/quote-arg (cfg :effort)) " "
            "MOX_AGENT_MODE=" (prov/quote-arg (cfg :mode)) " "
            "MOX_AGENT_SESSION=" (prov/quote-arg resume-id) " "
            "MOX_AGENT_ATTACHMENTS=" (prov/quote-arg (string/join (map |($ :rel-path) (cfg :atts)) ",")) " ")))

(defn custom-command
  "[command stream stdin] of a custom command form."
  [spec cfg history prompt resume-id with-env]
  (def s (spec :text))
  (def [skip stream] (cond (spec :custom-sj) [12 :claude-json] (spec :custom-pj) [8 :pi-json]
                           (spec :custom-cmd) [4 :raw] [0 :raw]))
  (def cmd (string/trim (string/slice s skip)))
  (def json-form (or (spec :custom-sj) (spec :custom-pj)))
  [(string (if with-env (env-prefix cfg resume-id) "") cmd) stream
   (if (and json-form (not (empty? resume-id))) prompt (history-stdin history prompt))])

(defn- encode-prompt [base text atts cwd]
  (if (= base "pi")
    (att/build-pi-rpc-line text atts cwd)
    (mox/json-encode text :claude-user)))

(defn- warm-command [base cfg resume-id continue]
  (def model (cfg :model-arg))
  (def effort (cfg :effort))
  (def mode (cfg :mode))
  (def q prov/quote-arg)
  (if (= base "pi")
    (let [m (cond (and (not (empty? model)) (not (empty? effort))) (string model ":" effort)
                  (not (empty? model)) model
                  (not (empty? effort)) (string "default:" effort)
                  "")]
      (string "pi --mode rpc" (if (empty? m) "" (string " --model " (q m)))
              (cond continue " -c" (not (empty? resume-id)) (string " --session " (q resume-id)) "")))
    (string "claude -p --verbose --input-format stream-json --output-format stream-json --include-partial-messages"
            (if (empty? mode) " --permission-prompts none" (string " --permission-mode " (q mode)))
            (if (empty? model) "" (string " --model " (q model)))
            (if (empty? effort) "" (string " --effort " (q effort)))
            (cond continue " --continue"
                  (not (empty? resume-id)) (string " --resume " (q resume-id) (if (cfg :fork) " --fork-session" ""))
                  ""))))

(defn- spawn-warm! [st key base cwd cfg history prompt resume-id]
  (def continue (cfg :continue-latest))
  (def sig (string/join [base cwd (cfg :model-arg) (cfg :effort) (cfg :mode)] "|"))
  (def w (get-in st [:warm key]))
  (var job nil)
  (when w
    (if (and (= (w :sig) sig) (not (cfg :fork)) (not continue) (not= (cfg :res-mode) "new")
             (or (= (cfg :res-mode) "auto") (= (w :sid) resume-id)))
      (let [ok1 (if (and (= base "pi") (cfg :compact))
                  (let [r (protect (mox/proc-write (w :job-id) "{\"type\":\"compact\"}\n"))] (and (r 0) (r 1)))
                  true)
            line (encode-prompt base (att/format-prompt-with-attachments prompt (cfg :atts)) (cfg :atts) cwd)
            ok2 (and ok1 (let [r (protect (mox/proc-write (w :job-id) line))] (and (r 0) (r 1))))]
        (if ok2 (set job w) (put (st :warm) key nil)))
      (forget-warm! st key)))
  (or job
      (let [cmd (warm-command base cfg resume-id continue)
            r (mox/proc-spawn cmd :cwd cwd :keep-stdin true :stream (if (= base "pi") :pi-json :claude-json))
            entry @{:job-id (r :job-id) :os-pid (r :os-pid) :sig sig :sid resume-id}]
        (put (st :warm) key entry)
        (when (and (= base "pi") (cfg :compact)) (protect (mox/proc-write (r :job-id) "{\"type\":\"compact\"}\n")))
        (def resume (or continue (not (empty? resume-id))))
        (def text (full-prompt history (att/format-prompt-with-attachments prompt (cfg :atts)) resume))
        (protect (mox/proc-write (r :job-id) (encode-prompt base text (cfg :atts) cwd)))
        entry)))

(defn- spawn-cli! [st key spec chosen base cwd cfg history prompt resume-id]
  (unless (or (= base "claude") (= base "pi")) (forget-warm! st key))
  (def custom (or (spec :custom-cmd) (spec :custom-sj) (spec :custom-pj) (spec :raw-custom)))
  (cond
    custom
    (let [[cmd stream stdin] (custom-command spec cfg history
                                             (att/format-prompt-with-attachments prompt (cfg :atts)) resume-id true)]
      [(mox/proc-spawn cmd :cwd cwd :stdin stdin :stream stream) stream false])

    (or (= base "claude") (= base "pi"))
    [(spawn-warm! st key base cwd cfg history prompt resume-id) (if (= base "pi") :pi-json :claude-json) true]

    (let [continue (and (find |(= $ base) ["codex" "opencode" "gemini" "llm"]) (cfg :continue-latest))
          rid (if (find |(= $ base) ["codex" "opencode" "gemini" "llm"]) resume-id "")
          [cmd stream] (base-command base chosen cfg rid continue)
          resume (truthy? (or continue (not (empty? rid))))
          stdin (full-prompt history (att/format-prompt-with-attachments prompt (cfg :atts)) resume)]
      [(mox/proc-spawn cmd :cwd cwd :stdin stdin :stream stream) stream false])))

(defn- cli-turn [st key t spec chosen base cwd cfg history prompt resume-id parser]
  (def tags @[])
  (unless (empty? (cfg :model-arg)) (array/push tags (string "model=" (cfg :model-arg))))
  (unless (empty? (cfg :effort)) (array/push tags (string "effort=" (cfg :effort))))
  (unless (empty? (cfg :mode)) (array/push tags (string "mode=" (cfg :mode))))
  (when (cfg :fork) (array/push tags "fork"))
  (unless (empty? (cfg :atts)) (array/push tags (string "files=" (length (cfg :atts)))))
  (out! t (if (empty? tags) (string "\n[" base "]:\n") (string "\n[" base " · " (string/join tags " · ") "]:\n")))
  (busy! t (string base ": thinking..."))
  (def sp (protect (spawn-cli! st key spec chosen base cwd cfg history prompt resume-id)))
  (if (not (sp 0))
    (do (media/feed-chunk! parser (string "[agent:" base " error]: " (sp 1) "\n") true)
        (closing! t parser false 1))
    (let [[job stream warm] (sp 1)
          job-id (job :job-id)]
      (var done false)
      (var stopped false)
      (var code 0)
      (var failure nil)
      (var cur @{:sid "" :model nil :tools 0})
      (while (not done)
        (if (> (drain-mailbox st key nil false) 0)
          (do
            (protect (mox/proc-stop job-id))
            (when warm (put (st :warm) key nil))
            (set stopped true)
            (set done true))
          (let [r (protect (mox/proc-poll job-id 30))
                p (if (and (r 0) (dictionary? (r 1))) (r 1) @{:running false})]
            (var dirty false)
            (def sid (p :session-id))
            (when (and (not (blank? sid)) (not= sid (cur :sid)))
              (put cur :sid sid)
              (put (st :sessions) key @{:base base :id sid})
              (when-let [w (and warm (get-in st [:warm key]))] (put w :sid sid))
              (set dirty true))
            (when (and (p :model) (not= (p :model) (cur :model))) (put cur :model (p :model)) (set dirty true))
            (when (and (p :tool-count) (not= (p :tool-count) (cur :tools))) (put cur :tools (p :tool-count)) (set dirty true))
            (when (not (empty? (or (p :subagents) []))) (set dirty true))
            (when (dictionary? (p :usage)) (set dirty true))
            (unless (blank? (p :activity)) (busy! t (string base ": " (p :activity))))
            (def delta (if (= stream :raw) (p :raw-delta) (p :text-delta)))
            (unless (empty? (or delta "")) (media/feed-chunk! parser delta))
            (def finished (or (and warm (truthy? (p :turn-done))) (not (p :running))))
            (when (and dirty (or finished (>= (- (now) (t :last-tel)) 0.22)))
              (telemetry! t @{:transport "cli" :session-id (cur :sid) :model (cur :model) :label (cfg :label)
                              :activity (or (p :activity) "") :tool-count (cur :tools) :subagents (p :subagents)
                              :usage (p :usage) :done finished}))
            (when finished
              (set done true)
              (unless (p :running)
                (set code (or (p :exit-code) 0))
                (when warm (put (st :warm) key nil)))
              (when (and (dictionary? (p :turn-done)) ((p :turn-done) :is-error))
                (set code (or ((p :turn-done) :exit-code) 1)))
              (when (and (not (p :running)) (not= code 0) (parser :emitted-any))
                (set failure (string "exit " code)))))))
      (media/feed-chunk! parser "" true)
      (closing! t parser stopped code failure))))

# --- the entry points -----------------------------------------------------------------------

(defn- cfg-of [c spec]
  (defn txt [k] (trimmed (get c k)))
  (def res-mode (if (empty? (txt :resume-mode)) "auto" (txt :resume-mode)))
  @{:atts (if (indexed? (c :attachments)) (c :attachments) @[])
    :model-arg (if (empty? (txt :model)) (spec :tag-model) (txt :model))
    :effort (txt :effort) :mode (txt :mode) :auto-approve (truthy? (c :auto-approve))
    :res-mode res-mode :continue-latest (= res-mode "continue") :fork (truthy? (c :fork))
    :compact (truthy? (c :compact)) :label (string (or (c :prompt-preview) ""))
    :session-id (txt :session-id)})

(defn- chosen-provider [arg c]
  (def a (trimmed arg))
  (def cp (trimmed (get c :provider)))
  (def wanted (if (and (not (empty? cp)) (not= cp "auto")
                       (or (empty? a) (= a "auto") (= a "default") (string/has-prefix? "acp:" cp)))
                cp a))
  (if (or (empty? wanted) (= wanted "auto"))
    (or (first (prov/discover-agents)) "none")
    wanted))

(defn run-turn
  [st pid title provider cwd anchor history prompt clear-busy config-json]
  (ensure-tables! st)
  (def clear-busy (not= (string clear-busy) "0"))
  (def pid (or (scan-number (string (or pid ""))) 0))
  (def title (trimmed title))
  (when (or (> pid 0) (not (empty? title)))
    (def c (if (blank? config-json)
             @{}
             (let [r (protect (mox/json-decode config-json))] (if (and (r 0) (dictionary? (r 1))) (r 1) @{}))))
    (def chosen (chosen-provider provider c))
    (def t (make-turn pid title chosen clear-busy))
    (def key (media/canonical-panel-key title pid))
    (def cwd (if (blank? cwd) "." (trimmed cwd)))
    (def result
      (protect
        (do
          (drain-mailbox st key nil true)
          (def spec (parse-chosen-spec chosen))
          (def cfg (cfg-of c spec))
          (when (or (blank? history) (= (cfg :res-mode) "new")) (reset-key! st key))
          (if (= chosen "none")
            (out! t (string "\n[agent:none error]:\n" no-agent-text
                            "\nSet a default or custom agent in `+Settings`, or edit tag to `+Agent:acp:<command>` or `+Agent:cmd:<command>`.\n\n>>> "))
            (let [base (spec :base-name)
                  remembered (get-in st [:sessions key])
                  resume-id (cond (find |(= $ (cfg :res-mode)) ["new" "continue"]) ""
                                  (not (empty? (cfg :session-id))) (cfg :session-id)
                                  (and remembered (= (remembered :base) base)) (remembered :id)
                                  "")
                  parser (media/make-stream-parser (fn [&opt stale] (target-id t stale)) cwd (media/host-prefix-of (t :eff-title))
                                                   @[(or (scan-number (string (or anchor ""))) 1000)])
                  custom-cli (or (spec :custom-cmd) (spec :custom-sj) (spec :custom-pj) (spec :raw-custom))
                  [acp-cmd strict] (if custom-cli [nil false] (prov/resolve-acp-cmd st chosen base (cfg :model-arg)))
                  [sess err] (if acp-cmd (ensure-acp! st key acp-cmd strict base cwd resume-id cfg) [nil nil])]
              (cond
                sess (acp-turn st key t sess cfg base history prompt resume-id parser)
                (and acp-cmd strict)
                (out! t (string "\n[acp:" base " error]:\n" (or err "ACP server failed to initialize") "\n\n>>> "))
                (cli-turn st key t spec chosen base cwd cfg history prompt resume-id parser)))))))
    (telemetry! t @{:done true})
    (when clear-busy
      (on-target! t (fn [id] (mox/ipc-set-busy (mox/conn) id false) (mox/ipc-set-busy-note (mox/conn) id ""))))
    (unless (result 0) (error (result 1)))
    (when (t :failure) (print "turn failed: " (t :failure)))
    true))

(defn- eprint-line [s] (eprin s) (eprin "\n"))

(defn run-oneshot [provider cwd prompt]
  (def cwd (if (blank? cwd) "." (trimmed cwd)))
  (var p (trimmed provider))
  (when (or (empty? p) (= p "auto")) (set p (or (first (prov/discover-agents)) "")))
  (if (empty? p)
    (do (eprint-line no-agent-text) 127)
    (let [spec (parse-chosen-spec p)
          base (spec :base-name)
          model (spec :tag-model)
          q prov/quote-arg]
      (if (or (spec :custom-acp) (= base "agy") (= base "mox-local"))
        (let [cmd (cond (spec :custom-acp) (string/trim (string/slice p 4))
                        (= base "agy") "agy acp"
                        (string (q (prov/mox-cli-exe)) " local-acp"
                                (if (empty? model) "" (string " --model " (q model)))))
              r (protect (mox/acp-start cmd :cwd cwd :auto-approve true :timeout-ms 12000))]
          (if (not (and (r 0) (dictionary? (r 1)) ((r 1) :ready)))
            (do (eprint-line (if (r 0) "ACP server failed to initialize" (string (r 1)))) 1)
            (let [id ((r 1) :acp-id)
                  sess @{:acp-id id :queue @[(r 1)]}]
              (var code 0)
              (def pr (acp-call! sess mox/acp-prompt prompt))
              (if (not (pr 0))
                (do (prin (take-queued-text sess)) (flush) (eprint-line (string (pr 1))) (set code 1))
                (do
                  (var done false)
                  (def next-poll (acp-reader sess 40))
                  (while (not done)
                    (def x (next-poll))
                    (def s (if (and (x 0) (dictionary? (x 1))) (x 1) @{:running false}))
                    (unless (empty? (or (s :text-delta) "")) (prin (s :text-delta)) (flush))
                    (when (or (s :turn-done) (not (s :running)))
                      (set done true)
                      (set code (cond (and (dictionary? (s :turn-done)) ((s :turn-done) :is-error)) 1
                                      (and (not (s :running)) (not= 0 (or (s :exit-code) 0))) (s :exit-code)
                                      0))))))
              (protect (mox/acp-stop id))
              code)))
        (let [[cmd stream]
              (cond
                (or (spec :custom-cmd) (spec :custom-sj) (spec :custom-pj) (spec :raw-custom))
                (let [[c s] (custom-command spec @{} "" prompt "" false)] [c s])
                (= base "claude") [(string "claude -p --output-format text" (m-flag "--model" model)) :raw]
                (= base "pi") [(string "pi -p" (m-flag "--model" model)) :raw]
                (= base "codex") [(string "codex exec --skip-git-repo-check" (m-flag "-m" model) " -") :raw]
                (= base "gemini") [(if (prov/win?) (string "gemini -p " (q "")) (with-t "gemini -p \"$(cat \"$tmpf\")\"")) :raw]
                (= base "opencode") [(if (prov/win?) (string "opencode run" (m-flag "-m" model))
                                       (with-t (string "opencode run" (m-flag "-m" model) " \"$(cat \"$tmpf\")\""))) :raw]
                (= base "aider") [(if (prov/win?) "aider --yes-always --no-pretty"
                                    (with-t "aider --yes-always --no-pretty --message-file \"$tmpf\"")) :raw]
                (= base "ollama") [(first (base-command "ollama" p @{:model-arg model :atts []} "" false)) :raw]
                (= base "llm") [(string "llm" (m-flag "-m" model)) :raw]
                [p :raw])
              job (mox/proc-spawn cmd :cwd cwd :stdin prompt :stream stream)]
          (var code nil)
          (while (nil? code)
            (def x (protect (mox/proc-poll (job :job-id) 40)))
            (def s (if (and (x 0) (dictionary? (x 1))) (x 1) @{:running false}))
            (def d (if (= stream :raw) (s :raw-delta) (s :text-delta)))
            (unless (empty? (or d "")) (prin d) (flush))
            (unless (s :running) (set code (or (s :exit-code) 0))))
          code)))))
