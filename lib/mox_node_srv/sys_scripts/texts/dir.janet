# Directory tree panels (badge TREE) on any host: a system actor of the __dir_ family that keeps
# one tree state per panel and lists directories through the daemon's host operations, so local
# and remote trees behave alike. `DirSource` opens this source.

(mox/defstate dir-trees @{:by-pid @{}})

(def- noisy-dirs {".git" true "_build" true "node_modules" true ".cache" true})
(def- max-render-depth 16)
(def- search-max-visits 256)
(def- search-max-depth 8)
(def- search-descend-depth 6)
(def- expand-all-depth 3)
(def- expand-all-max 96)
(def- size-column 34)
(def- tag-words "  Up  Mox  Get  New  Del | ")

# ---------------------------------------------------------------------------------------------
# Paths

(defn- drive-letter? [c]
  (or (and (>= c (chr "a")) (<= c (chr "z"))) (and (>= c (chr "A")) (<= c (chr "Z")))))

(defn- drive-path? [p]
  (and (>= (length p) 2) (drive-letter? (p 0)) (= (p 1) (chr ":"))))

(defn- drive-root? [p]
  (and (= (length p) 3) (drive-path? p) (= (p 2) (chr "/"))))

(defn- absolute? [p] (or (string/has-prefix? "/" p) (drive-path? p)))

(defn- home-path? [p] (or (= p "~") (string/has-prefix? "~/" p)))

(defn- fold-parts
  "The parts of `body` without empty parts and \".\"; \"..\" drops the part before it, or
  stays as a leading part when `keep-up` and nothing is left to drop."
  [body keep-up]
  (def out @[])
  (each part (string/split "/" body)
    (cond
      (or (= part "") (= part ".")) nil
      (= part "..") (if (and (not (empty? out)) (not= (last out) ".."))
                      (array/pop out)
                      (when keep-up (array/push out "..")))
      (array/push out part)))
  out)

(defn norm-path
  "The normal form of a path: drive, absolute, home or relative, with \".\" and \"..\" folded."
  [path]
  (def s (string/trim (string/replace-all "\\" "/" (string (or path "")))))
  (cond
    (or (= s "") (= s ".") (= s "./")) "."
    (drive-path? s) (string (string/slice s 0 2) "/" (string/join (fold-parts (string/slice s 2) false) "/"))
    (string/has-prefix? "/" s) (string "/" (string/join (fold-parts s false) "/"))
    (home-path? s) (let [parts (fold-parts (string/slice s 1) true)]
                     (if (empty? parts) "~" (string "~/" (string/join parts "/"))))
    (let [parts (fold-parts s true)]
      (if (empty? parts) "." (string/join parts "/")))))

(defn join-path
  "`name` under the directory `dir`, normalised; an absolute, drive or home name stands alone."
  [dir name]
  (def n (string (or name "")))
  (cond
    (or (= n "") (= n ".")) (norm-path dir)
    (or (absolute? n) (home-path? n)) (norm-path n)
    (= dir ".") (norm-path n)
    (= dir "/") (norm-path (string "/" n))
    (drive-root? dir) (norm-path (string dir n))
    (norm-path (string dir "/" n))))

(defn beneath
  "The path of `target` relative to `root`, or nil when it does not lie beneath it."
  [root target]
  (cond
    (= root target) "."
    (= root ".") (when (and (not (absolute? target)) (not (home-path? target))
                            (not= target "..") (not (string/has-prefix? "../" target)))
                   target)
    (= root "/") (when (string/has-prefix? "/" target) (string/slice target 1))
    (drive-root? root) (when (string/has-prefix? root target) (string/slice target (length root)))
    (string/has-prefix? (string root "/") target) (string/slice target (+ 1 (length root)))))

# ---------------------------------------------------------------------------------------------
# Hosts, read once per entry call

(var- hosts-info nil)

(defn- hosts []
  (unless hosts-info
    (set hosts-info (let [[ok v] (protect (mox/hosts))] (if (and ok (dictionary? v)) v @{}))))
  hosts-info)

(defn- primary-host [] (string/ascii-lower (string (or (get (hosts) :primary) "local"))))

(defn- host-entry [host]
  (find |(= (string/ascii-lower (string (or ($ :alias) ""))) host) (or (get (hosts) :connected) [])))

(defn host-root
  "The normalised root of the connected host `host`, empty when unknown."
  [host]
  (def h (host-entry host))
  (def r (when h (or (h :root) (when (= host "local") (h :endpoint)))))
  (if (and r (not= (string r) "")) (norm-path r) ""))

(defn- local-host? [host]
  (def h (host-entry host))
  (if h (truthy? (h :is-local)) (= host "local")))

(defn- user-home [] (or (os/getenv "HOME") (os/getenv "USERPROFILE")))

(defn canon
  "The host-canonical form of `path`: relative to the host root where it lies beneath it."
  [host path &opt root]
  (var p (norm-path path))
  (when (and (home-path? p) (local-host? host) (user-home))
    (set p (join-path (norm-path (user-home)) (if (= p "~") "." (string/slice p 2)))))
  (def r (or root (host-root host)))
  (cond
    (or (not (absolute? r)) (home-path? p)) p
    (= p r) "."
    (and (absolute? p) (not= r "/") (not (drive-root? r)) (string/has-prefix? (string r "/") p))
    (string/slice p (+ 1 (length r)))
    p))

(defn- full-path [host path]
  (def r (host-root host))
  (if (and (not (absolute? path)) (not (home-path? path)) (absolute? r)) (join-path r path) path))

(defn- fs-root? [host root]
  (def f (full-path host root))
  (or (= f "/") (drive-root? f)))

(defn- display-dir [host root]
  (def base (if (= root ".") "./" (if (string/has-suffix? "/" root) root (string root "/"))))
  (if (= host (primary-host)) base (string "@" host ":" base)))

(defn- tag-word
  "A path as a tag writes it: in single quotes, with a quote doubled, when it holds a blank or a
  bar or opens with a quote, so that the tag's first word is all of it."
  [p]
  (if (or (string/has-prefix? "'" p) (peg/find '(set " \t\n\r\f|") p))
    (string "'" (string/replace-all "'" "''" p) "'")
    p))

(def- quoted-path-end
  "Where a tag's quoted path word ends; where its first word starts when that is not quoted."
  (peg/compile ~(* (any (set " \t\n\r\f")) (? (* "'" (any (+ "''" (if-not "'" 1))) "'")) ($))))

(defn- tag-of [host st]
  (string (tag-word (display-dir host (st :root))) tag-words "Filter " (st :filter)))

# ---------------------------------------------------------------------------------------------
# Listings

(defn- entry-before? [a b]
  (def ad (truthy? (a :dir)))
  (def bd (truthy? (b :dir)))
  (def al (string/ascii-lower (a :name)))
  (def bl (string/ascii-lower (b :name)))
  (cond
    (not= ad bd) ad
    (not= al bl) (< al bl)
    (< (a :name) (b :name))))

(defn- list-host
  "[ok entries-or-error] of the directory `path` (host-canonical) on `host`."
  [host path]
  (def [ok r] (protect (mox/host-ls host path)))
  (cond
    (not ok) [false (string r)]
    (and (dictionary? r) (r :ok))
    [true (sort (map |@{:name (string ($ :name)) :dir (truthy? ($ :dir)) :size (or ($ :size) 0)
                        :kind (when ($ :kind) (string ($ :kind)))}
                     (or (r :entries) []))
                entry-before?)]
    [false (string (or (and (dictionary? r) (r :error)) "cannot list"))]))

(defn- listing
  "The cached entries of the relative directory `rel`; a failed listing counts as empty."
  [st rel]
  (def cache (st :cache))
  (or (get cache rel)
      (let [[ok es] (list-host (st :host) (join-path (st :root) rel))
            v (if ok es @[])]
        (put cache rel v)
        v)))

# ---------------------------------------------------------------------------------------------
# Rendering

(defn format-size [n]
  (def n (or n 0))
  (cond
    (< n 1024) (string/format "%d B" n)
    (< n 1048576) (string/format "%.1f KB" (/ n 1024))
    (< n 1073741824) (string/format "%.1f MB" (/ n 1048576))
    (string/format "%.1f GB" (/ n 1073741824))))

(defn- indent [depth] (string/repeat "  " depth))

(defn- child-rel [rel name] (if (= rel ".") name (string rel "/" name)))

(defn- file-line [depth e]
  (def ind (indent depth))
  (def pad (max 2 (- size-column (+ (length ind) 4 (length (e :name))))))
  # A special file (a named pipe) has no size worth showing: its kind stands in that column.
  (string ind "    " (e :name) (string/repeat " " pad) (or (e :kind) (format-size (e :size)))))

(defn- dir-line [depth name open]
  (string (indent depth) (if open "[-] " "[+] ") name "/"))

(defn- filter-rows
  "The rows of a filtered search below `rel`: [line focus-path focus-column] triples."
  [st rel depth needle counter]
  (def out @[])
  (when (and (< (counter :n) search-max-visits) (<= depth search-max-depth))
    (put counter :n (+ 1 (counter :n)))
    (each e (listing st rel)
      (def path (child-rel rel (e :name)))
      (def hit (or (string/find needle (string/ascii-lower (e :name)))
                   (string/find needle (string/ascii-lower path))))
      (if (e :dir)
        (let [expanded (get (st :expanded) path)
              searched (and (< depth search-descend-depth)
                            (or (not (get noisy-dirs (e :name))) expanded hit))
              sub (if searched (filter-rows st path (+ depth 1) needle counter) @[])]
          (cond
            (not (empty? sub))
            (do (array/push out [(dir-line depth (e :name) true) path (* 2 depth)])
              (array/concat out sub))
            hit (array/push out [(dir-line depth (e :name) expanded) path (* 2 depth)])))
        (when hit (array/push out [(file-line depth e) path (+ 4 (* 2 depth))])))))
  out)

(defn- plain-rows [st rel depth]
  (def out @[])
  (def es (listing st rel))
  (when (and (empty? es) (> depth 0))
    (array/push out [(string (indent depth) "    (empty)") nil 0]))
  (each e es
    (def path (child-rel rel (e :name)))
    (if (e :dir)
      (let [open (and (get (st :expanded) path) (< depth max-render-depth))]
        (array/push out [(dir-line depth (e :name) open) path (* 2 depth)])
        (when open (array/concat out (plain-rows st path (+ depth 1)))))
      (array/push out [(file-line depth e) path (+ 4 (* 2 depth))])))
  out)

# Not named `render`: the VM would take that for the program's draw hook and call it with the
# whole store of trees after every entry call that drew nothing.
(defn render-tree
  "[body focus-offset] of the tree state; the offset is 0 when the focus row is not shown."
  [st &opt focus]
  (def rows @[])
  (unless (fs-root? (st :host) (st :root)) (array/push rows ["../" ".." 0]))
  (def f (st :filter))
  (if (= f "")
    (let [sub (plain-rows st "." 0)]
      (if (and (empty? (listing st ".")))
        (array/push rows ["(empty directory)" nil 0])
        (array/concat rows sub)))
    (let [sub (filter-rows st "." 0 (string/ascii-lower f) @{:n 0})]
      (if (empty? sub)
        (array/push rows [(string/format "(no entries matching %j)" f) nil 0])
        (array/concat rows sub))))
  (var at 0)
  (var offset 0)
  (def buf @"")
  (each [line path col] rows
    (when (and focus path (= path focus)) (set offset (+ at col)))
    (buffer/push buf line "\n")
    (set at (+ at (length line) 1)))
  [(string/trimr (string buf) "\n") offset])

# ---------------------------------------------------------------------------------------------
# Rows of a rendered body

(defn- leading-spaces [line]
  (var n 0)
  (while (and (< n (length line)) (= (line n) (chr " "))) (++ n))
  n)

(defn resolve-row
  "The row at `offset` of a tree body under `root`: {:kind :parent}, {:kind :dir :path :open}
  or {:kind :file :path}; nil when the offset is on no row."
  [body offset]
  (def lines (string/split "\n" body))
  (var start 0)
  (var target nil)
  (for i 0 (length lines)
    (def end (+ start (length (lines i))))
    (when (and (nil? target) (<= start offset) (<= offset end)) (set target i))
    (set start (+ end 1)))
  (when target
    (def stack @[])
    (var found nil)
    (for i 0 (+ target 1)
      (def line (lines i))
      (def sp (leading-spaces line))
      (def rest (string/slice line sp))
      (def is-target (= i target))
      (cond
        (= (string/trimr line) "../") (when is-target (set found {:kind :parent}))
        (or (= (string/trim line) "") (string/has-prefix? "(" (string/trim line))) nil
        (or (string/has-prefix? "[+] " rest) (string/has-prefix? "[-] " rest))
        (let [depth (math/floor (/ sp 2))
              name (string/trimr (string/trimr (string/slice rest 4)) "/")
              open (string/has-prefix? "[-] " rest)]
          (while (> (length stack) depth) (array/pop stack))
          (def path (join-path (if (empty? stack) "." (last stack)) name))
          (cond
            is-target (set found {:kind :dir :path path :open open})
            open (array/push stack path)))
        (and is-target (>= sp 4))
        (let [depth (math/floor (/ (- sp 4) 2))
              cut (string/find "  " rest)
              name (string/trim (if cut (string/slice rest 0 cut) rest))]
          (while (> (length stack) depth) (array/pop stack))
          (set found {:kind :file :path (join-path (if (empty? stack) "." (last stack)) name)}))))
    found))

# ---------------------------------------------------------------------------------------------
# States and drawing

(defn- trees [] (dir-trees :by-pid))

(defn- sorted-expanded [st] (sort (keys (st :expanded))))

(defn- new-state [host root]
  @{:host host :root root :filter "" :expanded @{} :cache @{}})

(defn- state-from-title
  "A tree state read from a panel title \"@host:path\" or \"path\"."
  [title]
  (var host "local")
  (var path (string/trim (string (or title "."))))
  (when (string/has-prefix? "@" path)
    (when-let [c (string/find ":" path)]
      (set host (string/ascii-lower (string/slice path 1 c)))
      (set path (string/slice path (+ c 1)))))
  (when (and (string/has-suffix? "/" path) (not= path "/") (not (drive-root? path)))
    (set path (string/slice path 0 -2)))
  (new-state host (canon host (if (= path "") "." path))))

(defn- title-host [title]
  (def t (string (or title "")))
  (if (and (string/has-prefix? "@" t) (string/find ":" t))
    (string/ascii-lower (string/slice t 1 (string/find ":" t)))
    "local"))

(defn- panel-of [pid]
  (def [ok p] (protect (mox/ipc-panel-get (mox/conn) pid)))
  (when ok p))

(defn- state-of [pid &opt panel]
  (or (get (trees) pid)
      (when-let [p (or panel (panel-of pid))]
        (def st (state-from-title (p :title)))
        (put (trees) pid st)
        st)))

(defn- report-sync [pid st]
  (protect (mox/host-dir-sync pid (st :host) (st :root) (st :filter) (sorted-expanded st))))

(defn- sync-and-draw
  "Redraw the tree of panel `pid`: with :tag also its look and tag; the caret goes to :caret,
  else to the row of :focus, else stays where it was."
  [pid st &keys {:tag with-tag :focus focus :caret caret}]
  (def c (mox/conn))
  (when with-tag
    (mox/ipc-set-meta c pid "TREE" :green :dir)
    (mox/ipc-clear-outputs c pid)
    (mox/ipc-set-tag c pid (tag-of (st :host) st)))
  (def [body offset] (render-tree st focus))
  (def len (length body))
  (def at
    (cond
      caret (max 0 (min len caret))
      focus offset
      (let [p (panel-of pid)] (max 0 (min len (or (and p (p :caret)) 0))))))
  (mox/ipc-set-body c pid body false at)
  (report-sync pid st)
  true)

(defn- shown-path [host path]
  (if (= host "local") path (string "@" host ":" path)))

(defn- expand-ancestors
  "Expand `rel` and every directory above it, dropping each from the cache."
  [st rel]
  (var p rel)
  (while (and p (not= p "."))
    (put (st :expanded) p true)
    (put (st :cache) p nil)
    (def slash (last (string/find-all "/" p)))
    (set p (if slash (string/slice p 0 slash) nil))))

(defn- reroot
  "Make `root` the root of the tree, seeding the cache with its listing when given."
  [st root entries]
  (unless (= root (st :root)) (put st :expanded @{}))
  (put st :root root)
  (put st :cache (if entries @{"." entries} @{})))

# ---------------------------------------------------------------------------------------------
# Entry functions

(defn- tree-panels []
  (def [ok ps] (protect (mox/ipc-panels (mox/conn))))
  (if ok (filter |(= ($ :mode) :dir) ps) @[]))

(defn- panel-host [p]
  (if-let [st (get (trees) (p :id))] (st :host) (title-host (p :title))))

(defn- open-path [host path]
  (mox/workspace-action "open-path" (string host "\t" path)))

(defn- tree-status [verb host path]
  (mox/status (string "tree " verb " → " (shown-path host path) "/")))

(defn open-dir
  "Show `path` on `host` in a tree panel; the panel id, or nil when it is not a directory."
  [host path &opt force-new in-place]
  (set hosts-info nil)
  (def host (let [h (string/ascii-lower (string/trim (string (or host ""))))] (if (= h "") "local" h)))
  (def target (canon host (or path ".")))
  (def [ok entries] (list-host host target))
  (if (not ok)
    # What cannot be listed may be a file; on a host that is gone it is nothing: opening it as a
    # path would connect that host again, undoing a disconnect made while the tree was opening.
    (do (set hosts-info nil)
      (if (host-entry host)
          (open-path host target)
          (mox/status (string "tree: host not connected: @" host)))
      nil)
    (let [in-place (scan-number (string (or in-place "0")))
          pid (cond
                (and in-place (> in-place 0)) in-place
                (= (string force-new) "1") nil
                (when-let [p (find |(= (panel-host $) host) (tree-panels))] (p :id)))]
      (if pid
        (let [st (or (state-of pid) (new-state host target))]
          (put (trees) pid st)
          (put st :host host)
          (mox/workspace-action "mark-host" (string pid "\t" host) pid)
          (def rel (beneath (full-path host (st :root)) (full-path host target)))
          (def in-ws (beneath (full-path host ".") (full-path host target)))
          (cond
            (and in-place (> in-place 0))
            (do (reroot st target entries) (sync-and-draw pid st :tag true :caret 0))
            (= rel ".")
            (do (put (st :cache) "." entries) (sync-and-draw pid st :tag true))
            rel
            (do (expand-ancestors st rel) (sync-and-draw pid st :tag true :focus rel))
            in-ws
            (do (reroot st "." nil) (expand-ancestors st in-ws)
              (sync-and-draw pid st :tag true :focus in-ws))
            (do (reroot st target entries) (sync-and-draw pid st :tag true :caret 0)))
          (mox/ipc-focus (mox/conn) pid)
          (mox/status (string "tree → " (display-dir host (st :root))))
          pid)
        (let [st (new-state host target)]
          (put (st :cache) "." entries)
          (def [body _] (render-tree st))
          (def title (display-dir host target))
          (def id (mox/panel-open :title title :badge "TREE" :accent :green :mode :dir :place :right
                                  :width :third :track false :tag (tag-of host st) :body body))
          (put (trees) id st)
          (mox/workspace-action "mark-host" (string id "\t" host) id)
          (report-sync id st)
          (mox/status (string "tree → " title))
          id)))))

(defn restore-panel
  "Rebuild the tree of an existing panel from what the daemon recorded; nil for no panel."
  [pid host root filter expanded caret]
  (set hosts-info nil)
  (def pid (or (scan-number (string (or pid ""))) 0))
  (when (> pid 0)
    (def host (let [h (string/ascii-lower (string/trim (string (or host ""))))] (if (= h "") "local" h)))
    (def st (new-state host (canon host (or root "."))))
    (put st :filter (string/trim (string (or filter ""))))
    (each line (string/split "\n" (string (or expanded "")))
      (def p (string/trim line))
      (unless (= p "") (put (st :expanded) p true)))
    (put (trees) pid st)
    (sync-and-draw pid st :tag true :caret (or (scan-number (string (or caret ""))) 0))
    true))

(defn refresh-host
  "Empty the caches of the tree panels of `host` and redraw them."
  [host]
  (set hosts-info nil)
  (def host (string/ascii-lower (string/trim (string (or host "local")))))
  (each p (tree-panels)
    (def st (get (trees) (p :id)))
    (when (and st (= (st :host) host))
      (put st :cache @{})
      (sync-and-draw (p :id) st)))
  true)

(defn on-panel-closed [pid]
  (put (trees) (or (scan-number (string (or pid ""))) 0) nil)
  true)

(defn- go-up [pid st]
  (def host (st :host))
  (if (fs-root? host (st :root))
    (mox/status (string "already at filesystem root (" (display-dir host (st :root)) ")"))
    (let [old-full (full-path host (st :root))
          parent (canon host (join-path old-full ".."))
          [ok entries] (list-host host parent)]
      (if (not ok)
        (mox/status (string "Up failed: " (or entries parent)))
        (let [old-rel (or (beneath (full-path host parent) old-full) ".")
              expanded @{}]
          (unless (= old-rel ".")
            (put expanded old-rel true)
            (each e (keys (st :expanded)) (put expanded (join-path old-rel e) true)))
          (put st :root parent)
          (put st :expanded expanded)
          (put st :cache @{"." entries})
          (sync-and-draw pid st :tag true :focus old-rel)
          (mox/status (string "tree up → " (display-dir host parent))))))))

(defn- act-on-row
  "Toggle, expand or collapse (`how`) the row `row` of panel `pid`."
  [pid st row how]
  (case (row :kind)
    :parent (go-up pid st)
    :file (open-path (st :host) (join-path (st :root) (row :path)))
    :dir
    (let [path (row :path)
          filtering (not= (st :filter) "")
          open (if filtering (row :open) (truthy? (get (st :expanded) path)))
          expand (case how :expand true :collapse false (not open))]
      (if expand
        (do (put (st :expanded) path true) (put (st :cache) path nil))
        (do (put (st :expanded) path nil) (when filtering (put st :filter ""))))
      (sync-and-draw pid st :tag (= (st :filter) "") :focus path)
      (tree-status (if expand "expanded" "collapsed") (st :host) path))))

(defn- expand-all [st]
  (def tally @{:n 0})
  (defn walk [rel depth]
    (when (< depth expand-all-depth)
      (each e (listing st rel)
        (when (and (e :dir) (< (tally :n) expand-all-max))
          (def path (child-rel rel (e :name)))
          (unless (and (get noisy-dirs (e :name)) (not (get (st :expanded) path)))
            (put (st :expanded) path true)
            (put tally :n (+ 1 (tally :n)))
            (walk path (+ depth 1)))))))
  (walk "." 0)
  (tally :n))

(defn- mox-home-for [host]
  (if (local-host? host)
    (let [h (os/getenv "MOX_HOME")]
      (if (and h (not= (string/trim h) "")) (norm-path h) "~/.mox"))
    (if (first (list-host host "~/.mox")) "~/.mox" ".mox")))

(defn- tag-filter
  "The filter typed after the first \"|\" past the path word, when that text starts with Filter."
  [tag]
  (def tag (or tag ""))
  (def bar (string/find "|" tag (first (peg/match quoted-path-end tag))))
  (when bar
    (def after (string/trim (first (string/split "\n" (string/slice tag (+ bar 1))))))
    (when (string/has-prefix? "Filter" after)
      (string/trim (string/slice after 6)))))

(defn- set-filter [pid st arg]
  (def p (panel-of pid))
  (def typed (string/trim (string (or arg ""))))
  (var f typed)
  (when (= typed "")
    (def from-tag (or (tag-filter (and p (p :tag))) ""))
    (set f (if (= from-tag (st :filter)) "" from-tag)))
  (put st :filter f)
  (sync-and-draw pid st :tag true)
  (mox/status (if (= f "") "tree filter cleared" (string/format "tree filter → %j" f))))

(defn- caret-row [pid]
  (when-let [p (panel-of pid)] (resolve-row (p :body) (or (p :caret) 0))))

(defn on-panel-exec
  "Tag words of a tree panel."
  [pid word &opt arg selection]
  (set hosts-info nil)
  (def pid (or (scan-number (string (or pid ""))) 0))
  (if (<= pid 0)
    false
    (let [st (state-of pid)
          arg (string/trim (string (or arg "")))]
      (when st
        (def host (st :host))
        (case word
          "CollapseAll"
          (do (put st :expanded @{}) (sync-and-draw pid st)
            (mox/status (string "collapsed all folders in " (display-dir host (st :root)))))
          "ExpandAll"
          (let [n (expand-all st)]
            (sync-and-draw pid st)
            (mox/status (string/format "expanded %d folders in %s" n (display-dir host (st :root)))))
          "Up" (go-up pid st)
          "Mox" (open-dir host (mox-home-for host) "0" pid)
          "MoxHome" (open-dir host (mox-home-for host) "0" pid)
          "Home" (open-dir host "~" "0" pid)
          "Tmp" (open-dir host "/tmp" "0" pid)
          "Root" (open-dir host "/" "0" pid)
          "Workspace" (open-dir host "." "0" pid)
          "Transfer"
          (let [row (caret-row pid)
                target (cond
                         (not= arg "") (join-path (st :root) arg)
                         (and row (row :path)) (join-path (st :root) (row :path))
                         (st :root))]
            (mox/workspace-action "open-transfer" (string host "\t" target "\t" (st :root)) pid))
          "Filter" (set-filter pid st arg)
          "Search" (set-filter pid st arg)
          "Refresh" (do (put st :cache @{}) (sync-and-draw pid st)
                      (mox/status (string "refreshed " (display-dir host (st :root)))))
          "Get" (do (put st :cache @{}) (sync-and-draw pid st)
                  (mox/status (string "refreshed " (display-dir host (st :root)))))
          nil))
      true)))

(defn- plumb-path [st token]
  (mox/workspace-action "plumb-path" (string (st :host) "\t" (st :root) "\t" token)))

(defn on-panel-plumb
  "A token plumbed in tree panel `pid`: row markers, \"..\", paths and names."
  [pid token &opt from-tag]
  (set hosts-info nil)
  (def pid (or (scan-number (string (or pid ""))) 0))
  (def p (when (> pid 0) (panel-of pid)))
  (if (not p)
    false
    (let [st (state-of pid p)
          t (string/trim (string (or token "")))
          marker (fn [prefix] (when (string/has-prefix? prefix t)
                                (scan-number (string/slice t (length prefix)))))]
      (cond
        (marker "@tree_toggle:") (when-let [r (resolve-row (p :body) (marker "@tree_toggle:"))]
                                   (act-on-row pid st r :toggle))
        (marker "@tree_expand:") (when-let [r (resolve-row (p :body) (marker "@tree_expand:"))]
                                   (act-on-row pid st r :expand))
        (marker "@tree_collapse:") (when-let [r (resolve-row (p :body) (marker "@tree_collapse:"))]
                                     (act-on-row pid st r :collapse))
        (or (= t "..") (= t "../")) (go-up pid st)
        (or (string/has-prefix? "@" t) (string/has-prefix? "/" t) (string/has-prefix? "~" t)
            (string/find ":" t))
        (plumb-path st t)
        (let [name (string/trimr t "/")
              row (when (= (p :sel-lo) (p :sel-hi)) (resolve-row (p :body) (or (p :caret) 0)))]
          (if (and row (row :path) (or (= (row :path) name) (string/has-suffix? (string "/" name) (row :path))))
            (act-on-row pid st row :toggle)
            (let [host (st :host)
                  target (canon host (join-path (st :root) name))
                  [ok entries] (list-host host target)
                  rel (beneath (full-path host (st :root)) (full-path host target))]
              (cond
                (not ok) (plumb-path st t)
                (and rel (not= rel "."))
                (let [expand (not (get (st :expanded) rel))]
                  (if expand
                    (expand-ancestors st rel)
                    (put (st :expanded) rel nil))
                  (sync-and-draw pid st :tag true :focus rel)
                  (tree-status (if expand "expanded" "collapsed") host rel))
                (do (reroot st target entries) (sync-and-draw pid st :tag true :caret 0)
                  (mox/status (string "tree → " (display-dir host target)))))))))
      true)))
