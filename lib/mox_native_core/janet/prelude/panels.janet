# Panels: finding, opening, updating and appending to the desktop's panels.

(defn mox/status
  "Set the desktop's status line to `text`."
  [text &opt conn]
  (mox/ipc-set-status (mox/conn conn) text))

(defn mox/clipboard
  "The desktop's clipboard as a table with :mime and :data."
  [&opt conn]
  (mox/ipc-get-clipboard (mox/conn conn)))

(defn- lower [s] (string/ascii-lower (string (or s ""))))

(defn mox/panel-find
  ``The snapshot of the panel `target` names, or nil: a number is an id; a text is the
  exact title, else the title in any case, else the first title containing it, else the
  first badge containing it (both in any case).``
  [target &opt conn]
  (def panels (mox/ipc-panels (mox/conn conn)))
  (if (number? target)
    (find |(= ($ :id) target) panels)
    (let [t (string target)
          lt (lower t)]
      (or (find |(= ($ :title) t) panels)
          (find |(= (lower ($ :title)) lt) panels)
          (find |(string/find lt (lower ($ :title))) panels)
          (find |(string/find lt (lower ($ :badge))) panels)))))

(defn- panel-id-of
  [who target conn]
  (def p (mox/panel-find target conn))
  (unless p (errorf "%s: no panel matching %v" who target))
  (p :id))

(defn- note-opened
  [title]
  (unless (get __mox_states__ :__opened_titles__)
    (put __mox_states__ :__opened_titles__ @{}))
  (put (get __mox_states__ :__opened_titles__) title true))

(defn- opened-before?
  [title]
  (truthy? (get (or (get __mox_states__ :__opened_titles__) {}) title)))

(defn- default-tag [title] (string title "  Run  Clear  Del | "))

(defn mox/panel-open
  ``Open a panel and return its id. Unless :track is false the panel is managed by this
  VM; a :canvas is put at :anchor.``
  [&keys {:title title :badge badge :accent accent :mode mode :place place :width width
          :tag tag :body body :canvas canvas :anchor anchor :cursor-end cursor-end
          :track track :conn conn}]
  (default title "+Janet")
  (default badge "JANET")
  (default accent :cyan)
  (default mode :prose)
  (default place :right)
  (default width :half)
  (default tag (default-tag title))
  (default body "")
  (default anchor 0)
  (def c (mox/conn conn))
  (def id (mox/ipc-panel-open c place width badge accent mode tag body cursor-end))
  (when canvas (mox/ipc-put-canvas c id anchor canvas))
  (note-opened title)
  (unless (= track false) (mox/track-managed id title))
  id)

(defn mox/panel-upsert
  ``Update the panel whose title is `title` exactly, or open it; the panel is managed by
  this VM. Inside on-tick a panel this VM opened before and the user closed stays closed
  (nil is returned).``
  [title &keys {:badge badge :accent accent :mode mode :place place :width width :tag tag
                :body body :canvas canvas :anchor anchor :status status :focus focus
                :conn conn}]
  (def c (mox/conn conn))
  (def p (find |(= ($ :title) title) (mox/ipc-panels c)))
  (cond
    p
    (let [id (p :id)]
      (when (or badge accent mode)
        (mox/ipc-set-meta c id (or badge (p :badge)) (or accent (p :accent)) (or mode (p :mode))))
      (when tag (mox/ipc-set-tag c id tag))
      (when body (mox/ipc-set-body c id body false 0))
      (when canvas (mox/ipc-put-canvas c id (or anchor 0) canvas))
      (when status (mox/ipc-set-status c status))
      (when focus (mox/ipc-focus c id))
      (mox/track-managed id title)
      id)

    (and (get __mox_states__ :__in_tick__) (opened-before? title))
    nil

    (let [id (mox/panel-open :title title :badge (or badge "JANET APP") :accent (or accent :cyan)
                             :mode (or mode :mono) :place (or place :right) :width (or width :half)
                             :tag tag :body body :canvas canvas :anchor anchor :conn c)]
      (when status (mox/ipc-set-status c status))
      (when focus (mox/ipc-focus c id))
      id)))

(defn mox/panel-append
  "Append `text` to the body of the panel `target` names."
  [target text &keys {:dirty dirty :conn conn}]
  (def c (mox/conn conn))
  (mox/ipc-append-body c (panel-id-of "mox/panel-append" target c) text (truthy? dirty)))

(defn mox/panel-busy
  "Set the busy flag of the panel `target` names and, with `note`, its busy note."
  [target busy &opt note conn]
  (def c (mox/conn conn))
  (def id (panel-id-of "mox/panel-busy" target c))
  (mox/ipc-set-busy c id (truthy? busy))
  (when note (mox/ipc-set-busy-note c id note))
  true)

(defn mox/panel-exec
  "Execute `word` as a tag word of the panel `target` names (none: the desktop's)."
  [word &opt target conn]
  (def c (mox/conn conn))
  (mox/ipc-trigger-exec c word (when target (panel-id-of "mox/panel-exec" target c))))

(defn mox/panel-pos
  "The layout slot of the panel `target` names (:width, :col, :row), or nil."
  [target &opt conn]
  (def c (mox/conn conn))
  (when-let [p (mox/panel-find target c)]
    (find |(= ($ :panel-id) (p :id)) (get (mox/ipc-get-desktop c) :slots []))))

(defn mox/audio-push
  ``Queue the 16-bit PCM `pcm` (bytes) on the desktop's sound slot :slot (0 to 7, default 0)
  at :rate (default 22050) with :channels 1 or 2; with :replace what the slot still holds
  is dropped first.``
  [pcm &keys {:slot slot :rate rate :channels channels :replace replace :conn conn}]
  (mox/ipc-audio-ctl (mox/conn conn) 0 (or slot 0) (or rate 22050) (or channels 1) (truthy? replace) pcm))

(defn mox/play-sfx
  ``Synthesise the sound effect `voices` (as mox/synth-render takes them) and play it at
  once on sound slot :slot (default 0), replacing what that slot was playing.``
  [voices &keys {:slot slot :rate rate :conn conn}]
  (def r ((__mox_native "mox/synth-render") voices (or rate 22050)))
  (mox/audio-push (r :pcm) :slot slot :rate (r :rate) :replace true :conn conn))
