# +Settings: the workspace's control panel, a stateless system actor in the VM __settings.
# Every action is an @action token of the body; a right-click plumbs it and the
# "sys-settings-actions" rule brings it back here, to `on-plumb`, which hands it to the
# daemon as a workspace action. Open this source with the tag word SettingsSource.

(def- title "+Settings")
(def- badge "SETTINGS")
(def- tag "+Settings  Refresh  Dump  Load  Del | ")
(def- host-prompt ">>> ")
(def- agent-marker "agent>>>")
(def- host-placeholder "ssh://user@host/project")
(def- agent-presets ["auto" "pi" "claude" "agy" "gemini" "codex" "opencode" "aider" "ollama" "llm" "mox-local"])
(def- size-presets [14 15 16 17 18 20 22])

(def- action-pattern
  (string "^@(dir|home|tmp|apps|catalog|settings|errors|keys|help|learn|course|lesson|run|play|code|open|"
          "tracker|git|keyring|inspect|transfer|tutorial|wrap|chord-hud|new|agent|mux|atop|upgrade|"
          "disconnect|connect|forget|theme|size|fontsize|mono|prose|sans|rescan-fonts|reset-fonts|dump|"
          "load|del-profile|default-agent|set-agent|del-pref)(:.*)?$"))

(defn- pad [n] (string/repeat " " (max 2 n)))
(defn- mark [on] (if on "x" " "))
(defn- text [x] (if (nil? x) "" (string x)))
(defn- lower [x] (string/ascii-lower (text x)))
(defn- num [x] (or (and (number? x) x) (scan-number (text x)) 0))

# Answers of the daemon that cannot be had (an older daemon, a host operation this build
# lacks) render as empty data instead of leaving the panel unwritten.
(defn- ask [f dflt]
  (def r (protect (f)))
  (if (and (r 0) (not (nil? (r 1)))) (r 1) dflt))

(defn- setting [key dflt] (ask |(mox/setting key dflt) dflt))

# A quic:// or tcp:// endpoint carries the node's bearer token as its user part; it is cut
# out with its "@". The user of an ssh:// endpoint is no secret and stays.
(defn- shown-endpoint [ep]
  (def s (text ep))
  (def l (lower s))
  (def scheme (cond (string/has-prefix? "quic://" l) 7 (string/has-prefix? "tcp://" l) 6))
  (if-not scheme
    s
    (let [hostpart-end (or (string/find "/" s scheme) (length s))
          at (last (string/find-all "@" (string/slice s scheme hostpart-end)))]
      (if at (string (string/slice s 0 scheme) (string/slice s (+ scheme at 1))) s))))

# --- drafts -------------------------------------------------------------------------------

(defn- lines-with-starts [body]
  (def out @[])
  (var start 0)
  (each line (string/split "\n" body)
    (array/push out [start line])
    (+= start (+ 1 (length line))))
  out)

(defn- host-draft
  "The text after the prompt on the last line that starts with it, trimmed."
  [body]
  (var found "")
  (each [_ line] (lines-with-starts (text body))
    (when (string/has-prefix? host-prompt line)
      (set found (string/trim (string/slice line (length host-prompt))))))
  found)

(defn- agent-prompt
  "[line start, end of the value, value] of the first agent prompt, or nil."
  [body]
  (def b (text body))
  (when-let [at (string/find agent-marker b)]
    (def from (+ at (length agent-marker)))
    (def eol (or (string/find "\n" b from) (length b)))
    (def raw (string/slice b from eol))
    (def value (string/trim raw))
    (def lead (- (length raw) (length (string/triml raw))))
    (def value-end (if (empty? value) from (+ from lead (length value))))
    (def line-start (let [nl (last (string/find-all "\n" (string/slice b 0 at)))] (if nl (+ nl 1) 0)))
    [line-start value-end value]))

(defn- agent-draft [body] (if-let [p (agent-prompt body)] (p 2) ""))

(defn- kept-host-draft [body]
  (def d (host-draft body))
  (if (= d host-placeholder) "" d))

# --- the body -----------------------------------------------------------------------------

(defn- jobs-text [n]
  (string/format " · %d running job%s" n (if (= n 1) "" "s")))

(defn- hosts-block [hosts draft]
  (def b @"[Hosts & Multihost Workspace]\nRight-click (B3) any @action token below. Panels inherit the focused panel's host;\nedit any tag to @host:path (or @local:path) and click Put to transfer files across hosts.\n\n")
  (each h (or (get hosts :connected) [])
    (def alias (text (h :alias)))
    (def primary (if (h :is-primary) " · primary" ""))
    (def jobs (jobs-text (math/floor (num (h :running-jobs)))))
    (def ep (shown-endpoint (h :endpoint)))
    (if (h :is-local)
      (do
        (buffer/push b (string/format "  * local · ACTIVE%s · %s%s\n" primary ep jobs))
        (buffer/push b "    actions:  @dir:local   @home:local   @tmp:local   @new:local   @agent:local   @mux:local   @atop:local\n"))
      (let [tr (text (h :transport))
            build (text (h :build-id))]
        (buffer/push b (string/format "  * @%s · CONNECTED%s%s · %s%s%s\n" alias primary
                                      (if (empty? tr) "" (string " · " (string/ascii-upper tr)))
                                      ep (if (empty? build) "" (string " · build " build)) jobs))
        (buffer/push b (string/format "    actions:  @dir:%s   @home:%s   @tmp:%s   @new:%s   @agent:%s   @mux:%s   @atop:%s   @upgrade:%s   @disconnect:%s\n"
                                      alias alias alias alias alias alias alias alias alias)))))
  (each h (or (get hosts :connecting) [])
    (buffer/push b (string/format "  ~ @%s · CONNECTING... · %s\n" (text (h :alias)) (shown-endpoint (h :endpoint)))))
  (each h (or (get hosts :saved-offline) [])
    (def alias (text (h :alias)))
    (buffer/push b (string/format "  o @%s · SAVED (offline) · %s\n" alias (shown-endpoint (h :endpoint))))
    (buffer/push b (string/format "    actions:  @connect:%s   @forget:%s\n" alias alias)))
  (def hint (text (get hosts :dot-remote-hint)))
  (buffer/push b "\n  Add host (`[alias=]ssh://user@host/path`, `quic://[token@]host:port`, or `tcp://host:port`, then B2 `Connect` or Ctrl+Enter):\n>>> ")
  (buffer/push b (cond (not (empty? draft)) draft (not (empty? hint)) hint host-placeholder))
  (buffer/push b "\n\n")
  b)

(defn- agent-block [hosts draft]
  (def local-agents (map text (or (get hosts :local-agents) [])))
  (def note (if (empty? local-agents)
              "none detected on local PATH"
              (string "detected on local: " (string/join local-agents ", "))))
  (def saved (text (setting :default-agent "auto")))
  (def low (lower saved))
  (def active
    (cond
      (= low "auto") (if (empty? local-agents)
                       (string "auto (" note ")")
                       (string "auto (→ " (first local-agents) " · " note ")"))
      (find |(= $ low) agent-presets) (string saved " (" note ")")
      (string saved " (custom · " note ")")))
  (def b @"[Default AI Agent (`+Agent`)]\n  Active default:  ")
  (buffer/push b active "\n  Presets:")
  (eachp [i p] agent-presets
    (when (= i 5) (buffer/push b "\n          "))
    (buffer/push b "  [" (mark (= p low)) "] @default-agent:" p))
  (buffer/push b "\n  Custom agent / model (`acp:agy acp`, `pi:sonnet:high`, `my-agent --flag`, `cmd:...` — B2 `SetAgent`, B3 @set-agent, or Ctrl+Enter):\n  agent>>> ")
  (buffer/push b (if (empty? draft) saved draft) "\n\n")
  b)

(defn- json-text [v]
  (ask |(mox/json-encode v) (string/format "%j" v)))

(defn- prefs-block []
  # Only the user's own settings: the core ones have their own blocks below.
  (def prefs (ask |(mox/ctl-settings (mox/ctl) 3 "" nil true) @{}))
  (def b @"[Panel & User Settings (`mox/setting` / `mox/defprefs`)]\n")
  (if (empty? prefs)
    (buffer/push b "  (none stored yet — call `(mox/setting-set :app/key val)` or `(mox/defprefs st \"app\" @{...})` in Janet,\n   or run `SetPref <key> <json-or-text>` in any tag bar)\n\n")
    (do
      (each k (sort (map text (keys prefs)))
        (def full (json-text (get prefs k)))
        (def v (if (> (length full) 44) (string (string/slice full 0 41) "...") full))
        (buffer/push b "  " k (pad (- 26 (length k))) "= " v (pad (- 46 (length v))) "@del-pref:" k "\n"))
      (buffer/push b "\n")))
  b)

(defn- profiles-block []
  (def p (ask |(mox/profiles) @{}))
  (def active (let [a (text (get p :active))] (if (empty? a) "default" a)))
  (def saved (map text (or (get p :saved) [])))
  (def b @"[Desktop Profiles & Layout Dump (`mox desktop -l <profile|file.dump>`)]\n")
  # The default profile's own dump token is already the first one when it is the active profile.
  (buffer/push b (string/format "  Active profile:  %s    actions:  @dump:%s   @load:%s%s\n" active active active
                                (if (= active "default") "" "   @dump:default")))
  (if (empty? saved)
    (buffer/push b "  Saved profiles:  (none yet — right-click @dump:default or run `Dump <name>` / `Dump kesti.dump`)\n\n")
    (do
      (buffer/push b (string/format "  Saved profiles (%s):\n" (text (get p :dir))))
      (each n saved
        (buffer/push b "    [" (mark (= (lower n) (lower active))) "] " n (pad (- 24 (length n)))
                     "@load:" n "   @dump:" n "   @del-profile:" n "\n"))
      (buffer/push b "  Tip: Run `Dump <name>` or `Dump kesti.dump` in any tag bar to save a profile or file;\n       run `Load <name>` / `Load kesti.dump` to restore live, or launch `mox desktop -l <name>`.\n\n")))
  b)

(defn- appearance-block [hosts]
  (def theme-text (let [t (text (get hosts :active-theme))]
                    (if (empty? t) (text (setting :theme "dark")) t)))
  (def light (= (lower theme-text) "light"))
  (def delta (num (setting :font-delta 0)))
  (def prose (max 11 (+ 17 delta)))
  # The sizes the desktop draws with: mono grows by four fifths of the delta.
  (def mono (max 10 (+ 14 (math/trunc (/ (* 4 delta) 5)))))
  (def wrap (not= (text (setting "ui/wrap-lines" true)) "false"))
  (def chord (= (text (setting "ui/show-chord-hud" false)) "true"))
  (def sizes (string/join (map |(string " [" (mark (= $ prose)) "] @size:" $ " ") size-presets)))
  (string
    (string/join
      ["[Appearance, Line Wrap, Introspection, Keybindings & Font Scale]"
       (string/format "  Theme:       [%s] @theme:dark  (Hollin g100)     [%s] @theme:light  (Hollin g10)" (mark (not light)) (mark light))
       (string/format "  Line Wrap:   [%s] @wrap:on     (wrap long lines)     [%s] @wrap:off     (horizontal scroll · Alt+Z per panel)" (mark wrap) (mark (not wrap)))
       (string/format "  Chord HUD:   [%s] @chord-hud:on (status bar hints)   [%s] @chord-hud:off (clean status bar · default)" (mark chord) (mark (not chord)))
       "  Introspect:  @inspect            (Live Janet VMs, Per-Panel Memory & Connected Host Latency)"
       "  Keybindings: @keys               (All Keyboard Shortcuts & Tesk 9 Kesti Mouse Chords · F1 / Alt+?)"
       "  App Catalog: @apps               (All Shipped Games, Monitors, Tools & Workspace Programs · Alt+A)"
       "  Course Hub:  @learn              (Zero-to-3D Programming Course: Foundations -> Quenty -> 3D Portal -> Tracker)"
       "  Projects:    @play:platformer  (@code:platformer)   @play:portal  (@code:portal)   @tracker  (@code:tracker)   @tutorial:janet-js"
       (string/format "  Font Scale:  prose %dpx · mono %dpx    step:  @size:-   @size:+   @size:reset" prose mono)
       (string "  Presets:    " sizes)
       "  Catalog:     @rescan-fonts   @reset-fonts"
       ""]
      "\n")))

(def- font-blocks
  [["Monospace / Code Typefaces" "mono" :mono-family "IBM_Plex_Mono"]
   ["Prose / Notebook Typefaces" "prose" :prose-family "IBM_Plex_Serif"]
   ["UI / Sans Typefaces" "sans" :sans-family "IBM_Plex_Sans"]])

(defn- fonts-block [hosts]
  (def fonts (or (get hosts :fonts) []))
  (def b @"")
  (each [heading role key dflt] font-blocks
    (def mine (filter |(= (lower ($ :role)) role) fonts))
    (def active (lower (setting key dflt)))
    (buffer/push b (string/format "[%s (%d available — right-click @%s:<name> to apply)]\n" heading (length mine) role))
    (each f mine
      (def name (text (f :name)))
      (buffer/push b "  [" (mark (= (lower (f :id)) active)) "] " name (pad (- 34 (length name))) "@" role ":" (text (f :id)) "\n"))
    (buffer/push b "\n"))
  b)

(defn- hosts-data []
  # The raw answer: the endpoints are cut here, keeping an ssh:// user.
  (ask |(mox/ctl-host-op (mox/ctl) 1 nil nil nil) @{}))

(defn- render-body
  "The body, with the host and agent drafts that (drafts) gives once the daemon has been asked all
  else: a host typed while those answers come is in the body written, not lost to it."
  [drafts]
  (def hosts (hosts-data))
  (def others (string (prefs-block) (profiles-block) (appearance-block hosts) (fonts-block hosts)))
  (def [draft agent] (drafts))
  (string (hosts-block hosts draft) (agent-block hosts agent) others))

# --- the panel ----------------------------------------------------------------------------

(defn- panels [] (ask |(mox/ipc-panels (mox/conn)) @[]))

(defn- settings-panel [&opt pid]
  (def ps (panels))
  (or (and pid (> pid 0) (find |(= ($ :id) pid) ps))
      (find |(= ($ :badge) badge) ps)))

(defn- panel-by-id [pid]
  (when (and pid (> pid 0)) (ask |(mox/ipc-panel-get (mox/conn) pid) nil)))

(defn- rewrite [p body]
  (unless (= (text (p :body)) body)
    (mox/ipc-set-body (mox/conn) (p :id) body false (min (num (p :caret)) (length body)))))

(defn- rerender
  "Writes p's body anew from the drafts it holds just before the write."
  [p reset-agent]
  (var now p)
  (def body (render-body (fn []
                           (def snap (panel-by-id (p :id)))
                           (when snap (set now (merge p snap {:id (p :id)})))
                           (def old (text (now :body)))
                           [(kept-host-draft old) (if reset-agent "" (agent-draft old))])))
  (rewrite now body))

(defn refresh-panel
  "Re-render the settings panel when one is open; with reset \"1\" its agent prompt starts empty."
  [&opt reset]
  (when-let [p (settings-panel)]
    (rerender p (= (text reset) "1")))
  true)

(defn open-panel
  "Show the settings panel (the one of pid, else the first), focusing it unless focus is \"0\"; its id."
  [&opt focus pid]
  (if-let [p (settings-panel (num pid))]
    (do
      (rerender p false)
      (unless (= (text focus) "0") (mox/ipc-focus (mox/conn) (p :id)))
      (p :id))
    (let [id (mox/panel-open :title title :badge badge :accent :cyan :mode :mono :place :right :width :half
                             :tag tag :body (render-body (fn [] ["" ""])) :track false)]
      (protect (mox/workspace-action "mark-host" (string id "\tlocal") id))
      id)))

(defn- act [action arg origin]
  (mox/workspace-action action arg origin)
  true)

(defn on-panel-exec
  "The tag words of the settings panel."
  [pid word &opt arg sel body caret]
  (def id (num pid))
  (def given (text body))
  (def snap (when (empty? given) (panel-by-id id)))
  (def b (if (empty? given) (text (and snap (snap :body))) given))
  (def at (if (empty? given) (num (and snap (snap :caret))) (num caret)))
  (def a (string/trim (text arg)))
  (def s (string/trim (text sel)))
  (cond
    (= word "SetAgent") (act "default-agent" (if (empty? a) (agent-draft b) a) id)
    (= word "Connect") (act "connect" (cond (not (empty? a)) a (not (empty? s)) s (host-draft b)) id)
    (or (= word "Send") (= word "Run"))
    (let [p (agent-prompt b)]
      # The caret just past the agent's name still means the agent line.
      (if (and p (>= at (p 0)) (<= at (p 1)))
        (act "default-agent" (p 2) id)
        (act "connect" (host-draft b) id)))
    (= word "Refresh") (do (protect (act "refresh-hosts" "" id)) (refresh-panel "0"))
    true))

(defn- draft-of [origin pick]
  (def p (or (panel-by-id origin) (settings-panel)))
  (pick (text (and p (p :body)))))

(def- open-kinds {"dir" true "home" true "tmp" true "new" true "agent" true "mux" true "atop" true})

(defn on-plumb
  "An @action token: the workspace action it names, with the panel it was plumbed in as origin."
  [token &opt source]
  (def origin (num (get (mox/plumb-context) :origin-id 0)))
  (def t (string/trim (text token)))
  (def body (if (string/has-prefix? "@" t) (string/slice t 1) t))
  (def colon (string/find ":" body))
  (def action (lower (if colon (string/slice body 0 colon) body)))
  (def arg (if colon (string/trim (string/slice body (+ colon 1))) ""))
  (def with-at |(if (empty? arg) $ (string $ "@" arg)))
  (cond
    (open-kinds action) (act "open-host-panel" (string action "\t" arg) origin)
    (or (= action "keys") (= action "help")) (act "keys" "" origin)
    (or (= action "apps") (= action "catalog")) (act "apps" "" origin)
    (= action "settings") (act "settings" "" origin)
    (= action "errors") (act "errors" arg origin)
    (or (= action "learn") (= action "course")) (act "learn" "" origin)
    (= action "lesson") (act "lesson" arg origin)
    (= action "run") (act "run-prog" arg origin)
    (= action "play") (act "play-game" arg origin)
    (= action "code") (act "code-game" arg origin)
    (= action "open") (act "open-spec" arg origin)
    (= action "tracker") (act "play-game" "tracker" origin)
    (= action "git") (act "run-prog" (with-at "git") origin)
    (= action "keyring") (act "run-prog" (with-at "keyring") origin)
    (= action "inspect") (act "run-prog" "inspect" origin)
    (= action "transfer") (act "run-prog" "transfer" origin)
    (= action "tutorial") (act "tutorial" arg origin)
    (= action "wrap") (act "wrap" arg origin)
    (= action "chord-hud") (act "chord-hud" arg origin)
    (= action "upgrade") (act "upgrade-host" arg origin)
    (= action "disconnect") (act "disconnect-host" arg origin)
    (= action "connect") (if colon
                           (act "connect-alias" arg origin)
                           (act "connect" (draft-of origin host-draft) origin))
    (= action "forget") (act "forget-host" arg origin)
    (= action "theme") (act "theme" arg origin)
    (or (= action "size") (= action "fontsize")) (act "font-size" arg origin)
    (or (= action "mono") (= action "prose") (= action "sans")) (act "font-family" (string action "\t" arg) origin)
    (= action "rescan-fonts") (act "rescan-fonts" "" origin)
    (= action "reset-fonts") (act "reset-fonts" "" origin)
    (= action "dump") (act "dump-profile" arg origin)
    (= action "load") (act "load-profile" arg origin)
    (= action "del-profile") (act "del-profile" arg origin)
    (= action "default-agent") (act "default-agent" arg origin)
    (= action "set-agent") (act "default-agent" (draft-of origin agent-draft) origin)
    (= action "del-pref") (do
                            (unless (empty? arg)
                              (mox/setting-del arg)
                              (refresh-panel "0")
                              (mox/status (string "deleted setting " arg)))
                            true)
    false))

# Registered at every load; a reload replaces the rule by its name.
(when (mox/default-ctl-sock)
  (protect (mox/plumb-register "sys-settings-actions" :prefix "@" :pattern action-pattern
                               :app ".mox/sys/settings.janet" :priority 10)))
