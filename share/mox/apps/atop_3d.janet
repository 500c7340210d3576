# 3D Atop Process Cityscape: the busiest processes of a host as towers on an isometric grid,
# their height the CPU share and their footprint the resident memory. `PlayAtop3D` runs it at
# 60 FPS; `Run` prints the city's table once.

(def host (or (get (dyn :args @[]) 1) "local"))

(defn report [] (let [[ok r] (protect (mox/host-sysmon host :sort "cpu"))] (if (and ok (r :ok)) r @{:procs @[]})))

(defn towers [r]
  (seq [[i p] :pairs (array/slice (or (r :procs) @[]) 0 (min 16 (length (or (r :procs) @[]))))]
    @{:name (p :name) :pid (p :pid) :cpu (or (p :cpu) 0) :rss (or (p :rss) 0)
      :gx (% i 4) :gy (math/floor (/ i 4))}))

(defn draw [city frames]
  (def prims @[[:text 12 8 (string "ATOP CITY · " host " · F" frames) "#F4F4F4FF" 12 :sans-bold]])
  (each t (reverse city)
    (def bx (+ 240 (* 60 (- (t :gx) (t :gy)))))
    (def by (+ 250 (* 30 (+ (t :gx) (t :gy)))))
    (def h (math/floor (+ 6 (* 1.6 (min 100 (t :cpu))))))
    (def w (math/floor (+ 14 (min 30 (/ (t :rss) 16777216)))))
    (array/push prims [:rect (- bx w) (- by h) (* 2 w) h "#42BE6599" 2 "#42BE65FF"])
    (array/push prims [:text (- bx w) (+ by 4) (string (t :name)) "#8D96A0FF" 9 :mono]))
  (mox/canvas 520 420 "#0B0F14FF" prims))

(defn run-shm-game [pid &opt theme max-frames]
  (def limit (or (scan-number (string (or max-frames "0"))) 0))
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) (scan-number (string pid))) :shm-name)))
  (var frames 0)
  (var city (towers (report)))
  (var running true)
  (defer (mox/shm-close shm)
    (while (and running (or (<= limit 0) (< frames limit)))
      (while (when-let [ev (mox/shm-poll-input shm)] (when (= (ev :kind) :close) (set running false)) true))
      (when (= 0 (% frames 60)) (set city (towers (report))))
      (if (mox/shm-publish shm (draw city frames)) (++ frames) (set running false))
      (when (<= limit 0) (os/sleep 0.016))))
  frames)

(defn main [&]
  (each t (towers (report)) (printf "%6d %5.1f%% %s" (t :pid) (t :cpu) (t :name))))
