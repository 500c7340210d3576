# The widget toolkit. Widgets are tables; mox/ui/render lays a tree of them out into a
# canvas. Each widget is drawn twice: plain shapes between "fb-begin" and "fb-end"
# markers for readers that cannot draw widgets, then one :ui-fx primitive that a
# desktop draws as the live widget. Clicks come back as on-exec of "@ui:cb:<n>".

(def- ui-registry @{:callbacks @{} :next 0 :open-dropdown nil})

(defn __mox_ui_reset_callbacks
  "Forget the callbacks of the previous render."
  []
  (put ui-registry :callbacks @{})
  (put ui-registry :next 0))

(defn __mox_ui_register_callback
  ``Register `f` and return its id "@ui:cb:<n>". `f` receives as many of (argument,
  selection) as it takes. The open dropdown closes after `f` unless `keep-dropdown`.``
  [f &opt keep-dropdown]
  (def n (ui-registry :next))
  (put ui-registry :next (inc n))
  (def id (string "@ui:cb:" n))
  (put (ui-registry :callbacks) id {:fn f :keep-dropdown (truthy? keep-dropdown)})
  id)

(defn __mox_ui_set_open_dropdown
  "Remember `id` as the open dropdown (nil: none)."
  [id]
  (put ui-registry :open-dropdown id))

(defn mox/ui/open-dropdown
  "The id of the open dropdown, or nil."
  []
  (ui-registry :open-dropdown))

(defn mox/ui/close-dropdowns
  "Close the open dropdown of this VM's widgets."
  []
  (put ui-registry :open-dropdown nil))

(defn- call-with-args
  [f args]
  (def n (if (and (function? f) (not (disasm f :vararg))) (min (length args) (disasm f :max-arity)) (length args)))
  (f ;(tuple/slice args 0 n)))

(defn __mox_ui_dispatch_exec
  ``Run the widget action `word`: "@ui:dd-close" closes the open dropdown, a registered
  id runs its callback. True when the word was handled, false otherwise.``
  [word &opt arg selection]
  (def entry (get-in ui-registry [:callbacks word]))
  (cond
    (= word "@ui:dd-close")
    (do (mox/ui/close-dropdowns) true)

    entry
    (do
      (call-with-args (entry :fn) [(or arg "") (or selection "")])
      (unless (entry :keep-dropdown) (mox/ui/close-dropdowns))
      true)

    false))

# Widget descriptions.

(defn mox/ui/text [content &keys {:size size :style style :color color}]
  {:ui :text :content content :size (or size 13) :style (or style :sans) :color color})

(defn mox/ui/divider [&keys {:gap gap}]
  {:ui :divider :gap (or gap 8)})

(defn mox/ui/badge [label &keys {:tone tone}]
  {:ui :badge :label label :tone (or tone :info)})

(defn mox/ui/button [label &keys {:variant variant :on-click on-click :cmd cmd :height height :disabled disabled}]
  {:ui :button :label label :variant (or variant :secondary) :on-click on-click :cmd cmd
   :height (or height 32) :disabled (truthy? disabled)})

(defn mox/ui/dropdown [&keys {:id id :label label :options options :value value :on-change on-change :width width}]
  {:ui :dropdown :id (or id label "dropdown") :label label :options (or options []) :value value
   :on-change on-change :width (or width 200)})

(defn mox/ui/card [& args]
  (def opts @{})
  (var i 0)
  (while (and (< i (length args)) (keyword? (args i)))
    (put opts (args i) (get args (inc i)))
    (+= i 2))
  {:ui :card :tone (opts :tone) :padding (or (opts :padding) 14) :gap (or (opts :gap) 10)
   :children (tuple/slice args i)})

(defn mox/ui/flow [& args]
  (def opts @{})
  (var i 0)
  (while (and (< i (length args)) (keyword? (args i)))
    (put opts (args i) (get args (inc i)))
    (+= i 2))
  (def gap (or (opts :gap) 8))
  {:ui :flow :gap gap :row-gap (or (opts :row-gap) gap) :align (or (opts :align) :start)
   :children (tuple/slice args i)})

(defn mox/ui/table [&keys {:id id :columns columns :rows rows :selected selected :max-rows max-rows :on-select on-select}]
  {:ui :table :id (or id "table") :columns (or columns []) :rows (or rows []) :selected selected
   :max-rows max-rows :on-select on-select})

(defn mox/ui/alert [message &keys {:tone tone :title title :action-label action-label :on-action on-action}]
  {:ui :alert :message message :tone (or tone :info) :title title :action-label action-label :on-action on-action})

(defn mox/ui/progress [fraction &keys {:label label :value-text value-text :tone tone}]
  {:ui :progress :fraction (max 0 (min 1 (or fraction 0))) :label label :value-text value-text :tone (or tone :info)})

(defn mox/ui/toggle [label &keys {:id id :value value :on-change on-change}]
  {:ui :toggle :label label :id (or id label) :value (truthy? value) :on-change on-change})

(defn mox/ui/checkbox [label &keys {:id id :value value :on-change on-change}]
  {:ui :checkbox :label label :id (or id label) :value (truthy? value) :on-change on-change})

(defn mox/ui/chip [label &keys {:tone tone :active active :on-click on-click :on-remove on-remove}]
  {:ui :chip :label label :tone (or tone :info) :active (truthy? active) :on-click on-click :on-remove on-remove})

(defn mox/ui/panel
  ``The top of a panel's widget tree: its children one under the other, under a :title
  when one is given. Leading keyword options: :title, :gap.``
  [& args]
  (def opts @{})
  (var i 0)
  (while (and (< i (length args)) (keyword? (args i)))
    (put opts (args i) (get args (inc i)))
    (+= i 2))
  {:ui :panel :title (opts :title) :gap (or (opts :gap) 12) :children (tuple/slice args i)})

(defn mox/ui/tabs
  ``A row of tabs: :tabs are labels (or [value label] pairs), :value the selected one;
  a click on another calls :on-change with its value.``
  [&keys {:id id :tabs tabs :value value :on-change on-change}]
  {:ui :tabs :id (or id "tabs") :tabs (or tabs []) :value value :on-change on-change})

(defn mox/ui/kv
  ``Key and value rows: `entries` is a table, a struct (shown in key order) or a list of
  [key value] pairs (shown in its order).``
  [entries &keys {:key-width key-width}]
  (def rows (if (dictionary? entries) (sort-by first (pairs entries)) entries))
  {:ui :kv :rows (map (fn [[k v]] [(string k) (string v)]) rows) :key-width key-width})

(defn mox/ui/code [content &keys {:title title :max-lines max-lines :empty-text empty-text}]
  {:ui :code :content (or content "") :title title :max-lines (or max-lines 18) :empty-text empty-text})

# Layout. The palette comes from the desktop's live theme; the dark theme stands in when
# no desktop answers.

(def- dark-palette
  {:bg "#161616" :layer "#262626" :layer-2 "#393939" :border "#393939" :text "#f4f4f4"
   :muted "#a8a8a8" :accent "#4589ff" :interactive "#0f62fe" :hover "#353535" :active "#525252"
   :info "#4589ff" :success "#42be65" :warning "#f1c21b" :danger "#fa4d56" :focus "#4589ff"})

(def- palette-keys
  {:bg [:background :bg] :layer [:layer-01 :layer] :layer-2 [:layer-02] :border [:border-subtle :border]
   :text [:text-primary :text] :muted [:text-secondary :muted] :accent [:accent] :interactive [:interactive]
   :hover [:layer-hover :hover] :active [:layer-active :active] :info [:support-info :info]
   :success [:support-success :success] :warning [:support-warning :warning]
   :danger [:support-error :danger] :focus [:focus]})

(defn- live-palette
  [conn]
  (def res (protect (get (mox/ipc-get-appearance (mox/conn conn)) :palette)))
  (def live (if (and (res 0) (dictionary? (res 1))) (res 1) {}))
  (def out @{})
  (eachp [k fallback] dark-palette
    (put out k (or (some |(get live $) (palette-keys k)) fallback)))
  out)

(defn- text-w [s size] (math/ceil (* (length (string s)) size 0.55)))

(defn- tone-colour [pal tone]
  (get pal (case tone :success :success :ok :success :warning :warning :warn :warning
             :danger :danger :error :danger :neutral :muted :info)))

(defn- ctx-cb [ctx f &opt keep]
  (__mox_ui_register_callback f keep))

(defn- fx [ctx role key x y w h flags aux bg hover active fg label fallback]
  (def ops (ctx :ops))
  (array/push ops [:ui-fx "fb-begin" key x y w h])
  (array/concat ops fallback)
  (array/push ops [:ui-fx "fb-end" key x y w h])
  (array/push ops [:ui-fx role key x y w h flags aux bg hover active fg ((ctx :pal) :focus) label]))

(defn- hit [ctx x y w h payload]
  (array/push (ctx :ops) [:hitbox x y w h payload]))

(var- layout nil)

(defn- btn-variant [v]
  (case v :primary 0 :secondary 1 :danger 2 :ghost 3 :outlined 4 1))

(defn- lay-button [ctx wd x y avail]
  (def pal (ctx :pal))
  (def label (string (wd :label)))
  (def w (min avail (+ 24 (text-w label 13))))
  (def h (wd :height))
  (def v (btn-variant (wd :variant)))
  (def bg (case v 0 (pal :interactive) 2 (pal :danger) 3 "#00000000" (pal :layer-2)))
  (def flags (bor (if (wd :disabled) 2 0) (blshift v 2) (if (= v 4) 1 0)))
  (fx ctx "btn" (string "btn:" label) x y w h flags 0 bg (pal :hover) (pal :active) (pal :text) label
      @[[:rect x y w h bg 2] [:text (+ x 12) (+ y (div (- h 13) 2)) label (pal :text) 13 :sans]])
  (unless (or (wd :disabled) (ctx :dry))
    (cond
      (wd :on-click) (hit ctx x y w h (ctx-cb ctx (wd :on-click)))
      (wd :cmd) (hit ctx x y w h (wd :cmd))))
  h)

(defn- option-parts [o]
  (if (indexed? o) [(o 0) (string (get o 1 (o 0)))] [o (string o)]))

(defn- lay-dropdown [ctx wd x y avail]
  (def pal (ctx :pal))
  (def id (string (wd :id)))
  (def w (min avail (wd :width)))
  (def label-h (if (wd :label) 18 0))
  (def ty (+ y label-h))
  (def h 32)
  (def open (= (mox/ui/open-dropdown) id))
  (def opts (map option-parts (wd :options)))
  (def current (or (find |(= ($ 0) (wd :value)) opts) (first opts)))
  (def shown (if current (current 1) ""))
  (when (wd :label) (array/push (ctx :ops) [:text x y (wd :label) (pal :muted) 12 :sans]))
  (fx ctx "dd-trig" (string "dd:" id) x ty w h (if open 1 0) 0 (pal :layer) (pal :hover) (pal :active)
      (pal :text) shown
      @[[:rect x ty w h (pal :layer) 0] [:line x (+ ty h -1) (+ x w) (+ ty h -1) (pal :border) 1]
        [:text (+ x 10) (+ ty 9) shown (pal :text) 13 :sans]])
  (unless (ctx :dry)
    (hit ctx x ty w h (ctx-cb ctx (fn [&] (__mox_ui_set_open_dropdown (if open nil id))) true))
    (when open
      (def item-h 32)
      (def items @[[:ui-fx "overlay-begin" (string "dd-menu:" id) x (+ ty h) w (* item-h (length opts)) item-h ty
                    (pal :layer) (pal :hover) (pal :active) (pal :text)]])
      (eachp [i o] opts
        (def iy (+ ty h (* i item-h)))
        (def sel (= (o 0) (wd :value)))
        (def ops-before (ctx :ops))
        (put ctx :ops items)
        (fx ctx "dd-item" (string "dd:" id ":" i) x iy w item-h (if sel 1 0) i (pal :layer) (pal :hover)
            (pal :active) (pal :text) (o 1)
            @[[:rect x iy w item-h (pal :layer) 0] [:text (+ x 10) (+ iy 9) (o 1) (pal :text) 13 :sans]])
        (put ctx :ops ops-before)
        (def on-change (wd :on-change))
        (array/push items [:hitbox x iy w item-h
                           (ctx-cb ctx (fn [&] (when on-change (call-with-args on-change [(o 0) o]))))]))
      (array/push items [:ui-fx "overlay-end" (string "dd-menu:" id) x (+ ty h) w 0])
      (array/push (ctx :overlays) items)))
  (+ label-h h))

(defn- lay-children [ctx children x y w gap]
  (var cy y)
  (var first? true)
  (each c children
    (when c
      (unless first? (+= cy gap))
      (set first? false)
      (+= cy (layout ctx c x cy w))))
  (- cy y))

(defn- natural-w [ctx wd avail]
  (case (wd :ui)
    :button (min avail (+ 24 (text-w (wd :label) 13)))
    :badge (+ 16 (text-w (wd :label) 12))
    :chip (+ 24 (text-w (wd :label) 12) (if (wd :on-remove) 16 0))
    :dropdown (min avail (wd :width))
    :text (min avail (text-w (wd :content) (wd :size)))
    :toggle (+ 52 (text-w (wd :label) 13))
    :checkbox (+ 28 (text-w (wd :label) 13))
    avail))

(defn- lay-flow [ctx wd x y w]
  (var cx x)
  (var cy y)
  (var row-h 0)
  (each c (filter truthy? (wd :children))
    (def cw (natural-w ctx c w))
    (when (and (> cx x) (> (+ cx cw) (+ x w)))
      (set cx x)
      (+= cy (+ row-h (wd :row-gap)))
      (set row-h 0))
    (def ch (layout ctx c cx cy cw))
    (set row-h (max row-h ch))
    (+= cx (+ cw (wd :gap))))
  (+ (- cy y) row-h))

(defn- lay-table [ctx wd x y w]
  (def pal (ctx :pal))
  (def cols (wd :columns))
  (def row-h 28)
  (def rows (if (wd :max-rows) (take (wd :max-rows) (wd :rows)) (wd :rows)))
  (def fixed (sum (map |(or ($ :width) 0) cols)))
  (def flex (max 1 (count |(nil? ($ :width)) cols)))
  (def flex-w (max 40 (div (- w fixed) flex)))
  (defn col-xs []
    (var cx x)
    (map (fn [c] (def at cx) (+= cx (or (c :width) flex-w)) at) cols))
  (def xs (col-xs))
  (def ops (ctx :ops))
  (array/push ops [:rect x y w row-h (pal :layer-2) 0])
  (eachp [i c] cols
    (array/push ops [:text (+ (xs i) 8) (+ y 8) (or (c :label) (string (c :key))) (pal :text) 12 :sans-bold]))
  (eachp [ri r] rows
    (def ry (+ y row-h (* ri row-h)))
    (def sel (= ri (wd :selected)))
    # The desktop draws only a row's highlight, so its cells stand outside the fallback.
    (fx ctx "row" (string "row:" (wd :id) ":" ri) x ry w row-h (if sel 1 0) ri (pal :layer) (pal :hover)
        (pal :active) (pal :text) ""
        @[[:rect x ry w row-h (if sel (pal :hover) (pal :layer)) 0]
          [:line x (+ ry row-h -1) (+ x w) (+ ry row-h -1) (pal :border) 1]])
    (eachp [i c] cols
      (array/push ops [:text (+ (xs i) 8) (+ ry 8) (string (get r (c :key) "")) (pal :text) 12 :sans]))
    (def on-select (wd :on-select))
    (when (and on-select (not (ctx :dry)))
      (hit ctx x ry w row-h (ctx-cb ctx (fn [&] (call-with-args on-select [ri r]))))))
  (* row-h (inc (length rows))))

(defn- wrap-lines [s]
  (string/split "\n" (string s)))

(set layout
     (fn layout [ctx wd x y w]
       (def pal (ctx :pal))
       (def ops (ctx :ops))
       (case (wd :ui)
         :text
         (let [lines (wrap-lines (wd :content))
               lh (+ (wd :size) 5)]
           (eachp [i l] lines
             (array/push ops [:text x (+ y (* i lh)) l (or (wd :color) (pal :text)) (wd :size) (wd :style)]))
           (* lh (length lines)))

         :divider
         (let [g (wd :gap)]
           (array/push ops [:line x (+ y g) (+ x w) (+ y g) (pal :border) 1])
           (+ 1 (* 2 g)))

         :badge
         (let [bw (+ 16 (text-w (wd :label) 12))
               c (tone-colour pal (wd :tone))]
           (array/push ops [:rect x y bw 20 (pal :layer-2) 10 c])
           (array/push ops [:text (+ x 8) (+ y 4) (wd :label) c 12 :sans])
           20)

         :button (lay-button ctx wd x y w)
         :dropdown (lay-dropdown ctx wd x y w)

         :card
         (let [p (wd :padding)
               bg (if (wd :tone) (pal :layer-2) (pal :layer))
               at (length ops)
               ih (lay-children ctx (wd :children) (+ x p) (+ y p) (- w (* 2 p)) (wd :gap))
               h (+ ih (* 2 p))]
           (array/insert ops at [:rect x y w h bg 4 (if (wd :tone) (tone-colour pal (wd :tone)) (pal :border))])
           h)

         :panel
         (let [th (if (wd :title) 26 0)]
           (when (wd :title) (array/push ops [:text x y (wd :title) (pal :text) 16 :sans-bold]))
           (+ th (lay-children ctx (wd :children) x (+ y th) w (wd :gap))))

         :tabs
         (do
           (var tx x)
           (each t (wd :tabs)
             (def [value label] (if (indexed? t) t [t t]))
             (def tw (+ 24 (text-w label 13)))
             (def on (= value (wd :value)))
             (def on-change (wd :on-change))
             (fx ctx "tab" (string "tab:" (wd :id) ":" value) tx y tw 32 (if on 1 0) 0 (pal :layer) (pal :hover)
                 (pal :active) (if on (pal :text) (pal :muted)) (string label)
                 @[[:text (+ tx 12) (+ y 9) (string label) (if on (pal :text) (pal :muted)) 13 (if on :sans-bold :sans)]
                   [:rect tx (+ y 29) tw 3 (if on (pal :interactive) (pal :border)) 0]])
             (when (and on-change (not on) (not (ctx :dry)))
               (hit ctx tx y tw 32 (ctx-cb ctx (fn [&] (call-with-args on-change [value])))))
             (+= tx tw))
           32)

         :kv
         (let [kw (or (wd :key-width)
                      (+ 16 (reduce max 0 (map (fn [[k _]] (text-w k 13)) (wd :rows)))))]
           (eachp [i [k v]] (wd :rows)
             (array/push ops [:text x (+ y (* 20 i)) k (pal :muted) 13 :sans])
             (array/push ops [:text (+ x kw) (+ y (* 20 i)) v (pal :text) 13 :sans]))
           (* 20 (length (wd :rows))))

         :flow (lay-flow ctx wd x y w)
         :table (lay-table ctx wd x y w)

         :alert
         (let [c (tone-colour pal (wd :tone))
               lines (filter truthy? [(wd :title) (wd :message)])
               th (* 18 (length lines))
               bh (if (wd :action-label) 28 0)
               h (+ 16 th (if (pos? bh) (+ 8 bh) 0))]
           (array/push ops [:rect x y w h (pal :layer) 2 c])
           (array/push ops [:rect x y 3 h c 0])
           (eachp [i l] lines
             (array/push ops [:text (+ x 12) (+ y 8 (* 18 i)) l (pal :text) 13 (if (and (= i 0) (wd :title)) :sans-bold :sans)]))
           (when (wd :action-label)
             (lay-button ctx (mox/ui/button (wd :action-label) :variant :ghost :on-click (wd :on-action) :height bh)
                         (+ x 12) (+ y 16 th) (- w 24)))
           h)

         :progress
         (let [lh (if (or (wd :label) (wd :value-text)) 18 0)
               c (tone-colour pal (wd :tone))
               f (wd :fraction)]
           (when (wd :label) (array/push ops [:text x y (wd :label) (pal :text) 12 :sans]))
           (when (wd :value-text)
             (array/push ops [:text (- (+ x w) (text-w (wd :value-text) 12)) y (wd :value-text) (pal :muted) 12 :sans]))
           (fx ctx "progress" (string "progress:" (or (wd :label) "")) x (+ y lh) w 8 0 (math/round (* 1000 f))
               (pal :layer-2) (pal :layer-2) (pal :layer-2) c ""
               @[[:rect x (+ y lh) w 8 (pal :layer-2) 4] [:rect x (+ y lh) (math/round (* w f)) 8 c 4]])
           (+ lh 8))

         :toggle
         (let [on (wd :value)
               tw (+ 52 (text-w (wd :label) 13))
               on-change (wd :on-change)]
           (fx ctx "toggle" (string "toggle:" (wd :id)) x y tw 24 (if on 1 0) 0 (if on (pal :success) (pal :layer-2))
               (pal :hover) (pal :active) (pal :text) (wd :label)
               @[[:rect x (+ y 2) 40 20 (if on (pal :success) (pal :layer-2)) 10]
                 [:circle (if on (+ x 30) (+ x 10)) (+ y 12) 7 (pal :text)]
                 [:text (+ x 48) (+ y 5) (wd :label) (pal :text) 13 :sans]])
           (when (and on-change (not (ctx :dry)))
             (hit ctx x y tw 24 (ctx-cb ctx (fn [&] (call-with-args on-change [(not on)])))))
           24)

         :checkbox
         (let [on (wd :value)
               tw (+ 28 (text-w (wd :label) 13))
               on-change (wd :on-change)]
           (fx ctx "checkbox" (string "checkbox:" (wd :id)) x y tw 20 (if on 1 0) 0 (if on (pal :interactive) "#00000000")
               (pal :hover) (pal :active) (pal :text) (wd :label)
               @[[:rect x (+ y 2) 16 16 (if on (pal :interactive) "#00000000") 2 (pal :text)]
                 [:text (+ x 24) (+ y 3) (wd :label) (pal :text) 13 :sans]])
           (when (and on-change (not (ctx :dry)))
             (hit ctx x y tw 20 (ctx-cb ctx (fn [&] (call-with-args on-change [(not on)])))))
           20)

         :chip
         (let [cw (+ 24 (text-w (wd :label) 12) (if (wd :on-remove) 16 0))
               c (tone-colour pal (wd :tone))]
           (fx ctx "chip" (string "chip:" (wd :label)) x y cw 24 0 0 (if (wd :active) c (pal :layer-2))
               (pal :hover) (pal :active) (pal :text) (wd :label)
               @[[:rect x y cw 24 (if (wd :active) c (pal :layer-2)) 12]
                 [:text (+ x 12) (+ y 6) (wd :label) (pal :text) 12 :sans]])
           (unless (ctx :dry)
             (when (wd :on-click) (hit ctx x y (- cw (if (wd :on-remove) 16 0)) 24 (ctx-cb ctx (wd :on-click))))
             (when (wd :on-remove)
               (array/push ops [:text (+ x cw -18) (+ y 6) "x" (pal :muted) 12 :sans])
               (hit ctx (+ x cw -20) y 20 24 (ctx-cb ctx (wd :on-remove)))))
           24)

         :code
         (let [all (string/split "\n" (string/trimr (string (wd :content)) "\n"))
               empty (= (string/trim (string (wd :content))) "")
               lines (if empty [(or (wd :empty-text) "")] (take (wd :max-lines) all))
               th (if (wd :title) 20 0)
               h (+ th 12 (* 16 (length lines)))]
           (array/push ops [:rect x y w h (pal :bg) 2 (pal :border)])
           (when (wd :title) (array/push ops [:text (+ x 8) (+ y 5) (wd :title) (pal :muted) 12 :sans-bold]))
           (eachp [i l] lines
             (array/push ops [:text (+ x 8) (+ y th 6 (* 16 i)) l (if empty (pal :muted) (pal :text)) 12 :mono]))
           h)

         (errorf "mox/ui/render: unknown widget %v" (get wd :ui wd)))))

(defn mox/ui/render
  ``Lay the widget tree `root` out into a canvas :width wide (at least 160) in the live
  theme's palette. The callbacks of the previous render are forgotten, unless :keep-callbacks
  says this canvas goes beside the one rendered just before it.``
  [root &keys {:width width :padding padding :conn conn :keep-callbacks keep}]
  (def w (max 160 (or width 560)))
  (def p (or padding 6))
  (unless keep (__mox_ui_reset_callbacks))
  (def pal (live-palette conn))
  (def ctx @{:ops @[] :overlays @[] :pal pal})
  (def h (+ (* 2 p) (layout ctx root p p (- w (* 2 p)))))
  (def ops (ctx :ops))
  (unless (empty? (ctx :overlays))
    # Drawn first, so every other target wins over it: a click anywhere else closes.
    (array/insert ops 0 [:hitbox 0 0 w h "@ui:dd-close"])
    (each o (ctx :overlays) (array/concat ops o)))
  (mox/canvas w h (pal :bg) ops))
