# Optional local GGUF models of +Agent on the agent's host, through the program's
# `local-model` command: the list, user-started downloads from a URL, activation, removal
# and polling of a running download. Nothing is downloaded unless the user gives a URL.

(import mox-sys/agent_providers :as prov)

(defn fmt-size [n]
  (def n (or n 0))
  (cond
    (>= n 1073741824) (string/format "%.2f GiB" (/ n 1073741824))
    (>= n 1048576) (string/format "%.1f MiB" (/ n 1048576))
    (>= n 1024) (string/format "%.1f KiB" (/ n 1024))
    (string/format "%d B" (math/floor n))))

(defn fmt-speed [bps]
  (def n (or bps 0))
  (cond
    (>= n 1048576) (string/format "%.1f MB/s" (/ n 1048576))
    (>= n 1024) (string/format "%.0f KB/s" (/ n 1024))
    ""))

(defn- notice! [ui text tone]
  (put ui :alert text)
  (put ui :alert-tone tone)
  false)

(defn extract-model-url [text]
  (var found nil)
  (each line (string/split "\n" (string/replace-all "\r" "" (string (or text ""))))
    (each w (string/split " " line)
      (unless found
        (def t (-> (string/trim w)
                    (string/triml "\"'`(<")
                    (string/trimr "\"'`)>,;")))
        (def l (string/ascii-lower t))
        (when (or (string/has-prefix? "https://" l) (string/has-prefix? "hf://" l)
                  (string/has-prefix? "http://127.0.0.1" l) (string/has-prefix? "http://localhost" l))
          (set found t)))))
  found)

(defn- host-local-model-exec [ui args]
  (def r (protect (mox/host-exec (or (ui :host) "local") (string "mox local-model " args))))
  (cond
    (not (r 0)) @{:ok false :error (string (r 1))}
    (not (dictionary? (r 1))) @{:ok false :error "host-exec unavailable"}
    (let [x (r 1)
          out (string/trim (string (or (x :output) (x :stdout) "")))
          code (or (x :exit-code) 1)
          j (protect (mox/json-decode out))]
      (cond
        (and (j 0) (dictionary? (j 1)))
        (let [t (table ;(kvs (j 1)))] (unless (has-key? t :ok) (put t :ok (= code 0))) t)
        (= code 0) @{:ok true :raw out}
        @{:ok false :error (let [e (string/trim (string (or (x :error) (x :stderr) "")))]
                             (cond (not (empty? e)) e (not (empty? out)) out "local-model command failed"))}))))

(defn- clear-prompt-draft! [ui]
  (def pid (or (ui :pid) 0))
  (when (> pid 0)
    (def r (protect (mox/ipc-panel-get (mox/conn) pid)))
    (def body (if (and (r 0) (dictionary? (r 1))) (string (or ((r 1) :body) "")) ""))
    (when-let [at (last (string/find-all ">>> " body))]
      (protect (mox/ipc-replace-span (mox/conn) pid (+ at 4) (length body) "")))))

(defn switch-to-local-acp! [ui id update-tag]
  (put ui :provider "mox-local")
  (put ui :base-prov "mox-local")
  (put ui :transport "acp")
  (put ui :acp-agent "mox-local")
  (put ui :acp-modes @[])
  (put ui :acp-current-mode "")
  (put ui :acp-config-options @[])
  (put ui :acp-plan @[])
  (put ui :pending-permission nil)
  (put ui :model id)
  (put ui :active-model id)
  (when update-tag (protect (update-tag ui)))
  (when (> (or (ui :pid) 0) 0) (protect (mox/ipc-trigger-exec (mox/conn) "AgentResetWarm" (ui :pid)))))

(defn refresh-local-models! [ui &opt update-tag]
  (def r (host-local-model-exec ui "status --json"))
  (when (r :ok)
    (def prev (get-in ui [:local-dl :state]))
    (put ui :local-models (or (r :models) @[]))
    (put ui :local-active (string (or (r :active) "")))
    (put ui :local-llama-server (string (or (r :llama_server) "")))
    (put ui :local-ready (truthy? (r :ready)))
    (put ui :local-models-loaded true)
    (put ui :local-dl (r :download))
    (def st (get-in r [:download :state]))
    (put ui :local-dl-polling (= st "downloading"))
    (put ui :local-last-poll (os/clock :monotonic))
    (cond
      (and (= prev "downloading") (= st "done"))
      (let [id (or (get-in r [:download :id]) (r :active))]
        (switch-to-local-acp! ui id update-tag)
        (notice! ui (string "Downloaded and activated local model '" id "'. +Agent is now ready on mox-local (ACP).")
                 :success))
      (= st "error")
      (notice! ui (string "Model download failed: " (or (get-in r [:download :error]) "unknown error")) :warning)))
  (r :ok))

(defn start-download-url! [ui text update-tag clear-prompt]
  (def url (extract-model-url text))
  (if (not url)
    (notice! ui "No valid model URL found. Copy or type an https://.../*.gguf or hf://owner/repo/file.gguf URL first."
             :warning)
    (let [r (host-local-model-exec ui (string "start-download --json -- " (prov/quote-arg url)))]
      (if (not (r :ok))
        (notice! ui (string "Cannot start model download: " (or (r :error) "failed")) :warning)
        (do
          (when clear-prompt (clear-prompt-draft! ui))
          (put ui :show-local-models true)
          (put ui :local-dl (r :download))
          (put ui :local-dl-polling true)
          (notice! ui (string "Downloading local model from " url " ...") :info)
          (refresh-local-models! ui update-tag)
          true)))))

(defn cancel-download! [ui]
  (def r (host-local-model-exec ui "cancel-download --json"))
  (put ui :local-dl-polling false)
  (notice! ui "Cancelled local model download." :warning)
  (refresh-local-models! ui)
  (r :ok))

(defn activate-model! [ui id &opt update-tag]
  (def r (host-local-model-exec ui (string "use --json " (prov/quote-arg id))))
  (if (r :ok)
    (do (put ui :local-active id)
        (switch-to-local-acp! ui id update-tag)
        (notice! ui (string "Active local model set to '" id "' (mox-local ACP).") :success)
        true)
    (notice! ui (string "Failed activating model: " (or (r :error) "error")) :warning)))

(defn remove-model! [ui id delete-file]
  (def r (host-local-model-exec ui (string "remove " (if delete-file "--delete-file " "") "--json " (prov/quote-arg id))))
  (if (r :ok)
    (do (notice! ui (string "Removed local model '" id "'" (if delete-file " and deleted its .gguf file." ".")) :info)
        (refresh-local-models! ui)
        true)
    (notice! ui (string "Failed removing model: " (or (r :error) "error")) :warning)))

(defn poll-download-tick! [ui &opt update-tag]
  (when (and (ui :local-dl-polling) (>= (- (os/clock :monotonic) (or (ui :local-last-poll) 0)) 0.55))
    (refresh-local-models! ui update-tag)
    true))
