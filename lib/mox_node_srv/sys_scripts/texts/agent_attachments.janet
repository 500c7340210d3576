# Attachments of +Agent prompts: files and clipboard contents staged on the host the agent
# works on, image previews in the panel, and the attachment list written into prompts.

(import mox-sys/agent_providers :as prov)

(defn host-display [ui]
  (def h (string (or (ui :host) "local")))
  (if (or (empty? h) (= h "local")) "local" (string "@" h)))

(defn- notice! [ui text &opt tone]
  (put ui :alert text)
  (put ui :alert-tone (or tone :warning))
  false)

(defn find-prompt-line-insert-pos
  "The start of the last prompt line of a body: after the last \"\\n\" followed by \">>> \"."
  [body]
  (def b (string (or body "")))
  (def hits (string/find-all "\n>>> " b))
  (cond
    (not (empty? hits)) (inc (last hits))
    (string/has-prefix? ">>> " b) 0
    (length b)))

(defn- safe-byte? [c]
  (or (and (>= c 48) (<= c 57)) (and (>= c 65) (<= c 90)) (and (>= c 97) (<= c 122))
      (= c 46) (= c 45) (= c 95)))

(defn sanitize-filename [name]
  (var s (string/trim (string (or name ""))))
  (when (empty? s) (set s "attachment.bin"))
  (def cut (max (or (last (string/find-all "/" s)) -1) (or (last (string/find-all "\\" s)) -1)))
  (set s (string/slice s (inc cut)))
  (def out (buffer/new (length s)))
  (each c s (buffer/push-byte out (if (safe-byte? c) c 95)))
  (def r (string out))
  (if (or (empty? r) (= r ".") (= r "..")) "attachment.bin" r))

(defn- hex-val [c]
  (cond (and (>= c 48) (<= c 57)) (- c 48)
        (and (>= c 65) (<= c 70)) (- c 55)
        (and (>= c 97) (<= c 102)) (- c 87)))

(defn percent-decode [s]
  (def s (string s))
  (def out @"")
  (var i 0)
  (while (< i (length s))
    (def c (s i))
    (def h1 (when (< (+ i 2) (inc (length s))) (hex-val (or (get s (+ i 1)) 0))))
    (def h2 (when h1 (hex-val (or (get s (+ i 2)) 0))))
    (if (and (= c 37) h1 h2)
      (do (buffer/push-byte out (+ (* 16 h1) h2)) (+= i 3))
      (do (buffer/push-byte out c) (++ i))))
  (string out))

(defn uri-to-local-path [uri]
  (var s (string uri))
  (cond
    (string/has-prefix? "file://localhost/" s) (set s (string/slice s 16))
    (string/has-prefix? "file://" s) (set s (string/slice s 7)))
  (set s (percent-decode s))
  (if (and (>= (length s) 3) (= (s 0) 47) (= (s 2) 58)) (string/slice s 1) s))

(defn- root-dir []
  (def r (protect (mox/root-dir)))
  (if (and (r 0) (bytes? (r 1)) (not (empty? (r 1)))) (r 1) "."))

(defn- absolute? [p]
  (or (string/has-prefix? "/" p) (string/has-prefix? "\\" p)
      (and (>= (length p) 2) (= (p 1) 58))))

(defn expand-local-path [text]
  (var p (string/trim (string (or text ""))))
  (when (string/has-prefix? "file://" p) (set p (uri-to-local-path p)))
  (def home (or (os/getenv "HOME") (os/getenv "USERPROFILE")))
  (cond
    (and (string/has-prefix? "~/" p) home) (string home (string/slice p 1))
    (absolute? p) p
    (let [j (string (root-dir) "/" p)] (if (prov/file-exists? j) j p))))

(def- ext-types {".png" "image/png" ".jpg" "image/jpeg" ".jpeg" "image/jpeg" ".bmp" "image/bmp"
                 ".webp" "image/webp" ".gif" "image/gif" ".pdf" "application/pdf"
                 ".md" "text/markdown" ".mox" "text/markdown"})

(defn guess-mime [name bytes]
  (def b (string (or bytes "")))
  (def n (string/ascii-lower (string (or name ""))))
  (def dot (last (string/find-all "." n)))
  (cond
    (and (>= (length b) 8) (= (b 0) 0x89) (= (string/slice b 1 4) "PNG")) "image/png"
    (and (>= (length b) 3) (= (b 0) 0xFF) (= (b 1) 0xD8)) "image/jpeg"
    (string/has-prefix? "BM" b) "image/bmp"
    (or (and dot (get ext-types (string/slice n dot))) "application/octet-stream")))

(defn ext-of-mime [mime]
  (case mime
    "image/png" "png" "image/jpeg" "jpg" "image/bmp" "bmp" "image/webp" "webp" "image/gif" "gif"
    "image/tiff" "tiff" "application/pdf" "pdf" "bin"))

(defn- panel-body [pid]
  (def r (protect (mox/ipc-panel-get (mox/conn) pid)))
  (if (and (r 0) (dictionary? (r 1))) (string (or ((r 1) :body) "")) ""))

(defn stage-bytes-to-host! [ui name mime bytes]
  (def bytes (or bytes ""))
  (if (empty? bytes)
    (notice! ui "Attachment file is empty (0 bytes).")
    (let [seq (inc (or (ui :attach-seq) 0))
          name (sanitize-filename name)
          target (string ".mox/attachments/" (math/floor (* 1000 (os/time))) "-" seq "-" name)
          _ (put ui :attach-seq seq)
          w (protect (mox/host-write (or (ui :host) "local") target bytes))
          ok (and (w 0) (dictionary? (w 1)) ((w 1) :ok))]
      (if (not ok)
        (notice! ui (string "Failed to stage " name " on " (host-display ui) ": "
                            (or (and (w 0) (dictionary? (w 1)) ((w 1) :error)) (unless (w 0) (string (w 1)))
                                "host write failed")))
        (let [path (or ((w 1) :path) target)
              mime (if (or (nil? mime) (empty? mime) (= mime "text/plain")) (guess-mime name bytes) mime)
              img (let [d (protect (mox/image-decode bytes 340 200))] (and (d 0) (d 1)))
              is-image (truthy? (or img (string/has-prefix? "image/" mime)))]
          (put ui :alert nil)
          (array/push (ui :attachments) @{:id seq :name name :rel-path path :mime mime
                                          :bytes (length bytes) :is-image is-image})
          (def pid (or (ui :pid) 0))
          (when (> pid 0)
            (def size (prov/fmt-bytes (length bytes)))
            (def dest (string (host-display ui) ":" path))
            (when is-image
              (def anchor (+ 900 (% seq 90)))
              (def caption (string "attached " name " (" size ") -> " dest))
              (def c (protect (mox/image-canvas bytes :caption caption)))
              (when (c 0)
                (protect (mox/ipc-put-canvas (mox/conn) pid anchor (c 1)))
                (def at (find-prompt-line-insert-pos (panel-body pid)))
                (protect (mox/ipc-replace-span (mox/conn) pid at at (string "[media #" anchor " · " caption "]\n")))))
            (protect (mox/ipc-set-status (mox/conn) (string "staged " name " (" size ") -> " dest))))
          true)))))

(defn attach-path! [ui path]
  (def text (string/trim (string (or path ""))))
  (def host (string (or (ui :host) "local")))
  (def local-host (or (empty? host) (= host "local")))
  (if (empty? text)
    (notice! ui "Select a file path in the buffer (or copy an image/file to clipboard) first.")
    (let [p (expand-local-path text)]
      (cond
        (prov/file-exists? p)
        (let [r (protect (slurp p))]
          (if (r 0)
            (stage-bytes-to-host! ui (sanitize-filename p) (guess-mime p (r 1)) (r 1))
            (notice! ui (string "Cannot read local file: " p))))

        (and (not local-host)
             (let [r (protect (mox/host-read host text))] (and (r 0) (dictionary? (r 1)) ((r 1) :ok) r)))
        (let [r ((protect (mox/host-read host text)) 1)
              content (string (or (r :content) ""))
              rel (or (r :path) text)
              name (sanitize-filename rel)]
          (put ui :attach-seq (inc (or (ui :attach-seq) 0)))
          (array/push (ui :attachments) @{:id (ui :attach-seq) :name name :rel-path rel
                                          :mime (guess-mime name content) :bytes (length content)
                                          :is-image (string/has-prefix? "image/" (guess-mime name content))})
          (put ui :alert nil)
          true)

        (notice! ui (if local-host (string "File not found locally: " text)
                      (string "File not found locally or on @" host ": " text)))))))

(defn attach-clipboard! [ui]
  (def r (protect (mox/clipboard)))
  (if (not (and (r 0) (dictionary? (r 1))))
    false
    (let [mime (string (or ((r 1) :mime) ""))
          data (or ((r 1) :data) "")]
      (cond
        (empty? data) (notice! ui "Clipboard is empty — copy a screenshot, image, or file first.")
        (string/has-prefix? "image/" mime)
        (stage-bytes-to-host! ui (string "clipboard." (ext-of-mime mime)) mime data)
        (or (= mime "text/uri-list") (= mime "x-special/gnome-copied-files") (string/has-prefix? "file://" data))
        (let [lines (map string/trim (string/split "\n" (string/replace-all "\r" "" data)))
              uris (filter |(string/has-prefix? "file://" $) lines)
              any-ok (reduce (fn [acc u] (or (attach-path! ui u) acc)) false uris)]
          (if any-ok (do (put ui :alert nil) true)
            (notice! ui "No readable local files found in clipboard URI list.")))
        (or (string/find "\n" data) (>= (length data) 1024))
        (notice! ui "Clipboard contains plain text (use Ctrl+V in prompt to paste text, or copy an image/file to attach).")
        (attach-path! ui data)))))

(defn format-prompt-with-attachments [prompt atts]
  (if (empty? (or atts []))
    prompt
    (string "Attached workspace files:\n"
            (string/join (map |(string "- @" ($ :rel-path) " (" ($ :name) ")") atts) "\n")
            "\n\n" prompt)))

(defn build-pi-rpc-line [message atts cwd]
  (def root (root-dir))
  (def base (if (or (empty? (or cwd "")) (= cwd ".")) root (string root "/" cwd)))
  (def images @[])
  (each a (or atts [])
    (when (a :is-image)
      (def p (string (a :rel-path)))
      (def r (protect (slurp (if (absolute? p) p (string base "/" p)))))
      (when (r 0)
        (array/push images @{:type "image" :mimeType (or (a :mime) "image/png")
                             :data (mox/base64-encode (r 1))}))))
  (if (empty? images)
    (mox/json-encode message :pi-prompt)
    (string (mox/json-encode @{:type "prompt" :message message :images images}) "\n")))
