# +Git: the state of the workspace's Git repository in one panel: branch, changed files and
# the last commits. Run it again (or `Run @host`) to refresh.

(def host (or (get (dyn :args @[]) 1) "local"))

(defn sh [cmd]
  (def r (mox/host-exec host cmd))
  (string/trimr (string (or (r :output) (r :stdout) "") (or (r :error) (r :stderr) ""))))

(def body
  (string "[+Git · " host "]\n\n"
          "Branch:  " (sh "git rev-parse --abbrev-ref HEAD 2>&1") "\n\n"
          "Changes:\n" (let [s (sh "git status --short 2>&1")] (if (empty? s) "  (clean)" s)) "\n\n"
          "Recent commits:\n" (sh "git log --oneline --graph -15 2>&1") "\n"))

(mox/panel-upsert "+Git" :badge "GIT" :tag "+Git  Del | " :body body)
