# +Transfer: copy a file or directory between two hosts. Edit the two lines below the marker
# and Run; the copy goes through the hosts' shells, so it works for the local host and any
# connected node that has the path.

(def from-host "local")
(def from-path "notes.txt")
(def to-host "local")
(def to-path "notes-copy.txt")

(def read (mox/host-read from-host from-path))
(def result
  (if (read :content)
    (let [w (mox/host-write to-host to-path (read :content))]
      (if (w :ok)
        (string "copied @" from-host ":" from-path " -> @" to-host ":" (or (w :path) to-path)
                " (" (length (read :content)) " bytes)")
        (string "write failed: " (w :error))))
    (string "read failed: " (or (read :error) "no such file"))))

(mox/panel-upsert "+Transfer" :badge "TRANSFER" :tag "+Transfer  Del | "
                  :body (string "[+Transfer]\n\n" result "\n"))
