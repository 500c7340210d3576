# Agent sessions over the Agent Client Protocol, held by the control server.

(defn mox/acp-start
  ``Start the ACP agent `command`, initialise it and load (:resume) or create a
  session; the start snapshot.``
  [command &keys {:cwd cwd :resume resume :auto-approve auto-approve :timeout-ms timeout-ms :conn conn}]
  (def wait (or timeout-ms 12000))
  # The session belongs to this VM: the control server ends it when the VM is stopped. The id
  # names this VM only on its own control server, not on one given as :conn.
  (def self (protect ((__mox_native "mox/vm-self"))))
  (def owner (if conn 0 (or (and (self 0) (dictionary? (self 1)) ((self 1) :id)) 0)))
  (mox/ctl-acp-op (mox/ctl conn) 1 wait command (or cwd ".")
                  (string (or resume "") "\0" (if auto-approve "1" "0") "\0" owner) (+ wait 4000)))

(defn mox/acp-prompt
  "Send the prompt `text` with :attachments (tables of :kind and :path)."
  [id text &keys {:attachments attachments :conn conn}]
  (def lines (map |(string (or ($ :kind) "auto") "\t" ($ :path)) (or attachments [])))
  (mox/ctl-acp-op (mox/ctl conn) 2 id text (string/join lines "\n") nil 10000))

(defn mox/acp-poll
  "What the session did since the last poll, waiting up to `wait` ms (120 by default)."
  [id &opt wait conn]
  (def w (or wait 120))
  (mox/ctl-acp-op (mox/ctl conn) 3 id (string w) nil nil (+ w 4000)))

(defn- acp-simple [op id &opt a b conn]
  (mox/ctl-acp-op (mox/ctl conn) op id a b nil 8000))

(defn mox/acp-respond "Answer the permission request `req-id` with `option-id` (\"__cancel__\" cancels)."
  [id req-id option-id &opt conn]
  (acp-simple 4 id (string req-id) (string option-id) conn))

(defn mox/acp-set-mode "Switch the session to the mode `mode-id`." [id mode-id &opt conn]
  (acp-simple 5 id (string mode-id) nil conn))

(defn mox/acp-set-config "Set the session's configuration option." [id option-id value &opt conn]
  (acp-simple 6 id (string option-id) (string value) conn))

(defn mox/acp-cancel "Cancel the running turn." [id &opt conn]
  (acp-simple 7 id nil nil conn))

(defn mox/acp-stop "Stop the session; true when there was one." [id &opt conn]
  (acp-simple 8 id nil nil conn))

(defn mox/acp-auto-approve "Switch automatic approval of permission requests." [id flag &opt conn]
  (acp-simple 9 id (if flag "1" "0") nil conn))
