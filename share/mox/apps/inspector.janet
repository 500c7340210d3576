# +Inspect: what the workspace is running: the control server's Janet VMs, the desktop's
# panels with the size of their text, and how long a round trip to each connected host takes.

(defn vm-lines []
  (def [ok vms] (protect (mox/ctl-vm-list (mox/ctl))))
  (if ok (map |(string/format "  #%-4d %s" ($ :id) ($ :name)) vms) @["  (no control server)"]))

(defn panel-lines []
  (map |(string/format "  %-6d %-12s %8d B  %s" ($ :id) ($ :badge) (length ($ :body)) ($ :title))
       (mox/ipc-panels (mox/conn))))

(defn host-lines []
  (def hosts (mox/hosts))
  (map (fn [h]
         (def t0 (os/clock :monotonic))
         (protect (mox/host-ls (h :alias) "."))
         (string/format "  %-12s %7.1f ms" (h :alias) (* 1000 (- (os/clock :monotonic) t0))))
       (or (hosts :connected) @[])))

(def body
  (string "[+Inspect]\n\nJanet VMs:\n" (string/join (vm-lines) "\n")
          "\n\nPanels:\n" (string/join (panel-lines) "\n")
          "\n\nHost latency (one directory listing):\n" (string/join (host-lines) "\n") "\n"))

(mox/panel-upsert "+Inspect" :badge "INSPECT" :tag "+Inspect  Del | " :body body)
