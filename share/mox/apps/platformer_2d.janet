# Mushroom Run: a small 2D platformer over a frame channel. Arrows or A/D move, Up, W or
# Space jump, R restarts. `PlayPlatformer` runs it at 60 FPS in its own panel.

(def gravity 1400)
(def jump-speed -560)
(def run-speed 220)
(def dt (/ 1 60))

(def level
  [[0 380 900 40] [140 300 120 14] [320 240 120 14] [520 190 120 14] [700 280 140 14]])
(def coin-spots [[190 270] [370 210] [570 160] [760 250] [860 350]])

(defn new-world []
  @{:x 40 :y 300 :vx 0 :vy 0 :left false :right false :ground false :score 0
    :coins (map (fn [[x y]] @{:x x :y y :taken false}) coin-spots) :frames 0 :running true})

(defn solid-under [w]
  (find (fn [[x y pw _]] (and (>= (+ (w :x) 14) x) (<= (w :x) (+ x pw))
                               (>= (+ (w :y) 24) y) (<= (+ (w :y) 24) (+ y 16)) (>= (w :vy) 0)))
        level))

(defn step [w]
  (put w :vx (cond (w :left) (- run-speed) (w :right) run-speed 0))
  (put w :vy (+ (w :vy) (* gravity dt)))
  (put w :x (max 0 (min 886 (+ (w :x) (* (w :vx) dt)))))
  (put w :y (+ (w :y) (* (w :vy) dt)))
  (if-let [[_ y] (solid-under w)]
    (do (put w :y (- y 24)) (put w :vy 0) (put w :ground true))
    (put w :ground false))
  (when (> (w :y) 460) (put w :x 40) (put w :y 300) (put w :vy 0))
  (each c (w :coins)
    (when (and (not (c :taken)) (< (math/abs (- (+ (w :x) 7) (c :x))) 14) (< (math/abs (- (+ (w :y) 12) (c :y))) 18))
      (put c :taken true)
      (put w :score (+ (w :score) 10)))))

(defn on-input [w ev]
  (def k (ev :code))
  (case (ev :kind)
    :key-down (cond (or (= k 0x100) (= k 97)) (put w :left true)
                    (or (= k 0x101) (= k 100)) (put w :right true)
                    (and (or (= k 0x102) (= k 119) (= k 32)) (w :ground)) (put w :vy jump-speed)
                    (= k 114) (merge-into w (new-world)))
    :key-up (cond (or (= k 0x100) (= k 97)) (put w :left false)
                  (or (= k 0x101) (= k 100)) (put w :right false))
    :close (put w :running false)))

(defn draw [w]
  (def prims @[[:text 12 8 (string/format "MUSHROOM RUN · SCORE %d · F%d" (w :score) (w :frames)) "#F4F4F4FF" 13 :sans-bold]])
  (each [x y pw ph] level (array/push prims [:rect x y pw ph "#3D7A3AFF" 3 "#62B35EFF"]))
  (each c (w :coins) (unless (c :taken) (array/push prims [:circle (c :x) (c :y) 6 "#F1C21BFF" "#B28600FF"])))
  (array/push prims [:rect (math/floor (w :x)) (math/floor (w :y)) 14 24 "#FA4D56FF" 4 "#FFFFFFFF"])
  (mox/canvas 900 420 "#101820FF" prims))

(defn run-shm-game [pid &opt theme max-frames]
  (def limit (or (scan-number (string (or max-frames "0"))) 0))
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) (scan-number (string pid))) :shm-name)))
  (def w (new-world))
  (defer (mox/shm-close shm)
    (while (and (w :running) (or (<= limit 0) (< (w :frames) limit)))
      (while (when-let [ev (mox/shm-poll-input shm)] (on-input w ev) true))
      (step w)
      (if (mox/shm-publish shm (draw w)) (put w :frames (inc (w :frames))) (put w :running false))
      (when (<= limit 0) (os/sleep 0.016))))
  (w :frames))
