# +Game: a brick-breaker that shows how a Janet program drives a shared-memory panel at 60
# frames a second: keyboard, mouse and resize events come from the channel's input ring and
# one compiled canvas goes out per frame. One actor per panel (VM "__game_<panel id>"); the
# daemon forwards the panel's words as mailbox messages and restarts it when this source is
# saved. Open this source with `GameSource` (or `PanelSource`).

(def dt (/ 1 60))
(def paddle-w 96)
(def paddle-h 10)
(def paddle-margin 12)
(def paddle-speed 390)
(def ball-r 6)
(def start-vx 215)
(def start-vy -245)
(def brick-cols 8)
(def brick-rows 5)
(def brick-gap 8)
(def brick-h 14)
(def frame-pause 0.016)

(def row-colours
  [["#FF832BFF" "#FF832B66"] ["#BE95FFFF" "#BE95FF66"] ["#33B1FFFF" "#33B1FF66"]
   ["#42BE65FF" "#42BE6566"] ["#4589FFFF" "#4589FF66"]])

(def palettes
  {:light {:bg "#F4F4F4FF" :ink "#161616FF" :axis "#C6C6C6FF" :accent "#0F62FEFF"
           :accent-fill "#0F62FE66" :ball "#161616FF"}
   :dark {:bg "#161616FF" :ink "#F4F4F4FF" :axis "#393939FF" :accent "#78A9FFFF"
          :accent-fill "#78A9FF66" :ball "#FFFFFFFF"}})

(defn num
  "A decimal argument as a number; missing or unreadable counts as 0."
  [x]
  (cond
    (number? x) x
    (nil? x) 0
    (or (scan-number (string/trim (string x))) 0)))

(defn build-bricks [width]
  (def bw (max 24 (/ (- width 32 (* (- brick-cols 1) brick-gap)) brick-cols)))
  (def out @[])
  (for r 0 brick-rows
    (for c 0 brick-cols
      (array/push out @{:x (+ 16 (* c (+ bw brick-gap))) :y (+ 48 (* 22 r)) :w bw :h brick-h :row r :live true})))
  out)

(defn reset-ball [g]
  (put g :bx (+ (g :px) (/ paddle-w 2)))
  (put g :by (- (g :h) 48))
  (put g :vx start-vx)
  (put g :vy start-vy))

(defn clamp-paddle [g]
  (put g :px (max paddle-margin (min (- (g :w) paddle-w paddle-margin) (g :px)))))

(defn new-game
  "A fresh game in an arena of 560 x 420."
  [light]
  (def g @{:w 560 :h 420 :px 230.0 :bx 278.0 :by 320.0 :vx start-vx :vy start-vy
           :left false :right false :score 0 :lives 3 :frames 0 :light light :running true})
  (put g :bricks (build-bricks (g :w)))
  g)

(defn restart [g]
  (put g :score 0)
  (put g :lives 3)
  (put g :bricks (build-bricks (g :w)))
  (reset-ball g))

(defn paddle-y [g] (- (g :h) 28))

(defn on-message
  "A mailbox message, compared by its text (a keyword by its name)."
  [g msg]
  (def t (string msg))
  (cond
    (= t "stop") (put g :running false)
    (= t "reset") (restart g)
    (or (= t "light") (= t "theme:light")) (put g :light true)
    (or (= t "dark") (= t "theme:dark")) (put g :light false)))

(defn on-input
  "One input event of the channel."
  [g ev]
  (def code (or (ev :code) 0))
  (def k (if (and (>= code 65) (<= code 90)) (+ code 32) code))
  (case (ev :kind)
    :key-down (cond
                (or (= k 0x100) (= k (chr "a"))) (put g :left true)
                (or (= k 0x101) (= k (chr "d"))) (put g :right true)
                (= k (chr "r")) (restart g))
    :key-up (cond
              (or (= k 0x100) (= k (chr "a"))) (put g :left false)
              (or (= k 0x101) (= k (chr "d"))) (put g :right false))
    :mouse-move (when (> (ev :x) 0) (put g :px (- (ev :x) (/ paddle-w 2))) (clamp-paddle g))
    :mouse-down (when (> (ev :x) 0) (put g :px (- (ev :x) (/ paddle-w 2))) (clamp-paddle g))
    :resize (do
              (put g :h (max 200 (ev :y)))
              (def w (max 240 (ev :x)))
              (when (> (math/abs (- w (g :w))) 8)
                (put g :w w)
                (put g :bricks (build-bricks w)))
              (clamp-paddle g))
    :close (put g :running false)))

(defn overlaps? [b x y]
  (and (< (- x 5) (+ (b :x) (b :w))) (> (+ x 5) (b :x))
       (< (- y 5) (+ (b :y) (b :h))) (> (+ y 5) (b :y))))

(defn step
  "Advance the game by one frame."
  [g]
  (when (g :left) (put g :px (- (g :px) (* paddle-speed dt))))
  (when (g :right) (put g :px (+ (g :px) (* paddle-speed dt))))
  (clamp-paddle g)
  (put g :bx (+ (g :bx) (* (g :vx) dt)))
  (put g :by (+ (g :by) (* (g :vy) dt)))
  (cond
    (< (g :bx) 10) (do (put g :bx 10) (put g :vx (math/abs (g :vx))))
    (> (g :bx) (- (g :w) 10)) (do (put g :bx (- (g :w) 10)) (put g :vx (- (math/abs (g :vx))))))
  (when (< (g :by) 36) (put g :by 36) (put g :vy (math/abs (g :vy))))
  (def py (paddle-y g))
  (when (and (> (g :vy) 0)
             (>= (+ (g :by) ball-r) py)
             (<= (- (g :by) ball-r) (+ py paddle-h))
             (>= (g :bx) (- (g :px) 4))
             (<= (g :bx) (+ (g :px) paddle-w 4)))
    (put g :vx (* 290 (/ (- (g :bx) (+ (g :px) (/ paddle-w 2))) (/ paddle-w 2))))
    (put g :vy (- (max 210 (math/abs (g :vy)))))
    (put g :by (- py 7)))
  (when (> (g :by) (+ (g :h) 12))
    (put g :lives (- (g :lives) 1))
    (when (<= (g :lives) 0)
      (put g :lives 3)
      (put g :score 0)
      (put g :bricks (build-bricks (g :w))))
    (reset-ball g))
  (each b (g :bricks)
    (when (and (b :live) (overlaps? b (g :bx) (g :by)))
      (put b :live false)
      (put g :score (+ (g :score) 10))
      (put g :vy (- (g :vy)))))
  (unless (find |($ :live) (g :bricks))
    (put g :bricks (build-bricks (g :w)))
    (reset-ball g)))

(defn draw
  "The game's frame as a canvas."
  [g]
  (def pal (palettes (if (g :light) :light :dark)))
  (def w (g :w))
  (def prims
    @[[:text 14 8 "HOLLIN INTERCEPTOR · JANET SHM FAST LANE" (pal :ink) 13 :sans-bold]
      [:text (max 220 (- w 220)) 9
       (string/format "SCORE %04d · LIVES %d · F%d" (g :score) (g :lives) (+ (g :frames) 1))
       (pal :accent) 12 :mono]
      [:line 10 30 (- w 10) 30 (pal :axis) 1.0]])
  (each b (g :bricks)
    (when (b :live)
      (def [stroke fill] (row-colours (b :row)))
      (array/push prims [:rect (math/floor (b :x)) (math/floor (b :y)) (math/floor (b :w)) (math/floor (b :h))
                         fill 2 stroke])))
  (array/push prims [:rect (math/floor (g :px)) (paddle-y g) paddle-w paddle-h (pal :accent-fill) 3 (pal :accent)])
  (array/push prims [:circle (math/floor (g :bx)) (math/floor (g :by)) ball-r (pal :ball) (pal :accent)])
  (mox/canvas w (g :h) (pal :bg) prims))

(defn- open-panel []
  (mox/panel-open :title "+Game" :badge "SHM 60FPS" :accent :cyan :mode :mono :place :right :width :half
                  :track false :tag "+Game  Reset  Del | "))

(defn run-game
  ``The game loop of one panel: `pid` (0 opens a panel), `theme` and `max-frames` (0 for
  none), as text. Returns the number of frames published; with a frame limit the loop does
  not pause between frames.``
  [pid &opt theme max-frames]
  (def g (new-game (= (string/ascii-lower (string (or theme ""))) "light")))
  (def limit (num max-frames))
  (def id (let [p (num pid)] (if (> p 0) p (open-panel))))
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) id) :shm-name)))
  (def has-mailbox (> (get (mox/vm-self) :id 0) 0))
  (defer (mox/shm-close shm)
    (while (and (g :running) (or (<= limit 0) (< (g :frames) limit)))
      (when has-mailbox
        (var more true)
        (while (and more (g :running))
          (def [ok msg] (protect (mox/vm-recv 0)))
          (cond
            (not ok) (put g :running false)
            (nil? msg) (set more false)
            (on-message g msg))))
      (var more true)
      (while (and more (g :running))
        (if-let [ev (mox/shm-poll-input shm)] (on-input g ev) (set more false)))
      (when (g :running)
        (step g)
        (if (mox/shm-publish shm (draw g))
          (put g :frames (inc (g :frames)))
          (put g :running false))
        (when (<= limit 0) (os/sleep frame-pause)))))
  (g :frames))
