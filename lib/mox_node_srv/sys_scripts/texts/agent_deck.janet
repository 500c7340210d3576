# The control deck of a +Agent panel: one canvas at anchor 0 built from the mox/ui widgets,
# with the status bar, the controls drawer, the ACP permission card, the plan and the
# sub-agent inspector. It keeps the per-host, per-provider preferences and the saved
# sessions in the settings store, keeps the panel's tag in step with the provider, and turns
# the user's choices into control messages for the running turn.

(import mox-sys/agent_providers :as prov)
(import mox-sys/agent_attachments :as att)
(import mox-sys/agent_models :as models)

(def max-saved-sessions 32)
(def- tag-words "  Send  Stop  Del | ")

(defn- blank? [s] (empty? (string/trim (string (or s "")))))
(defn- conn-or-nil [&opt conn]
  (def r (protect (mox/conn conn)))
  (when (r 0) (r 1)))

(defn- host-label [ui]
  (def h (string (or (ui :host) "local")))
  (if (or (empty? h) (= h "local")) "local" (string "@" h)))

# --- settings ------------------------------------------------------------------------------

(defn- prefs-key [ui]
  (def h (string (or (ui :host) "local")))
  (def b (string (or (ui :base-prov) "auto")))
  (string "agent/cfg/" (if (empty? h) "local" h) "/" (if (empty? b) "auto" b)))

(defn save-ui-prefs! [ui]
  (protect (mox/setting-set (prefs-key ui) @{:model (ui :model) :effort (ui :effort) :mode (ui :mode)
                                             :auto-approve (truthy? (ui :auto-approve))})))

(defn load-ui-prefs! [ui]
  (def r (protect (mox/setting (prefs-key ui) nil)))
  (when (and (r 0) (dictionary? (r 1)))
    (def p (r 1))
    (when (blank? (ui :model)) (put ui :model (string (or (p :model) ""))))
    (put ui :effort (string (or (p :effort) "")))
    (put ui :mode (string (or (p :mode) "")))
    (when (boolean? (p :auto-approve)) (put ui :auto-approve (p :auto-approve)))))

(defn- stored-sessions []
  (def r (protect (mox/setting "agent/sessions" @[])))
  (if (and (r 0) (indexed? (r 1))) (r 1) @[]))

(defn record-saved-session! [host base id model label]
  (unless (blank? id)
    (def host (if (blank? host) "local" host))
    (def entry @{:id id :host host :provider (if (blank? base) "claude" base) :model (or model "")
                 :label (or label "")})
    (def out @[entry])
    (each s (stored-sessions)
      (when (and (dictionary? s) (< (length out) max-saved-sessions)
                 (not (and (= (s :id) id) (= (s :host) host))))
        (array/push out s)))
    (protect (mox/setting-set "agent/sessions" out))))

(defn load-saved-sessions [host base]
  (def host (if (blank? host) "local" host))
  (filter |(and (dictionary? $) (= ($ :host) host) (= ($ :provider) base) (not (blank? ($ :id))))
          (stored-sessions)))

# --- the tag and control messages ----------------------------------------------------------

(defn update-agent-tag! [ui]
  (def hosts (protect (mox/hosts)))
  (def primary (or (and (hosts 0) (dictionary? (hosts 1)) ((hosts 1) :primary)) "local"))
  (def host (string (or (ui :host) "local")))
  (def pfx (if (= host primary) (ui :agent-prefix) (string "@" host ":" (ui :agent-prefix))))
  (def p (string (or (ui :provider) "auto")))
  (def word (cond
              (or (string/find " " p) (string/find "\t" p)) "default"
              (and (not (blank? (ui :model))) (not (string/find ":" p))) (string p ":" (ui :model))
              p))
  (def title (string pfx ":" word))
  (put ui :title title)
  (protect (mox/track-managed (ui :pid) title))
  (when-let [c (conn-or-nil)] (protect (mox/ipc-set-tag c (ui :pid) (string title tag-words)))))

(defn send-agent-ctl! [conn pid payload]
  (protect (mox/ipc-trigger-exec conn (string "AgentCtl " payload) pid)))

(defn- exec-word! [ui word]
  (when-let [c (conn-or-nil)] (protect (mox/ipc-trigger-exec c word (ui :pid)))))

# --- the parts of the deck -----------------------------------------------------------------

(defn- shown-provider [ui]
  (def base (string (or (ui :base-prov) "")))
  (cond
    (and (= (ui :transport) "acp") (not (blank? (ui :acp-agent)))) (ui :acp-agent)
    (string/has-prefix? "acp:" base) "acp"
    base))

(defn- agent-missing?
  "Whether the panel's agent is one of the known command-line tools and its host has none of that
  name on PATH (the local models need no program of their own)."
  [ui]
  (def base (string (or (ui :base-prov) "")))
  (and (not (ui :busy)) (not= base "mox-local") (index-of base prov/known-providers)
       (not (index-of base (or (ui :discovered) [])))))

(defn- status-bar [ui]
  (def kids @[])
  (array/push kids (mox/ui/toggle "Controls" :id "ag-controls" :value (ui :show-controls)
                                  :on-change (fn [v] (put ui :show-controls v)
                                               (unless v (mox/ui/close-dropdowns)))))
  (def missing (agent-missing? ui))
  # An automatic choice that found nothing names no tool: the fallback name is not on PATH either.
  (def head (if missing
              (string "NO AGENT · " (host-label ui) " · "
                      (if (= (ui :provider) "auto") "none on PATH" (string (shown-provider ui) " not on PATH")))
              (string (if (ui :busy) "RUNNING · " "READY · ") (host-label ui) " · " (shown-provider ui)
                      (if (and (ui :busy) (not (blank? (ui :activity)))) (string " · " (ui :activity)) ""))))
  (array/push kids (mox/ui/badge head :tone (if (or missing (ui :busy)) :warning :info)))
  (when (= (ui :transport) "acp") (array/push kids (mox/ui/badge "ACP" :tone :info)))
  (def model (if (blank? (ui :active-model)) (ui :model) (ui :active-model)))
  (unless (blank? model) (array/push kids (mox/ui/badge model :tone :neutral)))
  (unless (blank? (ui :effort)) (array/push kids (mox/ui/badge (string "effort: " (ui :effort)) :tone :neutral)))
  (def mode (if (= (ui :transport) "acp") (ui :acp-current-mode) (ui :mode)))
  (unless (blank? mode) (array/push kids (mox/ui/badge mode :tone :neutral)))
  (when (ui :fork) (array/push kids (mox/ui/badge "fork" :tone :warning)))
  (when (and (not (ui :show-controls)) (not (blank? (ui :active-session-id))))
    (array/push kids (mox/ui/badge (string "sess: " (prov/short-id (ui :active-session-id))) :tone :neutral)))
  (def plan (or (ui :acp-plan) []))
  (unless (empty? plan)
    (def done (length (filter |(= ($ :status) "completed") plan)))
    (array/push kids (mox/ui/chip (string "Plan " done "/" (length plan))
                                  :tone (if (= done (length plan)) :success :info) :active (ui :show-plan)
                                  :on-click (fn [] (put ui :show-plan (not (ui :show-plan)))))))
  (def subs (or (ui :subagents) []))
  (unless (empty? subs)
    (def running (length (filter |(= ($ :status) "running") subs)))
    (array/push kids (mox/ui/chip (if (> running 0) (string "sub-agents: " running " active / " (length subs))
                                    (string "sub-agents: " (length subs) " done"))
                                  :tone (if (> running 0) :warning :success) :active (ui :show-subagents)
                                  :on-click (fn [] (put ui :show-subagents (not (ui :show-subagents)))))))
  (when-let [u (ui :usage)]
    (when (dictionary? u)
      (def cache (or (u :cache-read-tokens) 0))
      (array/push kids (mox/ui/badge (string "in " (prov/fmt-toks (u :input-tokens)) " · out "
                                             (prov/fmt-toks (u :output-tokens))
                                             (if (> cache 0) (string " · cache " (prov/fmt-toks cache)) ""))
                                     :tone :info))
      (when (> (or (u :context-size) 0) 0)
        (array/push kids (mox/ui/badge (string "ctx " (prov/fmt-toks (u :context-used)) " / "
                                               (prov/fmt-toks (u :context-size)))
                                       :tone :info)))
      (when (> (or (u :cost-usd) 0) 0)
        (array/push kids (mox/ui/badge (string/format "$%.4f" (u :cost-usd)) :tone :success)))))
  (when (and (not (ui :show-controls)) (ui :busy))
    (array/push kids (mox/ui/button "Stop" :variant :danger :cmd "Stop" :height 26)))
  (mox/ui/flow :gap 8 :row-gap 6 :align :center ;kids))

(defn- option-variant [kind]
  (case kind
    "allow_once" :primary "allow_always" :secondary "reject_once" :danger "reject_always" :danger
    :tertiary))

(defn- permission-card [ui]
  (def perm (ui :pending-permission))
  (def title (if (blank? (perm :title)) "Tool execution" (perm :title)))
  (def raw (let [r (perm :raw-input)] (if (bytes? r) (string r) (let [j (protect (mox/json-encode r))] (if (j 0) (j 1) ""))))) 
  (def pid (ui :pid))
  (def buttons
    (array/concat
      (map (fn [o]
             (def name (if (blank? (o :name)) (o :option-id) (o :name)))
             (mox/ui/button name :variant (option-variant (o :kind)) :height 28
                            :on-click (fn []
                                        (put ui :pending-permission nil)
                                        (put ui :activity (string name ": " title))
                                        (when-let [c (conn-or-nil)]
                                          (send-agent-ctl! c pid (string "acp-perm\t" (perm :req-id) "\t" (o :option-id)))))))
           (or (perm :options) []))
      @[(mox/ui/button "Cancel" :variant :ghost :height 28
                       :on-click (fn []
                                   (put ui :pending-permission nil)
                                   (put ui :activity "cancelled permission")
                                   (when-let [c (conn-or-nil)]
                                     (send-agent-ctl! c pid (string "acp-perm\t" (perm :req-id) "\t__cancel__")))))]))
  (mox/ui/card :tone :warning :padding 8 :gap 6
               (mox/ui/flow :gap 8 :align :center
                            (mox/ui/badge "PERMISSION REQUIRED" :tone :warning)
                            (mox/ui/badge (if (blank? (perm :kind)) "other" (perm :kind)) :tone :neutral)
                            (mox/ui/text title :style :sans-bold :size 13))
               ;(if (or (blank? raw) (= raw "{}") (= raw "null")) [] [(mox/ui/text raw :style :mono :size 12 :color :muted)])
               (mox/ui/flow :gap 8 ;buttons)))

(defn- plan-card [ui]
  (def plan (ui :acp-plan))
  (def done (length (filter |(= ($ :status) "completed") plan)))
  (def total (length plan))
  (mox/ui/card :tone :neutral :padding 8 :gap 4
               (mox/ui/progress (if (> total 0) (/ done total) 0) :label "Execution Plan"
                                :value-text (string done " / " total " completed")
                                :tone (if (= done total) :success :info))
               ;(map (fn [e]
                       (def st (e :status))
                       (mox/ui/text (string (case st "completed" "[x]" "in_progress" "[>]" "[ ]") " " (e :content))
                                    :size 12 :style (if (= st "in_progress") :sans-bold :sans)
                                    :color (case st "completed" :green "in_progress" :accent :muted)))
                     plan)))

(defn- with-current [opts value label-of]
  (if (or (blank? value) (find |(= ($ 0) value) opts)) opts (array/concat @[] opts [[value (label-of value)]])))

(defn- choose-provider! [ui value]
  (def [base model] (prov/split-provider-spec value))
  (put ui :provider value)
  (put ui :base-prov (if (= value "auto") (or (first (ui :discovered)) "claude") base))
  (put ui :transport (if (or (string/has-prefix? "acp:" value) (= base "agy") (= base "mox-local")) "acp" "cli"))
  (each k [:acp-agent :acp-current-mode] (put ui k ""))
  (each k [:acp-modes :acp-config-options :acp-plan] (put ui k @[]))
  (put ui :pending-permission nil)
  (put ui :model (if (= value "auto") "" model))
  (put ui :effort "")
  (put ui :mode "")
  (put ui :active-session-id "")
  (put ui :session-choice "auto")
  (when (= (ui :base-prov) "mox-local")
    (models/refresh-local-models! ui)
    (when (empty? (or (ui :local-models) [])) (put ui :show-local-models true)))
  (load-ui-prefs! ui)
  (update-agent-tag! ui)
  (exec-word! ui "AgentResetWarm"))

(defn- controls-row-1 [ui]
  (def kids @[])
  (def disc (or (ui :discovered) []))
  (def prov-opts @[["auto" (string "auto (" (ui :base-prov) ")")]])
  (each d disc (array/push prov-opts [d (string d " [installed]")]))
  (each k prov/known-providers (unless (find |(= $ k) disc) (array/push prov-opts [k k])))
  (array/push kids (mox/ui/dropdown :id "ag-prov" :label "Agent CLI" :width 164
                                    :options (with-current prov-opts (ui :provider) identity)
                                    :value (ui :provider) :on-change (fn [v &] (choose-provider! ui v))))
  (def cfgs (filter |(not (empty? (or ($ :options) []))) (or (ui :acp-config-options) [])))
  (if (or (not (empty? cfgs)) (not (empty? (or (ui :acp-modes) []))))
    (do
      (each o cfgs
        (array/push kids
                    (mox/ui/dropdown :id (string "ag-acp-cfg-" (o :id)) :label (or (o :name) (o :id)) :width 168
                                     :options (map |[(string ($ :value)) (or ($ :name) (string ($ :value)))] (o :options))
                                     :value (string (or (o :current-value) ""))
                                     :on-change (fn [v &]
                                                  (put o :current-value v)
                                                  (def cat (string/ascii-lower (string (or (o :category) ""))))
                                                  (when (or (= cat "model") (= (o :id) "__model__"))
                                                    (put ui :model v) (put ui :active-model v))
                                                  (when (= cat "mode") (put ui :acp-current-mode v))
                                                  (when-let [c (conn-or-nil)]
                                                    (send-agent-ctl! c (ui :pid) (string "acp-cfg\t" (o :id) "\t" v)))))))
      (when (and (not (find |(= (string/ascii-lower (string (or ($ :category) ""))) "mode") cfgs))
                 (not (empty? (or (ui :acp-modes) []))))
        (array/push kids
                    (mox/ui/dropdown :id "ag-acp-mode" :label "Mode" :width 156
                                     :options (map |[($ :id) (or ($ :name) ($ :id))] (ui :acp-modes))
                                     :value (ui :acp-current-mode)
                                     :on-change (fn [v &]
                                                  (put ui :acp-current-mode v)
                                                  (when-let [c (conn-or-nil)]
                                                    (send-agent-ctl! c (ui :pid) (string "acp-mode\t" v))))))))
    (do
      (def base (ui :base-prov))
      (var mopts (if (= base "mox-local")
                   (let [ms (or (ui :local-models) [])]
                     (if (empty? ms) @[["" "Active local (.gguf)"]]
                       (array/concat @[["" (string "Active (" (if (blank? (ui :local-active)) "auto" (ui :local-active)) ")")]]
                                     (map |[($ :id) (string ($ :id) " (" (models/fmt-size ($ :bytes)) ")")] ms))))
                   (prov/provider-model-presets base)))
      (set mopts (with-current mopts (ui :model) |(string "Custom: " $)))
      (def sel (string/trim (string (or (ui :last-sel) ""))))
      (when (and (>= (length sel) 2) (<= (length sel) 72) (not (string/find " " sel)) (not (string/find "\n" sel))
                 (not (find |(= ($ 0) sel) mopts)))
        (set mopts (array/concat @[] mopts [[sel (string "Use selection: " sel)]])))
      (array/push kids (mox/ui/dropdown :id "ag-model" :label "Model" :width 176 :options mopts :value (ui :model)
                                        :on-change (fn [v &] (put ui :model v) (save-ui-prefs! ui) (update-agent-tag! ui))))
      (array/push kids (mox/ui/dropdown :id "ag-effort" :label "Effort / Thinking" :width 168
                                        :options (prov/provider-effort-presets base) :value (ui :effort)
                                        :on-change (fn [v &] (put ui :effort v) (save-ui-prefs! ui))))
      (array/push kids (mox/ui/dropdown :id "ag-mode" :label "Permissions / Sandbox" :width 156
                                        :options (prov/provider-mode-presets base) :value (ui :mode)
                                        :on-change (fn [v &] (put ui :mode v) (save-ui-prefs! ui))))))
  (mox/ui/flow :gap 8 :row-gap 8 ;kids))

(defn- controls-row-2 [ui]
  (def kids @[])
  (def sid (ui :active-session-id))
  (def sess-opts @[["auto" (if (blank? sid) "Auto (Panel Session)" (string "Active (" (prov/short-id sid) ")"))]
                   ["new" "+ Start Fresh Session"] ["continue" "Continue Latest (-c / --last)"]])
  (each s (load-saved-sessions (ui :host) (ui :base-prov))
    (unless (find |(= ($ 0) (s :id)) sess-opts)
      (array/push sess-opts [(s :id) (string (prov/short-id (s :id)) (if (blank? (s :label)) "" (string " · " (s :label))))])))
  (array/push kids (mox/ui/dropdown :id "ag-sess" :label "Session" :width 196 :options sess-opts
                                    :value (ui :session-choice) :on-change (fn [v &] (put ui :session-choice v))))
  (array/push kids (mox/ui/checkbox "Fork" :id "ag-fork" :value (ui :fork) :on-change (fn [v] (put ui :fork v))))
  (array/push kids (if (ui :busy) (mox/ui/button "Stop Turn" :variant :danger :cmd "Stop")
                     (mox/ui/button "Send" :variant :primary :cmd "Send")))
  (array/push kids (mox/ui/button "+ New Session" :variant :secondary
                                  :on-click (fn []
                                              (put ui :session-choice "new")
                                              (put ui :active-session-id "")
                                              (put ui :fork false)
                                              (put ui :subagents @[])
                                              (put ui :acp-plan @[])
                                              (put ui :pending-permission nil)
                                              (put ui :tool-count 0)
                                              (put ui :usage nil)
                                              (exec-word! ui "AgentResetWarm"))))
  (array/push kids (mox/ui/button "Paste Clipboard" :variant :secondary :on-click (fn [] (att/attach-clipboard! ui))))
  (array/push kids (mox/ui/button "Attach Selection" :variant :ghost :on-click (fn [] (att/attach-path! ui (ui :last-sel)))))
  (when (or (= (ui :transport) "acp") (prov/acp-capable-base? (ui :base-prov)))
    (array/push kids (mox/ui/toggle "Auto-approve" :id "ag-auto-approve" :value (ui :auto-approve)
                                    :on-change (fn [v]
                                                 (put ui :auto-approve v)
                                                 (save-ui-prefs! ui)
                                                 (when v (put ui :pending-permission nil))
                                                 (when-let [c (conn-or-nil)]
                                                   (send-agent-ctl! c (ui :pid) (string "acp-auto\t" (if v "1" "0"))))))))
  (when (= (ui :base-prov) "pi")
    (array/push kids (mox/ui/checkbox "Compact" :id "ag-compact" :value (ui :compact-next)
                                      :on-change (fn [v] (put ui :compact-next v)))))
  (def n (length (or (ui :local-models) [])))
  (array/push kids (mox/ui/chip (if (> n 0) (string "Local Models (" n ")") "Local Models")
                                :tone (if (ui :local-dl-polling) :warning :info) :active (ui :show-local-models)
                                :on-click (fn []
                                            (put ui :show-local-models (not (ui :show-local-models)))
                                            (when (ui :show-local-models) (models/refresh-local-models! ui update-agent-tag!)))))
  (array/push kids (mox/ui/button "+ Parallel" :variant :ghost :cmd "NewAgent"))
  (mox/ui/flow :gap 8 :row-gap 8 :align :center ;kids))

(defn- attachment-tray [ui]
  (def chips
    (map (fn [a]
           (mox/ui/chip (string (if (a :is-image) "IMG " "DOC ") (a :name) " · " (prov/fmt-bytes (a :bytes))
                                " -> " (host-label ui))
                        :tone (if (a :is-image) :info :success)
                        :on-click (fn [] (protect (mox/workspace-action "open-path"
                                                                        (string (or (ui :host) "local") "\t" (a :rel-path))
                                                                        (ui :pid))))
                        :on-remove (fn [] (put ui :attachments (filter |(not= $ a) (ui :attachments))))))
         (ui :attachments)))
  (mox/ui/flow :gap 6 ;chips
               (mox/ui/button "Clear Staged" :variant :ghost :height 24 :on-click (fn [] (put ui :attachments @[])))))

(defn- open-subagent-panel! [ui sa]
  (def kind (or (sa :kind) "subagent"))
  (def status (string/ascii-upper (or (sa :status) "running")))
  (def n (or (sa :tool-count) 0))
  (def transcript (string (or (sa :transcript) "")))
  (def body (string "[Sub-Agent · " kind " · " status " · " n " tool" (if (= n 1) "" "s") "]\n"
                    "Task: " (or (sa :description) "") "\n"
                    (if (blank? (sa :last-tool)) "" (string "Last tool: " (sa :last-tool) "\n"))
                    "Parent panel: " (ui :title) "\n"
                    (string/repeat "-" 60) "\n"
                    (if (blank? transcript) "(no sub-agent output captured yet)\n" transcript)))
  (def title (string "+SubAgent:" kind))
  (protect (mox/panel-upsert title :badge "SUBAGENT" :accent :cyan :mode :mono :place :stack
                             :tag (string title "  Ask  Del | ") :body body)))

(defn- subagent-inspector [ui]
  (def subs (ui :subagents))
  (def idx (max 0 (min (or (ui :selected-subagent-idx) 0) (dec (length subs)))))
  (put ui :selected-subagent-idx idx)
  (def sel (get subs idx))
  (def kind (or (sel :kind) "subagent"))
  (mox/ui/card :tone :neutral :padding 8 :gap 6
               (mox/ui/table :id "ag-subagents" :max-rows 6 :selected idx
                             :columns [{:key :state :label "State" :width 78} {:key :kind :label "Sub-Agent" :width 112}
                                       {:key :tools :label "Tools" :width 52} {:key :task :label "Task / Active Tool"}]
                             :rows (map |{:state (string/ascii-upper (or ($ :status) "running"))
                                          :kind (or ($ :kind) "subagent") :tools (string (or ($ :tool-count) 0))
                                          :task (string (or ($ :description) "")
                                                        (if (blank? ($ :last-tool)) "" (string " -> " ($ :last-tool))))}
                                        subs)
                             :on-select (fn [i &] (put ui :selected-subagent-idx i)))
               (mox/ui/flow :gap 8 :align :center
                            (mox/ui/badge (string "Selected: " kind) :tone :info)
                            (mox/ui/button "Open Panel" :variant :secondary :height 26
                                           :on-click (fn [] (open-subagent-panel! ui sel)))
                            (mox/ui/button "Continue in +Agent" :variant :ghost :height 26
                                           :on-click (fn []
                                                       (when-let [c (conn-or-nil)]
                                                         (protect (mox/ipc-append-body c (ui :pid)
                                                                                       (string "Follow up on sub-agent [" kind "] ("
                                                                                               (or (sel :description) "") "): ")
                                                                                       false))
                                                         (protect (mox/ipc-set-status c (string "seeded follow-up for sub-agent [" kind "]")))))))
               (mox/ui/code (string (or (sel :transcript) "")) :title (string "Sub-Agent Log · " kind) :max-lines 8
                            :empty-text "(waiting for sub-agent output...)")))

(defn- local-models-card [ui]
  (def dl (ui :local-dl))
  (def downloading (truthy? (ui :local-dl-polling)))
  (def ms (or (ui :local-models) []))
  (def server (not (blank? (ui :local-llama-server))))
  (def kids @[(mox/ui/flow :gap 8 :align :center
                           (mox/ui/badge (string "LOCAL MODELS · " (host-label ui)) :tone :info)
                           (if server (mox/ui/badge "llama-server: READY" :tone :success)
                             (mox/ui/badge "llama-server: NOT FOUND" :tone :warning))
                           (mox/ui/badge (string (length ms) " installed") :tone :neutral))])
  (when (and downloading (dictionary? dl))
    (def total (or (dl :total_bytes) 0))
    (def pct (or (dl :pct) 0))
    (def speed (models/fmt-speed (dl :speed_bps)))
    (array/push kids (mox/ui/progress (if (> total 0) (/ pct 100) 0)
                                      :label (string "Downloading " (or (dl :id) "model") " ...")
                                      :value-text (string (models/fmt-size (dl :downloaded_bytes))
                                                          (if (> total 0) (string " / " (models/fmt-size total)
                                                                                  (string/format " (%.1f%%)" pct)) "")
                                                          (if (empty? speed) "" (string " · " speed)))))
    (array/push kids (mox/ui/flow :gap 8
                                  (mox/ui/button "Cancel Download" :variant :danger :on-click (fn [] (models/cancel-download! ui)))
                                  (mox/ui/button "Refresh Progress" :variant :ghost
                                                 :on-click (fn [] (models/refresh-local-models! ui update-agent-tag!))))))
  (if (empty? ms)
    (array/push kids (mox/ui/text "Optional offline mode: no .gguf models downloaded on this host yet." :size 12))
    (let [idx (max 0 (min (or (ui :local-sel-idx) 0) (dec (length ms))))
          sel (get ms idx)]
      (put ui :local-sel-idx idx)
      (array/push kids (mox/ui/table :id "ag-local-models" :max-rows 5 :selected idx
                                     :columns [{:key :state :label "State" :width 66}
                                               {:key :id :label "Installed GGUF Model" :width 270}
                                               {:key :size :label "Size" :width 88}]
                                     :rows (map |{:state (if (= ($ :id) (ui :local-active)) "ACTIVE" "")
                                                  :id ($ :id) :size (models/fmt-size ($ :bytes))} ms)
                                     :on-select (fn [i &] (put ui :local-sel-idx i))))
      (array/push kids (mox/ui/flow :gap 8
                                    (mox/ui/button (string "Use " (sel :id)) :variant :primary
                                                   :on-click (fn [] (models/activate-model! ui (sel :id) update-agent-tag!)))
                                    (mox/ui/button "Delete File" :variant :danger
                                                   :on-click (fn [] (models/remove-model! ui (sel :id) true)))
                                    (mox/ui/button "Refresh" :variant :ghost
                                                   :on-click (fn [] (models/refresh-local-models! ui update-agent-tag!)))))))
  (array/push kids (mox/ui/flow :gap 8
                                (mox/ui/button "+ Download URL (Clipboard)" :variant :primary :disabled downloading
                                               :on-click (fn []
                                                           (def r (protect (mox/clipboard)))
                                                           (models/start-download-url! ui (if (and (r 0) (dictionary? (r 1))) ((r 1) :data) "")
                                                                                       update-agent-tag! false)))
                                (mox/ui/button "+ Download URL (Prompt / Sel)" :variant :secondary :disabled downloading
                                               :on-click (fn []
                                                           (def sel (string/trim (string (or (ui :last-sel) ""))))
                                                           (if (empty? sel)
                                                             (let [r (protect (mox/ipc-panel-get (mox/conn) (ui :pid)))
                                                                   body (if (and (r 0) (dictionary? (r 1))) (string ((r 1) :body)) "")
                                                                   at (last (string/find-all ">>> " body))
                                                                   draft (if at (string/trim (string/slice body (+ at 4))) "")]
                                                               (if (empty? draft)
                                                                 (do (put ui :alert "Select a .gguf URL or paste it after >>> in this panel, then click Download URL.")
                                                                     (put ui :alert-tone :warning))
                                                                 (models/start-download-url! ui draft update-agent-tag! true)))
                                                             (models/start-download-url! ui sel update-agent-tag! false))))
                                (mox/ui/button "Hide" :variant :ghost :on-click (fn [] (put ui :show-local-models false)))))
  (array/push kids (mox/ui/text "Paste https://.../*.gguf or hf://owner/repo/file.gguf in clipboard or >>> prompt, or run InstallModel <url> / /add-model <url>."
                                :style :mono :size 11 :color :muted))
  (unless server
    (array/push kids (mox/ui/text "Install llama.cpp ('llama-server' on PATH) or set MOX_LLAMA_SERVER to run local GGUF models."
                                  :size 11 :color :muted)))
  (mox/ui/card :tone (if downloading :info :neutral) :padding 8 :gap 6 ;kids))

(defn- deck-width [ui]
  (def r (protect (mox/panel-pos (ui :pid))))
  (def w (and (r 0) (dictionary? (r 1)) ((r 1) :width)))
  (if (number? w) (max 300 (math/floor (- w 32))) 620))

(defn- panel-body [c pid]
  (def r (protect (mox/ipc-panel-get c pid)))
  (when (and (r 0) (dictionary? (r 1))) (string (or ((r 1) :body) ""))))

(def- deck-marker "[media #0]\n")

(defn- ensure-media-marker!
  "The bytes put before the body: the deck's marker when the body lacks it."
  [c pid body]
  (if (string/has-prefix? "[media #0]" (string/triml body))
    0
    (do (protect (mox/ipc-replace-span c pid 0 0 deck-marker)) (length deck-marker))))

# A permission request waits at the end of the transcript as well, where the user reads: the
# deck's card sits at the top of the panel, out of view once the conversation is long. Its
# anchor is below those of the turns' inline media.
(def- permission-anchor 999)
(def- permission-marker "[media #999]\n")

(defn- sync-inline-permission! [ui c pid body shift]
  (def at (when-let [i (string/find permission-marker body)] (+ i shift)))
  (if (dictionary? (ui :pending-permission))
    (do
      (def card (mox/ui/render (permission-card ui) :width (deck-width ui) :padding 4 :conn c :keep-callbacks true))
      (protect (mox/ipc-put-canvas c pid permission-anchor card))
      (unless at
        (protect (mox/ipc-append-body c pid (string (if (string/has-suffix? "\n" body) "" "\n") permission-marker) false))))
    (when at
      (protect (mox/ipc-replace-span c pid at (+ at (length permission-marker)) "")))))

(defn render-deck!
  [ui &opt conn]
  (def pid (or (ui :pid) 0))
  (def c (when (> pid 0) (conn-or-nil conn)))
  (def body (when c (panel-body c pid)))
  (when c
    (def shift (if body (ensure-media-marker! c pid body) 0))
    (def perm (dictionary? (ui :pending-permission)))
    (def open (ui :show-controls))
    (def kids @[(status-bar ui)])
    (when perm (array/push kids (permission-card ui)))
    (when (ui :alert)
      (array/push kids (mox/ui/alert (ui :alert) :tone (or (ui :alert-tone) :warning) :title "Agent Notice"
                                     :action-label "Dismiss" :on-action (fn [] (put ui :alert nil)))))
    (when open
      (array/push kids (mox/ui/divider :gap 2))
      (array/push kids (controls-row-1 ui))
      (array/push kids (controls-row-2 ui)))
    (when (or (ui :show-local-models) (ui :local-dl-polling)) (array/push kids (local-models-card ui)))
    (unless (empty? (or (ui :attachments) [])) (array/push kids (attachment-tray ui)))
    (when (and (not (empty? (or (ui :acp-plan) []))) (ui :show-plan)) (array/push kids (plan-card ui)))
    (when (and (not (empty? (or (ui :subagents) []))) (or (ui :show-subagents) open))
      (array/push kids (subagent-inspector ui)))
    (when (and open (> (or (ui :tool-count) 0) 0))
      (array/push kids (mox/ui/badge (string "tools: " (ui :tool-count)) :tone :neutral)))
    (def root (mox/ui/card :tone (if (or perm (ui :busy)) :warning :info)
                           :padding (if (or open perm (ui :show-subagents)) 10 6)
                           :gap (if open 8 6) ;kids))
    (def canvas (mox/ui/render root :width (deck-width ui) :padding 4 :conn c))
    (protect (mox/ipc-put-canvas c pid 0 canvas))
    (when body (sync-inline-permission! ui c pid body shift))
    true))
