# Inline media of +Agent turns: the text an agent streams becomes panel text, while @canvas
# blocks become canvases at fresh anchors of the panel, @mox-panel blocks become companion
# panels and @image lines and Markdown images become image canvases. The parser works byte
# by byte, so a keyword split across chunks is still recognised, and keyword lines are never
# shown. It also names the panel key under which turns keep their sessions.

# A turn's anchors are 1000 + 32 x turn + n; more than this many media items would run into
# the next turn's anchors, so the rest of the turn's media is refused with a notice.
(def media-per-turn 32)

(def- block-words ["@canvas " "@mox-panel " "@image "])

(defn host-prefix-of
  "\"@host:\" of a title that starts with \"@\" and holds a \":\", else empty."
  [title]
  (def t (string (or title "")))
  (def c (string/find ":" t))
  (if (and (string/has-prefix? "@" t) c) (string/slice t 0 (inc c)) ""))

(defn canonical-panel-key
  "The key a panel's sessions are kept under: host prefix and title up to its first \":\"."
  [title pid]
  (def t (string (or title "")))
  (if (empty? t)
    (string "#" pid)
    (let [pfx (host-prefix-of t)
          rest (string/slice t (length pfx))
          c (string/find ":" rest)]
      (string pfx (if c (string/slice rest 0 c) rest)))))

(defn make-stream-parser
  [target-id cwd host-pfx anchor-box]
  @{:target-id target-id :cwd (or cwd ".") :host-pfx (or host-pfx "") :anchor-box anchor-box
    :first-anchor (get anchor-box 0) :block-mode nil :block-lines @[] :pending-imgs @[]
    :cur-line @"" :held-pfx @"" :holding-pfx true :last-nl true :emitted-any false
    :limit-noted false})

(defn- words-of [line]
  (filter |(not (empty? $)) (string/split " " (string/replace-all "\t" " " line))))

(defn- num-or [s d]
  (def n (and s (scan-number s)))
  (if (number? n) n d))

(defn- colour-or [s d] (if (and s (not (empty? s))) s d))

(defn- prim-of [line]
  (def w (words-of (string/trim line)))
  (def kind (string/ascii-upper (or (get w 0) "")))
  (defn at [i] (get w i))
  (defn tail-after [n]
    # The text after the first n words, left-trimmed.
    (var s (string/triml line))
    (for _ 0 n
      (def sp (or (string/find " " (string/replace-all "\t" " " s)) (length s)))
      (set s (string/triml (string/slice s sp))))
    s)
  (case kind
    "RECT" (when (>= (length w) 7)
             [:rect (num-or (at 1) 0) (num-or (at 2) 0) (num-or (at 3) 10) (num-or (at 4) 10)
              (colour-or (at 6) "#FFFFFFFF") (num-or (at 5) 0) (colour-or (at 7) :clear)])
    "CIRCLE" (when (>= (length w) 5)
               [:circle (num-or (at 1) 0) (num-or (at 2) 0) (num-or (at 3) 4) (at 4)
                (colour-or (at 5) :clear)])
    "LINE" (when (>= (length w) 7)
             [:line (num-or (at 1) 0) (num-or (at 2) 0) (num-or (at 3) 0) (num-or (at 4) 0) (at 6)
              (num-or (at 5) 1.5)])
    "TEXT" (when (>= (length w) 6)
             [:text (num-or (at 1) 0) (num-or (at 2) 0) (tail-after 5) (at 5) (num-or (at 4) 13)
              (keyword (at 3))])
    "HITBOX" (when (>= (length w) 7)
               [:hitbox (num-or (at 1) 0) (num-or (at 2) 0) (num-or (at 3) 10) (num-or (at 4) 10)
                (keyword (at 5)) (string/trim (tail-after 6))])
    nil))

(defn compile-canvas-block
  "[width height canvas] of the lines of a canvas block, or nil."
  [lines]
  (when (not (empty? lines))
    (def head (words-of (string/trim (first lines))))
    (def w (num-or (get head 1) 480))
    (def h (num-or (get head 2) 220))
    (def bg (colour-or (get head 3) "#161616FF"))
    (def prims (filter truthy? (map prim-of (slice lines 1))))
    (def r (protect (mox/canvas w h bg prims)))
    (when (r 0) [w h (r 1)])))

(defn materialize-panel-block
  ``Create or update the companion panel of a panel block; [title live]. The block's body
  is put in the panel but never run: running is the user's choice through the tag's
  `RunAll`, since the text comes from a model.``
  [host-pfx lines]
  (def head (words-of (string/trim (first lines))))
  (def flags (filter |(string/has-prefix? "--" $) (slice head 1)))
  (def words (filter |(not (string/has-prefix? "--" $)) (slice head 1)))
  (def live (truthy? (find |(= $ "--live") flags)))
  (def stack (truthy? (find |(= $ "--stack") flags)))
  (var title (if (empty? words) "+Companion.mox" (string/join words " ")))
  (when (and (not (empty? host-pfx)) (not (string/has-prefix? "@" title)))
    (set title (string host-pfx title)))
  (def body (string/join (slice lines 1) "\n"))
  (def badge (if live "LIVE" "NOTEBOOK"))
  (def accent (if live :cyan :neutral))
  (def tag (string title "  Put  Run  RunAll  " (if live "+Live  " "") "Del | "))
  # Not managed by this VM: the panel's own words (Run, RunAll) must reach the daemon, not the
  # agent program.
  (protect
    (let [c (mox/conn)
          p (find |(= ($ :title) title) (mox/ipc-panels c))]
      (if p
        (do
          (mox/ipc-set-meta c (p :id) badge accent :prose)
          (mox/ipc-set-tag c (p :id) tag)
          (mox/ipc-set-body c (p :id) body false 0))
        (mox/panel-open :title title :badge badge :accent accent :mode :prose :place (if stack :stack :right)
                        :tag tag :body body :track false :conn c))))
  [title live])

(defn- next-anchor! [p]
  (def box (p :anchor-box))
  (if (>= (- (get box 0) (p :first-anchor)) media-per-turn)
    nil
    (let [a (get box 0)]
      (put box 0 (inc a))
      a)))

(defn- limit-note [p out]
  (unless (p :limit-noted)
    (put p :limit-noted true)
    (buffer/push out (string "[media limit: more than " media-per-turn
                             " inline items in one turn; the rest is not shown]\n"))))

(defn- emit [p out s]
  (when (> (length s) 0)
    (buffer/push out s)
    (put p :emitted-any true)
    (put p :last-nl (= (last s) (chr "\n")))))

(defn extract-line-images
  "The (caption path) pairs a line names."
  [line]
  (def t (string/trim line))
  (if (string/has-prefix? "@image " t)
    (let [rest (string/trim (string/slice t 7))
          sp (string/find " " rest)
          path (if sp (string/slice rest 0 sp) rest)
          cap (if sp (string/trim (string/slice rest sp)) "")]
      (if (empty? path) @[] @[[(if (empty? cap) path cap) path]]))
    (do
      (def out @[])
      (var i 0)
      (var stop false)
      (while (and (not stop) (< i (length line)))
        (def at (string/find "![" line i))
        (if (nil? at)
          (set stop true)
          (let [mid (string/find "](" line (+ at 2))
                close (when mid (string/find ")" line (+ mid 2)))]
            (cond
              (or (nil? mid) (nil? close)) (set stop true)
              (do
                (unless (and (> at 0) (= (get line (dec at)) (chr "`")))
                  (def alt (string/slice line (+ at 2) mid))
                  (var target (string/trim (string/slice line (+ mid 2) close)))
                  (when-let [q (string/find " \"" target)] (set target (string/trim (string/slice target 0 q))))
                  (when (and (string/has-prefix? "<" target) (string/has-suffix? ">" target))
                    (set target (string/slice target 1 -2)))
                  (when (string/has-prefix? "file://" target) (set target (string/slice target 7)))
                  (unless (or (empty? target) (string/has-prefix? "http://" target)
                              (string/has-prefix? "https://" target) (string/has-prefix? "data:" target))
                    (array/push out [(if (empty? alt) target alt) target])))
                (set i (inc close)))))))
      out)))

(defn- root-dir []
  (def r (protect (mox/root-dir)))
  (if (and (r 0) (bytes? (r 1)) (not (empty? (r 1)))) (r 1) "."))

(defn- join-path [a b]
  (if (or (empty? a) (string/has-prefix? "/" b)) b (string a "/" b)))

(defn try-attach-one-image
  "Put the image at the next anchor; true when one of its candidate paths decoded."
  [p out caption path]
  (def cwd (p :cwd))
  (def root (root-dir))
  (def base (if (or (empty? cwd) (= cwd ".")) root (join-path root cwd)))
  (var done false)
  (each cand [(join-path base path) (join-path cwd path) path]
    (unless done
      (def r (protect (mox/image-canvas cand :caption caption)))
      (when (r 0)
        (set done true)
        (if-let [a (next-anchor! p)]
          (do
            (protect (mox/ipc-put-canvas (mox/conn) ((p :target-id)) a (r 1)))
            (emit p out (string "[media #" a " · " caption "]\n")))
          (limit-note p out)))))
  done)

(defn attach-line-images [p out line]
  (each [cap path] (extract-line-images line)
    (unless (try-attach-one-image p out cap path)
      (unless (find |(= ($ 1) path) (p :pending-imgs))
        (array/push (p :pending-imgs) [cap path])))))

(defn- end-block-line [p out line]
  (def t (string/trim line))
  (case (p :block-mode)
    :image (do (attach-line-images p out line) (put p :block-mode nil))
    :canvas (if (= t "@endcanvas")
              (do
                (when-let [[w h c] (compile-canvas-block (p :block-lines))]
                  (if-let [a (next-anchor! p)]
                    (do
                      (protect (mox/ipc-put-canvas (mox/conn) ((p :target-id)) a c))
                      (emit p out (string "[media #" a ": inline <canvas> " w "x" h "]\n")))
                    (limit-note p out)))
                (put p :block-mode nil)
                (put p :block-lines @[]))
              (array/push (p :block-lines) (string line)))
    :panel (if (= t "@endpanel")
             (let [[title live] (materialize-panel-block (p :host-pfx) (p :block-lines))]
               (emit p out (string "[opened MOX panel: " title (if live " (LIVE)" "") "]\n"))
               (put p :block-mode nil)
               (put p :block-lines @[]))
             (array/push (p :block-lines) (string line)))))

(defn- start-line [p]
  (buffer/clear (p :cur-line))
  (buffer/clear (p :held-pfx))
  (put p :holding-pfx true))

(defn- end-plain-line [p out]
  (attach-line-images p out (string (p :cur-line)))
  (start-line p))

(defn- prefix-of-word? [held]
  (find |(string/has-prefix? held $) block-words))

(defn- feed-byte [p out b]
  (cond
    (p :block-mode)
    (if (= b (chr "\n"))
      (do (end-block-line p out (string (p :cur-line))) (start-line p))
      (buffer/push-byte (p :cur-line) b))

    (p :holding-pfx)
    (do
      (buffer/push-byte (p :cur-line) b)
      (buffer/push-byte (p :held-pfx) b)
      (def held (string (p :held-pfx)))
      (cond
        (or (string/has-prefix? "@canvas " held) (string/has-prefix? "@mox-panel " held))
        (do
          (put p :block-mode (if (string/has-prefix? "@canvas " held) :canvas :panel))
          (put p :block-lines @[])
          (buffer/clear (p :held-pfx))
          (put p :holding-pfx false))

        (string/has-prefix? "@image " held)
        (do (buffer/clear (p :held-pfx)) (put p :holding-pfx false) (put p :block-mode :image))

        (and (not= b (chr "\n")) (prefix-of-word? held))
        nil

        (do
          (emit p out held)
          (buffer/clear (p :held-pfx))
          (put p :holding-pfx false)
          (when (= b (chr "\n")) (end-plain-line p out)))))

    (do
      (buffer/push-byte (p :cur-line) b)
      (emit p out (string/from-bytes b))
      (when (= b (chr "\n")) (end-plain-line p out)))))

(defn- finish-stream [p out]
  (def held (string (p :held-pfx)))
  (when (and (not (p :block-mode)) (> (length held) 0))
    (emit p out held)
    (buffer/clear (p :held-pfx)))
  (case (p :block-mode)
    :image (do (attach-line-images p out (string (p :cur-line))) (put p :block-mode nil))
    nil (when (> (length (p :cur-line)) 0)
          (unless (p :last-nl) (emit p out "\n"))
          (attach-line-images p out (string (p :cur-line))))
    # An unfinished canvas or panel block is dropped.
    (put p :block-mode nil))
  (start-line p)
  (def pending (p :pending-imgs))
  (put p :pending-imgs @[])
  (each [cap path] pending
    (unless (p :last-nl) (emit p out "\n"))
    (try-attach-one-image p out cap path)))

(defn feed-chunk!
  "Feed a chunk of agent text; what is ready is appended to the panel."
  [p chunk &opt eos]
  (def out @"")
  (each b (string (or chunk ""))
    (unless (= b 13) (feed-byte p out b)))
  (when eos (finish-stream p out))
  (when (> (length out) 0)
    (def id ((p :target-id)))
    (when id
      (def text (string out))
      (unless ((protect (mox/ipc-append-body (mox/conn) id text false)) 0)
        # The panel is gone: a target that can find or open it again is told which id failed.
        (def again (protect ((p :target-id) id)))
        (when (and (again 0) (again 1)) (protect (mox/ipc-append-body (mox/conn) (again 1) text false)))))))
