# +Git: the state of the workspace's Git repository in one panel: branch, changed files and
# the last commits. Run it again (or `Git @host`) to refresh; `Git @host` shows that host's.

(mox/defstate st @{:host (or (get (dyn :args @[]) 1) "local")})

(defn sh [cmd]
  (def r (mox/host-exec (st :host) cmd))
  (string/trimr (string (or (r :output) (r :stdout) "") (or (r :error) (r :stderr) ""))))

(defn- in-repository?
  "Whether the host's workspace root lies in a Git work tree: every other question asked outside
  one only repeats git's complaint."
  []
  (= (sh "git rev-parse --is-inside-work-tree 2>/dev/null") "true"))

(defn show []
  (def head (string "[+Git · " (st :host) "]\n\n"))
  (mox/panel-upsert "+Git" :badge "GIT" :tag "+Git  Del | "
                    :body (if (in-repository?)
                            (string head
                                    "Branch:  " (sh "git rev-parse --abbrev-ref HEAD 2>&1") "\n\n"
                                    "Changes:\n" (let [s (sh "git status --short 2>&1")] (if (empty? s) "  (clean)" s)) "\n\n"
                                    "Recent commits:\n" (sh "git log --oneline --graph -15 2>&1") "\n")
                            (string head "Not a Git repository: the workspace root is in no Git work tree.\n"))))

# The desktop names the host chosen for the app once it has started.
(defn on-exec [word &opt arg &]
  (when (and (= word "SelectHost") arg (not (empty? arg)))
    (put st :host arg)
    (show)
    true))

(show)
