# Task dashboard: the open and done items of tasks.md in the workspace ("- [ ] ..." and
# "- [x] ..." lines) as a progress bar and two lists.

(def text (let [[ok t] (protect (slurp "tasks.md"))] (if ok (string t) "- [ ] write tasks.md\n")))
(def lines (string/split "\n" text))
(def open-items (filter |(string/has-prefix? "- [ ]" $) lines))
(def done-items (filter |(string/has-prefix? "- [x]" $) lines))
(def total (max 1 (+ (length open-items) (length done-items))))
(def share (/ (length done-items) total))

(def canvas
  (mox/canvas 420 60 nil
              [[:text 10 8 (string/format "%d of %d done" (length done-items) total) "#F4F4F4FF" 12 :sans-bold]
               [:rect 10 30 400 14 "#262626FF" 3]
               [:rect 10 30 (math/floor (* 400 share)) 14 "#42BE65FF" 3]]))

(mox/panel-upsert "+Tasks" :badge "TASKS" :tag "+Tasks  Del | "
                  :body (string "[+Tasks]\n\nOpen:\n" (string/join open-items "\n")
                                "\n\nDone:\n" (string/join done-items "\n") "\n")
                  :canvas canvas)
