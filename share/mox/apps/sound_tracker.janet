# 4-Channel Sound Tracker: a 16-step pattern of four channels. Arrows move the cursor, Space
# toggles a note, 1-4 pick the pitch of the cursor's channel. The `SaveSong` word writes the
# pattern to song.txt in the workspace. `PlayTracker` runs it at 60 FPS.

(def steps 16)
(def channels ["LEAD" "BASS" "DRUM" "FX"])
(def pitches ["C4" "E4" "G4" "C5"])

(defn new-song []
  @{:grid (seq [_ :range [0 4]] (array/new-filled steps nil)) :cx 0 :cy 0 :pitch 0 :playhead 0
    :frames 0 :running true :note nil})

(defn song-text [s]
  (string/join (seq [[i row] :pairs (s :grid)]
                 (string (channels i) " " (string/join (map |(or $ "--") row) " "))) "\n"))

(defn on-message [s msg]
  (case (string msg)
    "savesong" (do (spit "song.txt" (string (song-text s) "\n")) (put s :note "saved song.txt"))
    "reset" (merge-into s (new-song))
    "stop" (put s :running false)
    nil))

(defn on-input [s ev]
  (def k (ev :code))
  (case (ev :kind)
    :key-down
    (cond
      (= k 0x100) (put s :cx (% (+ (s :cx) steps -1) steps))
      (= k 0x101) (put s :cx (% (inc (s :cx)) steps))
      (= k 0x102) (put s :cy (% (+ (s :cy) 3) 4))
      (= k 0x103) (put s :cy (% (inc (s :cy)) 4))
      (and (>= k 49) (<= k 52)) (put s :pitch (- k 49))
      (= k 32) (let [row ((s :grid) (s :cy))]
                 (put row (s :cx) (if (row (s :cx)) nil (pitches (s :pitch))))))
    :close (put s :running false)))

(defn draw [s]
  (def prims @[[:text 12 8 (string "SOUND TRACKER · step " (inc (s :playhead)) (if (s :note) (string " · " (s :note)) ""))
                "#F4F4F4FF" 12 :sans-bold]])
  (eachp [y row] (s :grid)
    (array/push prims [:text 12 (+ 40 (* y 30)) (channels y) "#8D96A0FF" 11 :mono])
    (for x 0 steps
      (def on (row x))
      (array/push prims [:rect (+ 60 (* x 26)) (+ 34 (* y 30)) 22 22
                         (cond on "#42BE65FF" (= x (s :playhead)) "#393939FF" "#262626FF") 3
                         (if (and (= x (s :cx)) (= y (s :cy))) "#FFFFFFFF" "#00000000")])
      (when on (array/push prims [:text (+ 62 (* x 26)) (+ 40 (* y 30)) on "#161616FF" 9 :mono]))))
  (mox/canvas 490 170 "#161616FF" prims))

(defn run-shm-game [pid &opt theme max-frames]
  (def limit (or (scan-number (string (or max-frames "0"))) 0))
  (def shm (mox/shm-open ((mox/ipc-attach-shm (mox/conn) (scan-number (string pid))) :shm-name)))
  (def has-mailbox (> (get (mox/vm-self) :id 0) 0))
  (def s (new-song))
  (defer (mox/shm-close shm)
    (while (and (s :running) (or (<= limit 0) (< (s :frames) limit)))
      (when has-mailbox
        (while (when-let [m (mox/vm-recv 0)] (on-message s m) true)))
      (while (when-let [ev (mox/shm-poll-input shm)] (on-input s ev) true))
      (when (= 0 (% (s :frames) 8)) (put s :playhead (% (inc (s :playhead)) steps)))
      (if (mox/shm-publish shm (draw s)) (put s :frames (inc (s :frames))) (put s :running false))
      (when (<= limit 0) (os/sleep 0.016))))
  (s :frames))
