# +Keyring: the SSH public keys of ~/.ssh and the GPG keys of the host, listed read-only.
# Nothing here reads or shows a private key. `Keyring @host` shows that host's.

(mox/defstate st @{:host (or (get (dyn :args @[]) 1) "local")})

(defn sh [cmd]
  (def r (mox/host-exec (st :host) cmd))
  (string/trimr (string (or (r :output) (r :stdout) ""))))

(defn show []
  (mox/panel-upsert "+Keyring" :badge "KEYRING" :tag "+Keyring  Del | "
                    :body (string "[+Keyring · " (st :host) "]\n\n"
                                  "SSH public keys (~/.ssh/*.pub):\n"
                                  (let [s (sh "for f in ~/.ssh/*.pub; do [ -f \"$f\" ] && ssh-keygen -l -f \"$f\" 2>/dev/null; done")]
                                    (if (empty? s) "  (none)" s))
                                  "\n\nGPG keys:\n"
                                  (let [s (sh "command -v gpg >/dev/null && gpg --list-keys --keyid-format long 2>/dev/null")]
                                    (if (empty? s) "  (none, or gpg is not installed)" s))
                                  "\n")))

# The desktop names the host chosen for the app once it has started; both key kinds are always
# shown, so the GPG view it may ask for first is this same page.
(defn on-exec [word &opt arg &]
  (case word
    "SelectHost" (when (and arg (not (empty? arg)))
                   (put st :host arg)
                   (show)
                   true)
    "GpgTab" true))

(show)
