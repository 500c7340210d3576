# Canvases: compiled pictures a panel shows, and the image canvas.

(def- dark-bg "#161616")

(defn mox/canvas
  ``A compiled canvas of `width` x `height` drawing `primitives` over `background`
  (the dark theme's by default).``
  [width height &opt background primitives id]
  ((__mox_native "mox/canvas-build") width height (or background dark-bg) (or primitives @[]) id))

(defn mox/image-canvas
  ``A canvas showing the image at the path `src` (or its bytes) scaled into :max-w x
  :max-h, with a caption line giving :caption and the image's size.``
  [src &keys {:caption caption :max-w max-w :max-h max-h :theme theme}]
  (default max-w 520)
  (default max-h 360)
  (def img ((__mox_native "mox/image-decode") src max-w max-h))
  (unless img (errorf "mox/image-canvas: failed to decode %v" src))
  (def w (img :width))
  (def h (img :height))
  (def light (= (keyword theme) :light))
  (def fg (if light "#161616" "#f4f4f4"))
  (def muted (if light "#525252" "#a8a8a8"))
  (def cw (max 180 (+ w 20)))
  (def size-text (string w "x" h))
  (mox/canvas cw (+ h 32) (if light "#f4f4f4" dark-bg)
              @[[:text 10 6 (or caption "") fg 12 :sans-bold]
                [:text (- cw 10 (* 7 (length size-text))) 6 size-text muted 12 :sans]
                [:image 10 24 img w h]
                [:rect 9 23 (+ w 2) (+ h 2) :clear 0 (if light "#c6c6c6" "#393939")]]))

(defn mox/wgpu-canvas
  ``A canvas of `width` x `height` showing the 3D scene `scene`, rendered on the GPU by the
  desktop: a table of :clear (colour), :light, :camera, :view-proj, :compute and :draws, as
  mox/wgpu-pack takes them, drawn over `background`.``
  [width height scene &opt background]
  (def packed ((__mox_native "mox/wgpu-pack") (scene :clear) (scene :light) (scene :camera) (scene :view-proj)
                (or (scene :compute) @[]) (or (scene :draws) @[])))
  (mox/canvas width height background @[[:wgpu 0 0 width height packed]]))
