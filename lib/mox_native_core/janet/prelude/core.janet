# The mox library written in Janet, compiled into every VM's mox environment: the files
# of this folder, joined in the order the build lists them. The host calls
# __mox_clear_module_cache before each transactional reload.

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
  # The cached module gets its definitions when it is first looked up, as require does.
  (def fmt (when (get module/cache "spork/fmt") (require "spork/fmt")))
  (def format-fn (and fmt (get-in fmt ['format :value])))
  (unless (function? format-fn)
    (error "spork/fmt not available"))
  (def body (string/trimr (string (format-fn src)) "\n"))
  (if (and trailing-newline (not (empty? body))) (string body "\n") body))

# Natives that another part of the build may not provide are looked up when called, so a
# program that never calls them runs; one that does learns why the call cannot answer.
(def- prelude-env (curenv))

(defn __mox_native
  "The native function bound to the symbol `name`, or an error naming it."
  [name]
  (def b (get prelude-env (symbol name)))
  (def f (and (dictionary? b) (get b :value)))
  (if (or (cfunction? f) (function? f))
    f
    (errorf "%s: no such native function" name)))

(def- no-sock-msg "mox: no active $MOX_SOCK found (run inside mox desktop or pass sock)")
(def- no-ctl-msg "mox: no active $MOX_CTL_SOCK found (run inside mox desktop or pass sock)")

(defn- cached-conn
  [key explicit open-fn default-fn missing]
  (cond
    (and explicit (not (string? explicit)) (not (keyword? explicit))) explicit
    (let [c (get __mox_states__ key)]
      (and c (mox/ipc-open? c) (not explicit))) (get __mox_states__ key)
    (let [sock (or explicit (default-fn))]
      (unless sock (error missing))
      (def c (open-fn sock))
      (unless c (errorf "mox: cannot connect to %s" sock))
      (def old (get __mox_states__ key))
      (when (and old (mox/ipc-open? old)) (mox/ipc-close old))
      (put __mox_states__ key c)
      c)))

(defn mox/conn
  ``The panel connection: `conn` when it is a handle, else this VM's cached connection,
  connecting again (to `conn` when it is an address) when it has closed.``
  [&opt conn]
  (cached-conn :__ipc_conn__ conn mox/ipc-connect mox/default-sock no-sock-msg))

(defn mox/ctl
  ``The control connection: `conn` when it is a handle, else this VM's cached one,
  connecting again when it has closed.``
  [&opt conn]
  (cached-conn :__ctl_conn__ conn mox/ctl-connect mox/default-ctl-sock no-ctl-msg))
