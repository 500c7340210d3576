# The mox library written in Janet, compiled into every VM's mox environment. The host
# calls __mox_clear_module_cache before each transactional reload and
# __mox_ui_dispatch_exec for on-exec words that begin with "@ui:".

(defn __mox_clear_module_cache
  "Empty module/cache except the formatter, so that a reload imports its modules afresh."
  []
  (each k (keys module/cache)
    (unless (= k "spork/fmt")
      (put module/cache k nil))))

(defmacro mox/defstate
  ``Bind `name` to the value kept under its keyword in the live-reload state store.
  `init` is stored only when the store has no value yet, so the value survives hot
  reloads; the first state a program declares is the one its hooks receive.``
  [name init]
  (def k (keyword name))
  ~(def ,name
     (do
       (unless (has-key? __mox_states__ ,k)
         (put __mox_states__ ,k ,init))
       (unless (get __mox_states__ :__primary__)
         (put __mox_states__ :__primary__ ,k))
       (get __mox_states__ ,k))))

(defn mox/format
  ``Format the Janet source text `src` with spork/fmt, which raises on text it cannot
  read. With `trailing-newline` (default true) a non-empty result ends with one line
  feed, without it with none.``
  [src &opt trailing-newline]
  (default trailing-newline true)
  (def fmt (get module/cache "spork/fmt"))
  (def format-fn (and fmt (get-in fmt ['format :value])))
  (unless (function? format-fn)
    (error "spork/fmt not available"))
  (def body (string/trimr (string (format-fn src)) "\n"))
  (if (and trailing-newline (not (empty? body))) (string body "\n") body))

# Widget callbacks. A render registers each callback under an id "@ui:cb:<n>"; a click
# comes back as an on-exec of that id. The table lives in the mox environment, which a
# reload of the program never replaces.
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

(defn __mox_ui_dispatch_exec
  ``Run the widget action `word`: "@ui:dd-close" closes the open dropdown, a registered
  id runs its callback. True when the word was handled, false otherwise.``
  [word &opt arg selection]
  (def entry (get-in ui-registry [:callbacks word]))
  (cond
    (= word "@ui:dd-close")
    (do (mox/ui/close-dropdowns) true)

    entry
    (let [f (entry :fn)
          args [(or arg "") (or selection "")]
          n (if (and (function? f) (not (disasm f :vararg))) (min 2 (disasm f :max-arity)) 2)]
      (f ;(tuple/slice args 0 n))
      (unless (entry :keep-dropdown) (mox/ui/close-dropdowns))
      true)

    false))
