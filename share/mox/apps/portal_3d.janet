# Portal Chambers: a first-person walk through a ray-cast test chamber with two linked
# portals. Left/Right turn, Up/Down walk; stepping into the blue portal comes out of the
# orange one. `PlayPortal` runs it at 60 FPS.

(def chamber
  ["##########"
   "#........#"
   "#..##....#"
   "#..#..B..#"
   "#........#"
   "#.O...##.#"
   "#........#"
   "##########"])
(def width 480)
(def height 300)
(def columns 120)

(defn cell [x y]
  (def row (get chamber (math/floor y)))
  (if row (string/from-bytes (get row (math/floor x) 35)) "#"))

(defn find-cell [ch]
  (var at nil)
  (eachp [y row] chamber (eachp [x c] row (when (= c (get ch 0)) (set at [(+ x 0.5) (+ y 0.5)]))))
  at)

(defn new-view [] @{:x 1.5 :y 1.5 :a 0.6 :turn 0 :walk 0 :frames 0 :running true :jumps 0})

(defn cast [v angle]
  (var d 0)
  (var hit "#")
  (while (< d 12)
    (set d (+ d 0.04))
    (def c (cell (+ (v :x) (* d (math/cos angle))) (+ (v :y) (* d (math/sin angle)))))
    (when (not= c ".") (set hit c) (break)))
  [d hit])

(defn step [v]
  (put v :a (+ (v :a) (* 2.2 (v :turn) (/ 1 60))))
  (def nx (+ (v :x) (* 2 (v :walk) (/ 1 60) (math/cos (v :a)))))
  (def ny (+ (v :y) (* 2 (v :walk) (/ 1 60) (math/sin (v :a)))))
  (case (cell nx ny)
    "." (do (put v :x nx) (put v :y ny))
    "B" (let [[ox oy] (find-cell "O")] (put v :x (+ ox 0.6)) (put v :y oy) (put v :jumps (inc (v :jumps))))
    nil))

(defn on-input [v ev]
  (def k (ev :code))
  (case (ev :kind)
    :key-down (case k 0x100 (put v :turn -1) 0x101 (put v :turn 1) 0x102 (put v :walk 1) 0x103 (put v :walk -1) nil)
    :key-up (case k 0x100 (put v :turn 0) 0x101 (put v :turn 0) 0x102 (put v :walk 0) 0x103 (put v :walk 0) nil)
    :close (put v :running false)))

(defn draw [v]
  (def prims @[[:rect 0 0 width (/ height 2) "#1B1F24FF"] [:rect 0 (/ height 2) width (/ height 2) "#2A2F36FF"]])
  (def cw (/ width columns))
  (for i 0 columns
    (def angle (+ (v :a) (* 1.0 (- (/ i columns) 0.5))))
    (def [d hit] (cast v angle))
    (def h (math/floor (min height (/ 180 (max d 0.1)))))
    (def colour (case hit "B" "#4589FFFF" "O" "#FF832BFF" "#8D8D8DFF"))
    (array/push prims [:rect (math/floor (* i cw)) (math/floor (/ (- height h) 2)) (math/ceil cw) h colour]))
  (array/push prims [:text 10 8 (string/format "PORTAL CHAMBERS · portal jumps %d · F%d" (v :jumps) (v :frames))
                     "#F4F4F4FF" 12 :sans-bold])
  (mox/canvas width height "#000000FF" prims))

(defn run-shm-game [pid &opt theme max-frames]
  (def limit (or (scan-number (string (or max-frames "0"))) 0))
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) (scan-number (string pid))) :shm-name)))
  (def v (new-view))
  (defer (mox/shm-close shm)
    (while (and (v :running) (or (<= limit 0) (< (v :frames) limit)))
      (while (when-let [ev (mox/shm-poll-input shm)] (on-input v ev) true))
      (step v)
      (if (mox/shm-publish shm (draw v)) (put v :frames (inc (v :frames))) (put v :running false))
      (when (<= limit 0) (os/sleep 0.016))))
  (v :frames))
