# +Mux: the multiplexer job table of one host, a stateless system actor of the __mux_ family.
# The daemon calls open-panel when the user opens +Mux and refresh-panel when jobs change.
# `MuxSource` opens this source.

(def- header "#JOB    STATUS      PID          ELAPSED      OUTPUT  TARGET      COMMAND\n")
(def- hint
  "  Select a `#JOB` row and middle-click `Logs`, `Stop`, or `Kill` (or run `Bg <cmd>` after `|`).\n\n")
(def- no-jobs "  (no multiplexed jobs yet — run `!cmd` or `Bg <command>` in any tag bar)\n")

(defn format-size [n]
  (def n (or n 0))
  (cond
    (< n 1024) (string/format "%d B" n)
    (< n 1048576) (string/format "%.1f KB" (/ n 1024))
    (< n 1073741824) (string/format "%.1f MB" (/ n 1048576))
    (string/format "%.1f GB" (/ n 1073741824))))

(defn- known [v] (and v (not= (string v) "")))

(defn- one-line [s]
  (string/replace-all "\n" " " (string/replace-all "\t" " " (string (or s "")))))

(defn render-body
  "The +Mux body for a status table of `mox/mux-status`."
  [st]
  (if (st :error)
    (string "Mux error: " (st :error) "\n")
    (let [jobs (or (st :jobs) [])
          running (count |(= ($ :status) "RUNNING") jobs)
          badge (or (st :badge) (st :host) "local")
          daemon (st :daemon-build)
          staged (st :staged-build)
          buf @""]
      (buffer/push buf "[Multiplexer · " badge " · " (string running) " running / " (string (length jobs)) " total")
      (when (known daemon) (buffer/push buf " · build " daemon))
      (buffer/push buf "]\n")
      (when (and (known daemon) (known staged) (not= daemon staged))
        (buffer/push buf "  ! Newer mox-node binary staged (" daemon " -> " staged
                     ") — click `UpgradeNode` for 0-downtime execv upgrade.\n"))
      (buffer/push buf hint)
      (if (empty? jobs)
        (buffer/push buf no-jobs)
        (do
          (buffer/push buf header)
          (each j jobs
            (buffer/push buf (string/format "#%-5d  %-10s  %-8d  %7.1fs  %10s  %-10s  %s\n"
                                            (or (j :id) 0) (or (j :status) "RUNNING") (or (j :os-pid) 0)
                                            (or (j :elapsed) 0.0) (format-size (j :bytes-out))
                                            (or (j :target) "headless") (one-line (j :cmd)))))))
      (string buf))))

(defn- primary-host []
  (def [ok h] (protect (mox/hosts)))
  (string/ascii-lower (string (or (and ok (dictionary? h) (h :primary)) "local"))))

(defn- title-of [host]
  (if (= host (primary-host)) "+Mux" (string "@" host ":+Mux")))

(defn- tag-of [title st]
  (string title "  Refresh  Logs  Stop  " (if (st :is-remote) "UpgradeNode  " "") "Del | "))

(defn- status-of [host]
  (def [ok st] (protect (mox/mux-status host)))
  (cond
    (not ok) @{:error (string st)}
    (dictionary? st) st
    @{:error "no status"}))

(defn- find-panel [title]
  (def lt (string/ascii-lower title))
  (find |(and (= ($ :badge) "MUX") (= (string/ascii-lower ($ :title)) lt)) (mox/ipc-panels (mox/conn))))

(defn- host-of [host]
  (def h (string/trim (string (or host ""))))
  (if (= h "") "local" h))

(defn open-panel
  "Open or update the +Mux panel of `host`; its panel id."
  [host &opt focus]
  (def host (host-of host))
  (def st (status-of host))
  (def title (title-of (string/ascii-lower host)))
  (def body (render-body st))
  (def c (mox/conn))
  (if-let [p (find-panel title)]
    (let [id (p :id)]
      (mox/ipc-set-body c id body false (min (or (p :caret) 0) (length body)))
      (unless (= (string focus) "0") (mox/ipc-focus c id))
      id)
    (let [id (mox/panel-open :title title :badge "MUX" :accent :cyan :mode :mono :place :right :width :half
                             :track false :tag (tag-of title st) :body body)]
      (mox/workspace-action "mark-host" (string id "\t" host) id)
      id)))

(defn refresh-panel
  "Redraw the +Mux panel of `host` when it is open and its text changed."
  [host]
  (def host (host-of host))
  (when-let [p (find-panel (title-of (string/ascii-lower host)))]
    (def body (render-body (status-of host)))
    (unless (= body (p :body))
      (mox/ipc-set-body (mox/conn) (p :id) body false (min (or (p :caret) 0) (length body)))))
  true)
