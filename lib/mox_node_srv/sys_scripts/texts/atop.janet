# +Atop: a live monitor of one host's CPU, memory, disk and network load and of its
# processes, drawn into a shared-memory panel. One actor per panel (VM "__atop_<panel id>");
# the daemon starts it, forwards the panel's tag words as mailbox messages and restarts it
# when this source is saved. Open this source with `AtopSource` (or `PanelSource`).
#
# The monitor VM always runs on the desktop's machine; the host alias only says which
# machine's report `mox/host-sysmon` asks for.

(def default-interval 0.85)
(def min-interval 0.1)
(def input-wait 0.03)
(def history-len 32)
(def min-w 380)
(def min-h 240)
(def disk-full-bps 52428800)
(def net-full-bps 12500000)

(def palettes
  {:light {:bg "#F4F4F4FF" :card "#FFFFFFFF" :border "#D0D0D0FF" :ink "#161616FF"
           :muted "#525252FF" :sel "#D0E2FFFF"}
   :dark {:bg "#121619FF" :card "#1A2027FF" :border "#2D3640FF" :ink "#F4F4F4FF"
          :muted "#8D96A0FF" :sel "#1E3A5FFF"}})

(def green "#42BE65FF")
(def mem-blue "#78A9FFFF")

(def gauge-colours
  [["CPU" "#42BE6588" "#42BE65FF"]
   ["MEM" "#78A9FF88" "#78A9FFFF"]
   ["DSK" "#FF832B88" "#FF832BFF"]
   ["NET" "#BE95FF88" "#BE95FFFF"]])

# (label, x, sort key, takes the arrow)
(def columns
  [["PID" 14 "pid" true] ["CPU%" 78 "cpu" true] ["MEM%" 138 "mem" true]
   ["RSS" 196 "mem" false] ["DSK/s" 262 "disk" true] ["NET/s" 332 "net" true]
   ["USER" 402 "cpu" false] ["COMMAND" 476 "cpu" false]])

(def signal-of {"term" "SIGTERM" "kill" "SIGKILL" "int" "SIGINT" "hup" "SIGHUP"})
(def sort-keys {"c" "cpu" "m" "mem" "d" "disk" "n" "net" "p" "pid"})

(defn num
  "A decimal argument as a number; missing or unreadable counts as 0."
  [x]
  (cond
    (number? x) x
    (nil? x) 0
    (or (scan-number (string/trim (string x))) 0)))

(defn text-of [m] (if (keyword? m) (string m) (string m)))

(defn clamp [v lo hi] (max lo (min hi v)))

(defn size-text
  "A byte count or rate in the row form: 512B, 1.5K, 2.0M, 3.1G."
  [n]
  (def v (max 0 (or n 0)))
  (cond
    (< v 1024) (string/format "%.0fB" v)
    (< v 1048576) (string/format "%.1fK" (/ v 1024))
    (< v 1073741824) (string/format "%.1fM" (/ v 1048576))
    (string/format "%.1fG" (/ v 1073741824))))

(defn uptime-text [secs]
  (def s (math/floor (max 0 (or secs 0))))
  (def d (math/floor (/ s 86400)))
  (def h (math/floor (/ (% s 86400) 3600)))
  (def m (math/floor (/ (% s 3600) 60)))
  (if (> d 0)
    (string/format "%dd %02dh%02dm" d h m)
    (string/format "%02dh%02dm" h m)))

(defn cut
  "The text cut to n characters, its last one replaced by ~ when it was longer."
  [s n]
  (if (> (length s) n) (string (string/slice s 0 (- n 1)) "~") s))

(defn new-monitor [host theme filter sort interval]
  @{:host host
    :light (= (string/ascii-lower (string theme)) "light")
    :filter (string/trim (string filter))
    :sort (let [s (string/ascii-lower (string/trim (string sort)))] (if (empty? s) "cpu" s))
    :interval (let [i (num interval)] (if (> i 0) (max min-interval i) default-interval))
    :w 640 :h 460 :scroll 0 :selected nil :note nil
    :cpu-hist @[] :mem-hist @[] :dsk-hist @[] :net-hist @[]
    :report nil :next-poll 0 :frames 0 :row-hits @[] :sort-hits @[]
    :dirty true :running true})

(defn push-hist [arr v]
  (array/push arr (clamp (or v 0) 0 100))
  (when (> (length arr) history-len) (array/remove arr 0)))

(defn poll-now [m] (put m :next-poll 0))

(defn poll
  "Ask for a fresh report; a failed one keeps the last."
  [m now]
  (put m :next-poll (+ now (m :interval)))
  (def [ok r] (protect (mox/host-sysmon (m :host) :sort (m :sort) :filter (m :filter))))
  (when (and ok (dictionary? r) (r :ok))
    (put m :report r)
    (push-hist (m :cpu-hist) (r :cpu-busy))
    (push-hist (m :mem-hist) (r :mem-pct))
    (push-hist (m :dsk-hist)
               (/ (* 100 (+ (or (r :dsk-read-bps) 0) (or (r :dsk-write-bps) 0))) disk-full-bps))
    (push-hist (m :net-hist)
               (/ (* 100 (+ (or (r :net-rx-bps) 0) (or (r :net-tx-bps) 0))) net-full-bps))
    (put m :dirty true)))

(defn send-signal [m word]
  (def sig (signal-of word))
  (def pid (m :selected))
  (if (nil? pid)
    (put m :note "select a process row first")
    (let [[ok r] (protect (mox/host-signal (m :host) pid sig))]
      (if (and ok (dictionary? r) (r :ok))
        (do (put m :note (string "sent " sig " to PID " pid)) (poll-now m))
        (put m :note (string "signal error: "
                             (if ok (or (and (dictionary? r) (r :error)) "failed") (string r))))))))

(defn set-filter [m text]
  (put m :filter (string/trim text))
  (put m :note (if (empty? (m :filter)) "cleared filter" (string "filter: " (m :filter))))
  (put m :scroll 0)
  (poll-now m))

(defn set-sort [m key]
  (put m :sort (string/trim key))
  (put m :scroll 0)
  (poll-now m))

(defn on-message
  "What a mailbox message does; false once it asks the monitor to stop."
  [m msg]
  (def t (text-of msg))
  (cond
    (= t "stop") (put m :running false)
    (signal-of t) (send-signal m t)
    (= t "clear") (set-filter m "")
    (string/has-prefix? "filter:" t) (set-filter m (string/slice t 7))
    (string/has-prefix? "sort:" t) (set-sort m (string/slice t 5))
    (= t "theme:light") (put m :light true)
    (= t "theme:dark") (put m :light false))
  (put m :dirty true))

(defn page-rows [m] (max 3 (math/floor (/ (- (m :h) 140) 18))))

(defn proc-count [m] (length (or (get-in m [:report :procs]) [])))

(defn scroll-by [m n]
  (put m :scroll (clamp (+ (m :scroll) n) 0 (max 0 (- (proc-count m) (page-rows m)))))
  (put m :dirty true))

(defn hit [boxes x y]
  (find (fn [[x0 y0 x1 y1 _]] (and (>= x x0) (< x x1) (>= y y0) (< y y1))) boxes))

(defn on-input
  "What one input event does."
  [m ev]
  (def kind (ev :kind))
  (def code (or (ev :code) 0))
  (case kind
    :close (put m :running false)
    :resize (do (put m :w (max min-w (ev :x))) (put m :h (max min-h (ev :y)))
              (scroll-by m 0) (put m :dirty true))
    :wheel (scroll-by m (* 3 (cmp (or (ev :dy) 0) 0)))
    :key-down
    (let [k (if (and (>= code 65) (<= code 90)) (+ code 32) code)
          ch (if (and (>= k 0) (< k 128)) (string/from-bytes k) "")]
      (cond
        (= ch "q") (put m :running false)
        (= ch "r") (do (poll-now m) (put m :dirty true))
        (sort-keys ch) (set-sort m (sort-keys ch))
        (= k 0x102) (scroll-by m -1)
        (= k 0x103) (scroll-by m 1)
        (= k 0x106) (scroll-by m -8)
        (= k 0x107) (scroll-by m 8)))
    :mouse-down
    (when (= code 1)
      (def x (ev :x))
      (def y (ev :y))
      (if-let [s (hit (m :sort-hits) x y)]
        (set-sort m (s 4))
        (when-let [r (hit (m :row-hits) x y)]
          (put m :selected (r 4))
          (put m :note nil)))
      (put m :dirty true))))

(defn gauge [prims pal x y gw gh [title fill stroke] value-text hist pct]
  (array/push prims [:rect x y gw gh (pal :card) 4 (pal :border)])
  (array/push prims [:text (+ x 8) (+ y 5) title (pal :muted) 11 :sans-bold])
  (array/push prims [:text (- (+ x gw) (min (- gw 44) (* 7 (length value-text))) 8) (+ y 5)
                     value-text (pal :ink) 11 :mono])
  (def bx (+ x 8))
  (def by (+ y 23))
  (def bw (max 20 (- gw 16)))
  (def bh (max 14 (- gh 31)))
  (def step (max 2 (math/floor (/ bw 28))))
  (def n (math/floor (/ bw step)))
  (def shown (if (> (length hist) n) (array/slice hist (- (length hist) n)) hist))
  (eachp [i v] shown
    (def bar (max 2 (math/floor (/ (* bh (clamp v 0 100)) 100))))
    (array/push prims [:rect (+ bx (* i step)) (- (+ by bh) bar) (max 1 (- step 1)) bar fill]))
  (def share (math/floor (/ (* bw (clamp pct 0 100)) 100)))
  (when (> share 0)
    (array/push prims [:line bx (+ by bh 1) (+ bx share) (+ by bh 1) stroke 2.0])))

(defn draw
  "The monitor's frame as a canvas."
  [m]
  (def pal (palettes (if (m :light) :light :dark)))
  (def W (m :w))
  (def H (m :h))
  (def r (m :report))
  (def prims @[])
  (array/push prims
              [:text 12 8
               (string/format "ATOP · %s (%s) · up %s · %d cores · load %.2f %.2f %.2f · %d procs"
                              (let [h (r :hostname)] (if (or (nil? h) (empty? h)) (m :host) h))
                              (or (r :os-arch) "") (uptime-text (r :uptime))
                              (math/floor (let [n (r :ncpu)] (if (and n (> n 0)) n 1)))
                              (or (r :load1) 0) (or (r :load5) 0) (or (r :load15) 0)
                              (math/floor (or (r :proc-total) 0)))
               (pal :ink) 12 :sans-bold])
  (def gw (max 72 (math/floor (/ (- W 36) 4))))
  (def last-of (fn [h] (if (empty? h) 0 (last h))))
  (def rates [(+ (or (r :dsk-read-bps) 0) (or (r :dsk-write-bps) 0))
              (+ (or (r :net-rx-bps) 0) (or (r :net-tx-bps) 0))])
  (gauge prims pal 12 30 gw 56 (gauge-colours 0) (string/format "%.1f%%" (or (r :cpu-busy) 0))
         (m :cpu-hist) (or (r :cpu-busy) 0))
  (gauge prims pal (+ 16 gw) 30 gw 56 (gauge-colours 1) (string/format "%.1f%%" (or (r :mem-pct) 0))
         (m :mem-hist) (or (r :mem-pct) 0))
  (gauge prims pal (+ 20 (* 2 gw)) 30 gw 56 (gauge-colours 2) (string (size-text (rates 0)) "/s")
         (m :dsk-hist) (last-of (m :dsk-hist)))
  (gauge prims pal (+ 24 (* 3 gw)) 30 gw 56 (gauge-colours 3) (string (size-text (rates 1)) "/s")
         (m :net-hist) (last-of (m :net-hist)))
  (def sort-hits @[])
  (each [label x key arrow] columns
    (def active (= key (m :sort)))
    (array/push prims [:text x 96 (if (and active arrow) (string label "▼") label)
                       (if active green (pal :muted)) 11 :mono])
    (array/push sort-hits [x 94 (+ x 56) 112 key]))
  (put m :sort-hits sort-hits)
  (array/push prims [:line 10 112 (- W 10) 112 (pal :border) 1.0])
  (def procs (or (r :procs) []))
  (def rows (page-rows m))
  (put m :scroll (clamp (m :scroll) 0 (max 0 (- (length procs) rows))))
  (when (and (nil? (m :selected)) (not (empty? procs)))
    (put m :selected ((procs 0) :pid)))
  (def row-hits @[])
  (def cmd-chars (max 12 (math/floor (/ (- W 488) 7))))
  (for i 0 (min rows (- (length procs) (m :scroll)))
    (def p (procs (+ i (m :scroll))))
    (def y (+ 117 (* 18 i)))
    (def pid (p :pid))
    (when (= pid (m :selected))
      (array/push prims [:rect 10 (- y 1) (- W 20) 17 (pal :sel) 2]))
    (array/push row-hits [0 (- y 1) W (+ y 16) pid])
    (def cmd (let [c (string/trim (string (or (p :cmd) "")))] (if (empty? c) (string (or (p :name) "")) c)))
    (array/push prims [:text 14 y (string/format "%6d" (math/floor (or pid 0))) (pal :ink) 11 :mono])
    (array/push prims [:text 78 y (string/format "%5.1f" (or (p :cpu) 0)) green 11 :mono])
    (array/push prims [:text 138 y (string/format "%5.1f" (or (p :mem-pct) 0)) mem-blue 11 :mono])
    (array/push prims [:text 196 y (size-text (p :rss)) (pal :muted) 11 :mono])
    (array/push prims [:text 262 y (size-text (+ (or (p :io-read) 0) (or (p :io-write) 0))) (pal :muted) 11 :mono])
    (array/push prims [:text 332 y (size-text (+ (or (p :net-rx) 0) (or (p :net-tx) 0))) (pal :muted) 11 :mono])
    (array/push prims [:text 402 y (string/slice (string (or (p :user) "")) 0 (min 8 (length (string (or (p :user) "")))))
                       (pal :muted) 11 :mono])
    (array/push prims [:text 476 y (cut cmd cmd-chars) (pal :ink) 11 :mono]))
  (put m :row-hits row-hits)
  (array/push prims [:line 10 (- H 22) (- W 10) (- H 22) (pal :border) 1.0])
  (array/push prims
              [:text 12 (- H 17)
               (string "sort:" (m :sort)
                       (if (empty? (m :filter)) "" (string " · filter:" (m :filter)))
                       (if (m :selected) (string " · sel PID " (m :selected)) "")
                       (if (m :note) (string " · " (m :note)) " · click header to sort, row to select"))
               (pal :muted) 11 :mono])
  (mox/canvas W H (pal :bg) prims))

(defn- panel-title [host]
  (def primary (let [[ok h] (protect (mox/hosts))] (or (and ok (dictionary? h) (h :primary)) "local")))
  (if (= (string/ascii-lower host) (string/ascii-lower primary)) "+Atop" (string "@" host ":+Atop")))

(defn- open-panel [host filter]
  (def title (panel-title host))
  (mox/panel-open :title title :badge "ATOP" :accent :green :mode :mono :place :right :width :half
                  :track false :tag (string title "  Term  Kill  Clear  Del | Filter " filter)))

(defn run-atop
  ``The monitor loop of one panel: `pid` (0 opens a panel), `host`, `theme`, `filter`,
  `max-frames` (0 for none), `sort` and `interval` (seconds), all as text. Returns the
  number of frames published.``
  [pid host theme filter &opt max-frames sort interval]
  (def host (let [h (string/trim (string (or host "")))] (if (empty? h) "local" h)))
  (def m (new-monitor host (or theme "dark") (or filter "") (or sort "") (or interval "")))
  (def limit (num max-frames))
  (def id (let [p (num pid)] (if (> p 0) p (open-panel host (m :filter)))))
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) id) :shm-name)))
  (def has-mailbox (> (get (mox/vm-self) :id 0) 0))
  (var published 0)
  (defer (mox/shm-close shm)
    (while (and (m :running) (or (<= limit 0) (< (m :frames) limit)))
      (when has-mailbox
        (var more true)
        (while (and more (m :running))
          (def [ok msg] (protect (mox/vm-recv 0)))
          (cond
            (not ok) (put m :running false)
            (nil? msg) (set more false)
            (on-message m msg))))
      (var more true)
      (while (and more (m :running))
        (if-let [ev (mox/shm-poll-input shm)] (on-input m ev) (set more false)))
      (when (m :running)
        (def now (os/clock :monotonic))
        (when (or (>= now (m :next-poll)) (> limit 0) (nil? (m :report)))
          (poll m now))
        # A headless run that never gets a report would otherwise spin on its frame limit.
        (when (and (> limit 0) (nil? (m :report))) (put m :running false))
        (when (and (m :report) (or (m :dirty) (= published 0)))
          (if (mox/shm-publish shm (draw m))
            (do (++ published) (put m :frames (inc (m :frames))) (put m :dirty false))
            (put m :running false)))
        (when (<= limit 0) (os/sleep input-wait)))))
  published)
