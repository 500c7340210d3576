# System modules: (import mox-sys/<name>) finds <root>/.mox/sys/<name>.janet, then
# $MOX_SYS_DIR/<name>.janet, then asks the control server for the built-in text. The
# module runs in a fresh environment over the importing program's prelude.

(def- sys-prefix "mox-sys/")
(def- ctl-mark "mox-sys:")

(defn- prelude-of
  ``The mox environment under `env`: the table that holds the VM's state store. The
  module machinery is shared by every VM of a thread, so the importing program's own
  chain is the one to follow.``
  [env]
  (var e env)
  (while (and e (not (table/rawget e '__mox_states__)))
    (set e (table/getproto e)))
  (or e env))

(defn- root-dir []
  (def r (protect ((__mox_native "mox/root-dir"))))
  (if (and (r 0) (bytes? (r 1)) (not (empty? (r 1)))) (r 1) "."))

(defn- file-text [path]
  (when (= :file (os/stat path :mode))
    (slurp path)))

(defn- find-sys-module
  [path]
  (when (string/has-prefix? sys-prefix path)
    (def name (string/slice path (length sys-prefix)))
    (def sys-dir (string/trim (or (os/getenv "MOX_SYS_DIR") "")))
    (def candidates
      (filter truthy? [(string (root-dir) "/.mox/sys/" name ".janet")
                       (unless (empty? sys-dir) (string sys-dir "/" name ".janet"))]))
    (or (find |(= :file (os/stat $ :mode)) candidates)
        (string ctl-mark name))))

(defn- eval-module-text
  [text env source]
  (def p (parser/new))
  (parser/consume p text)
  (parser/eof p)
  (while (parser/has-more p)
    (def f (compile (parser/produce p) env source))
    (when (dictionary? f)
      (errorf "%s:%d:%d: compile error: %s" source (or (f :line) 0) (or (f :column) 0) (f :error)))
    (def fib (fiber/setenv (fiber/new f :e) env))
    (def r (resume fib))
    (when (= (fiber/status fib) :error) (propagate r fib)))
  (when (= (parser/status p) :error)
    (errorf "%s: parse error: %s" source (parser/error p))))

(defn- load-sys-module
  [path &]
  (def penv (prelude-of (curenv)))
  (def [name text]
    (if (string/has-prefix? ctl-mark path)
      (let [name (string/slice path (length ctl-mark))
            # The importing VM's own connection: this loader may have been installed by
            # another VM of the thread.
            conn (protect ((get-in penv ['mox/ctl :value])))
            text (when (conn 0) (mox/ctl-sys-source (conn 1) name))]
        [name text])
      [(string/slice (last (string/split "/" path)) 0 -7) (file-text path)]))
  (when (or (not (bytes? text)) (empty? (string/trim text)))
    (errorf "unknown MOX system module: %s" name))
  (def env (table/setproto @{} penv))
  (put env :current-file path)
  (eval-module-text text env path)
  env)

(defn __mox_install_sys_loader
  ``Make (import) find and load MOX system modules in this thread: a VM whose prelude came
  from the built image runs this itself, as its definitions were not evaluated.``
  []
  (put module/loaders :mox-sys load-sys-module)
  (unless (find |(= (get $ 1) :mox-sys) module/paths)
    (array/insert module/paths 0 [find-sys-module :mox-sys])))

(__mox_install_sys_loader)
