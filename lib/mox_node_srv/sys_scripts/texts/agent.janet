# +Agent: the domain actor behind every agent panel (open its source with AgentSource).
# The daemon runs this program in two VMs per panel: "__agent_ui_<id>" draws the deck and
# answers the panel's hooks and the turn configuration on `ui-state`, "__agent_<id>" runs the
# turns on `agent-state`, so a running turn never blocks the deck. The turn VM reports to the
# UI VM through the panel word AgentTelemetry; stop, reset and AgentCtl messages reach the
# turn VM's mailbox.

(import mox-sys/agent_providers :as prov)
(import mox-sys/agent_attachments :as att)
(import mox-sys/agent_models :as models)
(import mox-sys/agent_deck :as deck)
(import mox-sys/agent_runner :as runner)

(mox/defstate agent-state @{:warm @{} :acp @{} :acp-failed @{} :sessions @{}})

(mox/defstate ui-state
  @{:pid 0 :host "local" :title "+Agent" :agent-prefix "+Agent" :provider "auto" :base-prov "claude"
    :discovered @[] :transport "cli" :acp-agent "" :acp-modes @[] :acp-current-mode ""
    :acp-config-options @[] :acp-plan @[] :pending-permission nil :auto-approve false :show-plan true
    :show-subagents false :selected-subagent-idx 0 :model "" :effort "" :mode "" :session-choice "auto"
    :active-session-id "" :fork false :compact-next false :attachments @[] :attach-seq 0 :busy false
    :activity "" :active-model "" :tool-count 0 :subagents @[] :usage nil :alert nil :alert-tone :warning
    :show-controls false :last-sel "" :show-local-models false :local-models @[] :local-active ""
    :local-llama-server "" :local-ready false :local-models-loaded false :local-dl nil
    :local-dl-polling false :local-last-poll 0.0 :local-sel-idx 0})

(defn- trimmed [s] (string/trim (string (or s ""))))
(defn- num [s] (or (scan-number (trimmed s)) 0))

# The host renders after every hook that drew nothing, its ticks included, twenty times a second.
# Everything that changes the deck draws it (the words, the telemetry, the widgets' callbacks, a
# download's poll): a tick that changed nothing draws nothing, and an idle panel sends no frames.
(defn render [&]
  (unless (get __mox_states__ :__in_tick__) (deck/render-deck! ui-state)))

(defn- refresh-discovered! []
  (def r (protect (mox/host-agents (ui-state :host))))
  (def agents (and (r 0) (dictionary? (r 1)) (indexed? ((r 1) :agents)) ((r 1) :agents)))
  (put ui-state :discovered (array ;(or agents (prov/discover-agents)))))

(defn init-agent-ui [pid host title provider]
  (def pid (num pid))
  (when (> pid 0)
    (put ui-state :pid pid)
    (put ui-state :host (let [h (trimmed host)] (if (empty? h) "local" h)))
    (def t (let [x (trimmed title)] (if (empty? x) "+Agent" x)))
    (put ui-state :title t)
    (def c (string/find ":" t))
    (def bare (if (and (string/has-prefix? "@" t) c) (string/slice t (inc c)) t))
    (def pfx (let [i (string/find ":" bare)] (if i (string/slice bare 0 i) bare)))
    (put ui-state :agent-prefix (if (string/has-prefix? "+" pfx) pfx "+Agent"))
    (def p (trimmed provider))
    (def [base model] (prov/split-provider-spec p))
    (put ui-state :provider (if (empty? base) "auto" p))
    (put ui-state :base-prov (if (or (empty? base) (= base "auto")) "claude" base))
    (put ui-state :transport (if (or (string/has-prefix? "acp:" p) (= base "agy") (= base "mox-local")) "acp" "cli"))
    (unless (empty? model) (put ui-state :model model))
    (refresh-discovered!)
    (when (or (empty? p) (= p "auto"))
      (put ui-state :base-prov (or (first (ui-state :discovered)) "claude")))
    (when (= (ui-state :base-prov) "mox-local") (models/refresh-local-models! ui-state))
    (deck/load-ui-prefs! ui-state)
    (protect (mox/track-managed pid (ui-state :title)))
    (deck/render-deck! ui-state)
    true))

(defn set-agent-busy [busy &opt note]
  (def b (let [x (trimmed busy)] (or (= x "1") (= x "true"))))
  (put ui-state :busy b)
  (unless b
    (put ui-state :activity "")
    (put ui-state :pending-permission nil))
  (unless (empty? (trimmed note)) (put ui-state :activity (trimmed note)))
  (deck/render-deck! ui-state)
  true)

(defn reset-agent-ui [&]
  (put ui-state :busy false)
  (put ui-state :activity "")
  (put ui-state :active-session-id "")
  (put ui-state :session-choice "auto")
  (put ui-state :fork false)
  (put ui-state :attachments @[])
  (put ui-state :subagents @[])
  (put ui-state :acp-plan @[])
  (put ui-state :pending-permission nil)
  (put ui-state :show-subagents false)
  (put ui-state :selected-subagent-idx 0)
  (put ui-state :tool-count 0)
  (put ui-state :usage nil)
  (put ui-state :alert nil)
  (deck/render-deck! ui-state)
  true)

(defn- preview [s]
  (if (> (length s) 44) (string (string/slice s 0 41) "...") s))

(defn- prompt-draft []
  (def r (protect (mox/ipc-panel-get (mox/conn) (ui-state :pid))))
  (def body (if (and (r 0) (dictionary? (r 1))) (string (or ((r 1) :body) "")) ""))
  (def at (last (string/find-all ">>> " body)))
  [body at (if at (string/trim (string/slice body (+ at 4))) "")])

(defn take-turn-config [pid provider prompt]
  (def atts (array/slice (or (ui-state :attachments) @[])))
  (def prompt (trimmed prompt))
  (def quiet @{:empty true :has-attachments false})
  (cond
    (and (empty? atts) (or (string/has-prefix? "/add-model " prompt)
                           (string/has-prefix? "/install-model " prompt)))
    (do
      (models/start-download-url! ui-state prompt deck/update-agent-tag! true)
      (print (mox/json-encode quiet)))

    (and (empty? atts) (empty? prompt))
    (print (mox/json-encode quiet))

    (do
      (put ui-state :attachments @[])
      (put ui-state :busy true)
      (put ui-state :activity "starting...")
      (put ui-state :subagents @[])
      (put ui-state :pending-permission nil)
      (put ui-state :tool-count 0)
      (put ui-state :alert nil)
      (def choice (ui-state :session-choice))
      (def [res-mode sid] (case choice
                            "new" ["new" ""]
                            "continue" ["continue" ""]
                            "auto" ["auto" (ui-state :active-session-id)]
                            ["session" choice]))
      (when (= choice "new") (put ui-state :session-choice "auto"))
      (def fork (ui-state :fork))
      (def compact (ui-state :compact-next))
      (put ui-state :fork false)
      (put ui-state :compact-next false)
      (print (mox/json-encode
               @{:empty false :has-attachments (not (empty? atts)) :provider (ui-state :provider)
                 :model (ui-state :model) :effort (ui-state :effort) :mode (ui-state :mode)
                 :auto-approve (truthy? (ui-state :auto-approve)) :resume-mode res-mode :session-id (or sid "")
                 :fork (truthy? fork) :compact (truthy? compact) :prompt-preview (preview prompt)
                 :attachments (map |@{:name ($ :name) :rel-path ($ :rel-path) :mime ($ :mime)
                                      :is-image (truthy? ($ :is-image))} atts)}))))
  true)

(defn- apply-telemetry! [tel]
  (defn non-empty [k] (let [v (tel k)] (and (bytes? v) (not (empty? v)) (string v))))
  (when-let [v (non-empty :transport)] (put ui-state :transport v))
  (when-let [v (non-empty :acp-agent)] (put ui-state :acp-agent v))
  (when-let [v (non-empty :current-mode)] (put ui-state :acp-current-mode v))
  (when (indexed? (tel :modes)) (put ui-state :acp-modes (tel :modes)))
  (when (indexed? (tel :config-options)) (put ui-state :acp-config-options (tel :config-options)))
  (when (indexed? (tel :plan)) (put ui-state :acp-plan (tel :plan)))
  (when (indexed? (tel :subagents)) (put ui-state :subagents (tel :subagents)))
  (when (dictionary? (tel :usage)) (put ui-state :usage (tel :usage)))
  (cond
    (dictionary? (tel :pending-permission)) (put ui-state :pending-permission (tel :pending-permission))
    (= false (tel :pending-permission)) (put ui-state :pending-permission nil))
  (when (boolean? (tel :auto-approve)) (put ui-state :auto-approve (tel :auto-approve)))
  (when-let [sid (non-empty :session-id)]
    (put ui-state :active-session-id sid)
    (deck/record-saved-session! (ui-state :host) (ui-state :base-prov) sid
                                (or (non-empty :model) (ui-state :model)) (or (tel :label) "")))
  (when-let [m (non-empty :model)] (put ui-state :active-model m))
  (when (has-key? tel :activity) (put ui-state :activity (string (or (tel :activity) ""))))
  (when (not (nil? (tel :tool-count))) (put ui-state :tool-count (tel :tool-count)))
  (when (= true (tel :done))
    (put ui-state :busy false)
    (put ui-state :activity "")
    (put ui-state :pending-permission nil)))

(defn- show-word [arg]
  (def a (string/ascii-lower (trimmed arg)))
  (cond
    (find |(= $ a) ["show" "on" "open" "1"]) true
    (find |(= $ a) ["hide" "off" "close" "0"]) false
    (not (ui-state :show-controls))))

(defn on-exec [cmd &opt arg sel]
  (def sel (trimmed sel))
  (unless (empty? sel) (put ui-state :last-sel sel))
  (def arg (string (or arg "")))
  (case cmd
    "Controls" (do (put ui-state :show-controls (show-word arg))
                   (unless (ui-state :show-controls) (mox/ui/close-dropdowns)))
    "Deck" (do (put ui-state :show-controls (show-word arg))
               (unless (ui-state :show-controls) (mox/ui/close-dropdowns)))
    "AgentToggleControls" (do (put ui-state :show-controls (show-word arg))
                              (unless (ui-state :show-controls) (mox/ui/close-dropdowns)))
    "SubAgents" (put ui-state :show-subagents (not (ui-state :show-subagents)))
    "Subagents" (put ui-state :show-subagents (not (ui-state :show-subagents)))
    "Plan" (put ui-state :show-plan (not (ui-state :show-plan)))
    "AgentPasteClipboard" (att/attach-clipboard! ui-state)
    "AgentAttachFile" (att/attach-path! ui-state (if (empty? (trimmed arg)) sel arg))
    "AgentTelemetry" (let [r (protect (mox/json-decode (if (empty? (trimmed arg)) "{}" arg)))]
                       (when (and (r 0) (dictionary? (r 1))) (apply-telemetry! (r 1))))
    "LocalModels" (do (put ui-state :show-local-models (not (ui-state :show-local-models)))
                      (when (ui-state :show-local-models) (models/refresh-local-models! ui-state deck/update-agent-tag!)))
    "AgentRefreshDeck" (do (refresh-discovered!)
                           (when (or (ui-state :show-local-models) (= (ui-state :base-prov) "mox-local"))
                             (models/refresh-local-models! ui-state deck/update-agent-tag!)))
    (when (find |(= $ cmd) ["InstallModel" "AddModel" "DownloadModel"])
      (if (empty? (trimmed arg))
        (let [[_ _ draft] (prompt-draft)
              from-sel (not (empty? (trimmed (ui-state :last-sel))))]
          (models/start-download-url! ui-state (if from-sel (ui-state :last-sel) draft) deck/update-agent-tag!
                                      (not from-sel)))
        (models/start-download-url! ui-state arg deck/update-agent-tag! false))))
  (deck/render-deck! ui-state)
  nil)

(defn on-tick [&]
  (when (models/poll-download-tick! ui-state deck/update-agent-tag!)
    (deck/render-deck! ui-state)))

(defn run-turn [pid title provider cwd anchor history prompt clear-busy config-json]
  (runner/run-turn agent-state pid title provider cwd anchor history prompt clear-busy config-json))

(defn run-oneshot [provider cwd prompt]
  (runner/run-oneshot provider cwd prompt))
