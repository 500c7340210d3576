# The control server: VMs, plumb rules, child processes, JSON, settings and hosts.

(defn- opt-flag
  ``Whether the option `k` is on in `opts`: given bare (followed by nothing or another
  keyword) or followed by a truthy value.``
  [opts k]
  (when-let [i (index-of k opts)]
    (def nx (get opts (inc i)))
    (or (= (inc i) (length opts)) (keyword? nx) (truthy? nx))))

(defn- opt-value [opts k] (when-let [i (index-of k opts)] (get opts (inc i))))

(defn- self-info []
  (def r (protect ((__mox_native "mox/vm-self"))))
  (if (and (r 0) (dictionary? (r 1))) (r 1) {}))

(defn mox/vm-recv
  ``The next mailbox message of VM `vm-id` (this VM by default) within `wait` ms
  (5000 by default), or nil.``
  [&opt wait vm-id conn]
  (mox/ctl-vm-recv (mox/ctl conn) (or vm-id (get (self-info) :id 0)) (or wait 5000)))

(defn mox/plumb-register
  ``Insert or replace the plumb rule `name` in the control server. Without :app and
  :panel, a program loaded from a .janet file names itself as the app.``
  [name &keys {:prefix prefix :pattern pattern :priority priority :app app :panel panel
               :action action :origin origin :conn conn}]
  (def source (get (self-info) :source ""))
  (def app (if (and (nil? app) (nil? panel) (string/has-suffix? ".janet" (string source))) source app))
  (mox/ctl-plumb-register (mox/ctl conn) name prefix pattern (or priority 0) app panel action origin))

(defn mox/plumb-context
  "The plumbed token's table during an on-plumb hook, else an empty table."
  []
  (or (get __mox_states__ :__plumb_ctx__) @{}))

(defn mox/proc-spawn
  ``Start `command` as a child of the control server; a table with :job-id and
  :os-pid. Its output is read according to :stream. The job ends when this VM is
  stopped (its panel closed, say).``
  [command &keys {:cwd cwd :stdin stdin :keep-stdin keep-stdin :stream stream :conn conn}]
  # This VM's id means this VM only on its own control server, not on one given as :conn.
  (def owner (if conn 0 (get (self-info) :id 0)))
  (mox/ctl-proc-spawn (mox/ctl conn) command (or cwd ".") stdin (truthy? keep-stdin) (or stream :raw) owner))

(defn- job-id [job] (if (dictionary? job) (job :job-id) job))

(defn mox/proc-poll
  "What the job did since the last poll, waiting up to `wait` ms (120 by default)."
  [job &opt wait conn]
  (mox/ctl-proc-poll (mox/ctl conn) (job-id job) (or wait 120) true))

(defn mox/proc-write
  "Write `data` to the job's standard input, closing it with :eof."
  [job data & opts]
  (mox/ctl-proc-write (mox/ctl (opt-value opts :conn)) (job-id job) data (truthy? (opt-flag opts :eof))))

(defn mox/proc-stop
  "Stop the job (SIGKILL with :kill)."
  [job & opts]
  (mox/ctl-proc-stop (mox/ctl (opt-value opts :conn)) (job-id job) (truthy? (opt-flag opts :kill))))

(defn mox/json-decode
  "The value of the JSON `text`, objects as tables with keyword keys."
  [text &opt conn]
  (mox/ctl-json-decode (mox/ctl conn) text false true))

(defn mox/json-encode
  ``The JSON text of `value`; with :claude-user a claude stream-json user-message line
  for the text `value`, with :pi-prompt a pi prompt line.``
  [value & opts]
  (def mode (cond (opt-flag opts :claude-user) 1 (opt-flag opts :pi-prompt) 2 0))
  (mox/ctl-json-encode (mox/ctl (opt-value opts :conn)) value mode))

(defn mox/setting
  "The stored setting `key`, or `dflt` when none is stored."
  [key &opt dflt conn]
  (def r (mox/ctl-settings (mox/ctl conn) 0 (string key) nil true))
  (if (and (indexed? r) (r 0)) (get r 1) dflt))

(defn mox/setting-set
  "Store `value` as the setting `key`; the value as stored."
  [key value &opt conn]
  (mox/ctl-settings (mox/ctl conn) 1 (string key) value true))

(defn mox/setting-del
  "Delete the setting `key`; true when it existed."
  [key &opt conn]
  (mox/ctl-settings (mox/ctl conn) 2 (string key) nil true))

(defmacro mox/defprefs
  ``Bind `name` to a table of the preferences of `app`: each key of `defaults` with the
  value stored as the setting "<app>/<key>" when there is one, else its default. Store a
  change with (mox/setting-set :<app>/<key> value). Without a settings service the
  defaults stand.``
  [name app defaults]
  ~(def ,name
     (let [prefs (table ;(kvs ,defaults))]
       (each k (keys prefs)
         (def [ok v] (protect (mox/setting (string ,app "/" k))))
         (when (and ok (not (nil? v))) (put prefs k v)))
       prefs)))

(defn mox/settings
  "Every stored user setting as a table."
  [&opt conn]
  (mox/ctl-settings (mox/ctl conn) 3 ":all" nil true))

# Host operations. An endpoint may carry the node's bearer token as its user part; no
# script needs it and none may read it, so it is cut out of every answer.

(defn __mox_endpoint_without_token
  "The endpoint `ep` without the user part of its address, where a token travels."
  [ep]
  (if-not (bytes? ep)
    ep
    (let [s (string ep)
          scheme (string/find "://" s)
          from (if scheme (+ scheme 3) 0)
          to (or (string/find "/" s from) (length s))
          at (last (string/find-all "@" (string/slice s from to)))]
      (if at (string (string/slice s 0 from) (string/slice s (+ from at 1))) s))))

(defn __mox_hosts_without_tokens
  "Cut the tokens out of every :endpoint of a host table; the table."
  [hosts]
  (when (dictionary? hosts)
    (each k [:connected :connecting :saved-offline]
      (each h (or (get hosts k) [])
        (when (and (table? h) (has-key? h :endpoint))
          (put h :endpoint (__mox_endpoint_without_token (h :endpoint)))))))
  hosts)

(defn- host-op [op &opt a b c conn]
  (mox/ctl-host-op (mox/ctl conn) op a b c))

(defn mox/hosts "The desktop's hosts, profiles' theme, agents and fonts." [&opt conn]
  (__mox_hosts_without_tokens (host-op 1 nil nil nil conn)))

(defn mox/profiles "The active and saved profiles." [&opt conn]
  (host-op 2 nil nil nil conn))

(defn mox/host-ls "The entries of the directory `path` on `host`." [host &opt path conn]
  (host-op 3 host (or path ".") "" conn))

(defn mox/mux-status "The jobs of `host`'s multiplexer." [&opt host conn]
  (host-op 4 (or host "local") nil nil conn))

(defn mox/host-sysmon "A system-monitor report of `host`." [host &keys {:sort sort :filter filter :conn conn}]
  (host-op 5 host (string (or sort "cpu")) (or filter "") conn))

(defn mox/host-signal "Send `signal` (SIGTERM by default) to `pid` on `host`." [host pid &opt signal conn]
  (host-op 6 host (string pid) (string (or signal "SIGTERM")) conn))

(defn mox/host-dir-sync "Record a tree panel's host, root, filter and expanded directories."
  [panel-id host root filter expanded &opt conn]
  (host-op 7 (string panel-id) host
           (string root "\t" (or filter "") "\t" (string/join (map string (or expanded [])) "\n")) conn))

(defn mox/workspace-action "Ask the daemon to run the workspace action `action`."
  [action &opt arg origin conn]
  (host-op 8 action (or arg "") (string (or origin "")) conn))

(defn mox/host-exec "Run the shell `command` on `host` and wait for it."
  [host command &keys {:cwd cwd :stdin stdin :conn conn}]
  (host-op 9 host command (if stdin (string (or cwd ".") "\0" stdin) (or cwd ".")) conn))

(defn mox/host-read "The contents of the file `path` on `host`." [host path &opt conn]
  (host-op 10 host path "" conn))

(defn mox/host-write "Write `data` to the file `path` on `host`." [host path data &opt conn]
  (host-op 11 host path data conn))

(defn mox/host-agents "The agent tools found on `host`." [&opt host conn]
  (host-op 12 (or host "local") nil nil conn))

(defn mox/introspect
  ``The workspace's memory, VMs, panels and hosts in one table; with :ping false no
  host is asked for its latency.``
  [&keys {:ping ping :conn conn}]
  (host-op 13 (if (= ping false) "no-ping" "") nil nil conn))

(defn- copy-request-json
  ``The host-copy request table as the daemon reads it: keyword or string keys, the key names
  with dashes or underscores (:src-host or :src_host), a single path for :src-paths allowed.``
  [req conn]
  (def out @{})
  (eachp [k v] req
    (def key (string/replace-all "-" "_" (string k)))
    (put out key (if (and (= key "src_paths") (bytes? v)) [(string v)] v)))
  (mox/json-encode out :conn conn))

(defn mox/host-copy
  ``Start copying :src-paths of :src-host into :dst-path of :dst-host as a background job
  (:overwrite, :preserve-mode, :exclude); {:ok true :job-id n} or {:ok false :error text}.``
  [req &opt conn]
  (host-op 14 (if (bytes? req) (string req) (copy-request-json req conn)) nil nil conn))

(defn mox/host-copy-list "The copy jobs, each a table from :id to :elapsed-s." [&opt conn]
  (host-op 15 "list" nil nil conn))

(defn mox/host-copy-cancel "Cancel the copy job `id`; {:ok true} when it was running." [id &opt conn]
  (host-op 15 "cancel" (string id) nil conn))

(defn mox/host-copy-clear "Forget the copy jobs that have ended." [&opt conn]
  (host-op 15 "clear" nil nil conn))

(defn mox/dir-panels "The open directory-tree panels: :panel-id, :host and :root of each." [&opt conn]
  (host-op 16 nil nil nil conn))

(defn mox/vfs-stat "The stat table of `path` on `host`." [host path &opt conn]
  (host-op 17 "stat" host path conn))

(defn mox/vfs-mkdir "Make the directory `path` and its parents on `host`." [host path &opt conn]
  (host-op 17 "mkdir" host path conn))

(defn mox/vfs-rm "Remove the file or empty directory `path` on `host`." [host path &opt conn]
  (host-op 17 "rm" host path conn))

(defn mox/vfs-rename "Rename `src` to `dst` on `host`." [host src dst &opt conn]
  (host-op 17 "rename" host (string src "\0" dst) conn))

(def mox/vfs-ls "The entries of the directory `path` on `host`." mox/host-ls)
(def mox/vfs-read "The contents of the file `path` on `host`." mox/host-read)
(def mox/vfs-write "Write `data` to the file `path` on `host`." mox/host-write)
(def mox/vfs-copy "Start a copy job between hosts (see mox/host-copy)." mox/host-copy)
