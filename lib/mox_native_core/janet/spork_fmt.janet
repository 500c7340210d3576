# Janet source formatter, loaded into every VM as the module "spork/fmt".
#
# The text is read into a tree that keeps what a reader throws away: comments and the places of
# the author's line breaks. Printing the tree back keeps the line breaks between items (at most
# one blank line in a row inside a form, two between top-level forms), drops those right after an
# opening delimiter and before a closer, puts exactly one space between the items of a line and
# recomputes the indentation of each line from the form it sits in. Strings and buffers are
# copied byte for byte, so doc strings and the text inside them never move; so are long strings,
# unless moving one would change what it reads as (see place-long-string). Only core Janet is
# used: the module is compiled in an environment that has nothing else.

# Nesting deeper than this is refused: printing recurses once per level, and code nested this
# deep does not compile anyway.
(def- max-depth 1024)

(def- body-heads
  "Heads of forms whose continuation lines are indented two columns past the open parenthesis,
  as a body is, instead of being lined up under the first argument. Heads that start with one of
  `body-head-prefixes` count as well."
  (do
    (def names
      ["def" "def-" "var" "var-" "defn" "defn-" "defmacro" "defmacro-" "defglobal" "varglobal"
       "varfn" "fn" "short-fn" "let" "if" "if-not" "if-let" "if-with" "when" "when-let"
       "when-with" "unless" "while" "for" "forv" "each" "eachk" "eachp" "loop" "seq" "catseq"
       "tabseq" "generate" "repeat" "forever" "with" "with-dyns" "with-syms" "with-vars" "do"
       "default" "defer" "edefer" "prompt" "label" "try" "case" "cond" "match" "compif"
       "compwhen" "upscope" "coro" "ev/spawn" "ev/do-thread" "ev/spawn-thread"
       "ev/with-deadline"])
    (def members @{})
    (each name names (put members name true))
    members))

# Families of forms named for what they wrap: `defmodule`, `with-env`, `if-some`, `when-ready`.
# The prefix is taken from the whole name, so `gl/with` or `jlsl/defstruct` line up as calls.
(def- body-head-prefixes ["def" "with-" "if-" "when-"])

(def- closer-of {"(" ")" "[" "]" "{" "}"})

# Bytes that end a symbol, keyword or number; everything else is part of the token. The reader
# has accepted the text before it gets here, so the tokens need no closer look.
(def- token-stop
  (do
    (def members @{})
    (each c (string/bytes " \t\r\n\f\v\0()[]{}\"`'~,;|#") (put members c true))
    members))

(defn- whitespace? [c] (or (= c (chr " ")) (= c (chr "\t")) (= c (chr "\r"))
                           (= c (chr "\f")) (= c (chr "\v")) (= c 0)))

(defn- reader-macro? [c] (or (= c (chr "'")) (= c (chr "~")) (= c (chr ","))
                             (= c (chr ";")) (= c (chr "|"))))

(defn- column-restart
  "The index just past the last line feed or carriage return in `text`, or nil when it has
  neither: the reader counts columns from either, and long strings depend on that column."
  [text]
  (def at (max -1 ;(string/find-all "\n" text) ;(string/find-all "\r" text)))
  (when (>= at 0) (+ at 1)))

(defn- read-tree
  "Read `src` into a list of items: {:kind :atom :text}, {:kind :form :open :close :items},
  {:kind :comment :text} and {:kind :newline} for each line break that does not end a comment.
  Reader-macro characters are kept on the form they quote as :prefix (or as an item
  {:kind :prefix :text} of their own when a comment separates them from it). A long string that
  spans lines also keeps the byte column it started at, in :col, and its :line. Raises on text
  that is not complete Janet: an unclosed or unmatched delimiter, an unterminated string, a
  dangling quote."
  [src]
  (def n (length src))
  (def top @[])
  (def open-forms @[])
  (var items top)
  (var prefix nil)
  (var i 0)
  # Where the current line starts, and its number, for columns and messages.
  (var line-start 0)
  (var line 1)

  (defn fail [what]
    # The line makes the message useful to whoever runs the formatter on a file.
    (errorf "cannot format: %s on line %d" what line))

  (defn add [node]
    (when prefix
      (put node :prefix prefix)
      (set prefix nil))
    (array/push items node))

  (defn scan-string [start]
    # `start` is the opening quote; a backslash always takes the next byte with it.
    (var j (+ start 1))
    (while (and (< j n) (not= (in src j) (chr "\"")))
      (+= j (if (= (in src j) (chr "\\")) 2 1)))
    (when (>= j n) (fail "unterminated string"))
    (+ j 1))

  (defn scan-long-string [start]
    # A run of N backticks opens the string and the next run of N closes it.
    (var j start)
    (while (and (< j n) (= (in src j) (chr "`"))) (++ j))
    (def fence (string/slice src start j))
    (def end (string/find fence src j))
    (unless end (fail "unterminated long string"))
    (+ end (length fence)))

  (defn add-text [start end]
    # Strings may span lines; the columns of what follows count from the last line break.
    (def text (string/slice src start end))
    (def node @{:kind :atom :text text})
    (when-let [restart (column-restart text)]
      (when (or (string/has-prefix? "`" text) (string/has-prefix? "@`" text))
        (put node :col (- start line-start))
        (put node :line line))
      (set line-start (+ start restart))
      (+= line (length (string/find-all "\n" text))))
    (add node)
    (set i end))

  (defn open-form [open]
    (when (>= (length open-forms) max-depth) (fail "forms nested too deeply"))
    (def node @{:kind :form :open open :close (closer-of (string/slice open -2)) :items @[]})
    (add node)
    (array/push open-forms node)
    (set items (node :items)))

  (while (< i n)
    (def c (in src i))
    (cond
      (= c (chr "\n"))
      (do
        # A quote and its form may be on different lines; they are printed joined.
        (unless prefix (array/push items @{:kind :newline}))
        (++ i)
        (set line-start i)
        (++ line))

      (= c (chr "\r"))
      (do
        (++ i)
        (set line-start i))

      (whitespace? c) (++ i)

      (= c (chr "#"))
      (do
        # A comment between a quote and its form keeps the quote in front of it.
        (when prefix
          (array/push items @{:kind :prefix :text prefix})
          (set prefix nil))
        (def eol (or (string/find "\n" src i) n))
        # Blanks at the end of a comment are the author's text and stay; only the carriage
        # return of a CR LF line ending goes, as everywhere else.
        (def text (string/slice src i eol))
        (array/push items @{:kind :comment
                            :text (if (string/has-suffix? "\r" text) (string/slice text 0 -2) text)})
        (set i (min n (+ eol 1)))
        (set line-start i)
        (++ line))

      (reader-macro? c)
      (do
        (set prefix (string (or prefix "") (string/from-bytes c)))
        (++ i))

      (= c (chr "\"")) (add-text i (scan-string i))
      (= c (chr "`")) (add-text i (scan-long-string i))
      (and (= c (chr "@")) (< (+ i 1) n) (= (in src (+ i 1)) (chr "\"")))
      (add-text i (scan-string (+ i 1)))
      (and (= c (chr "@")) (< (+ i 1) n) (= (in src (+ i 1)) (chr "`")))
      (add-text i (scan-long-string (+ i 1)))

      (and (= c (chr "@")) (< (+ i 1) n) (closer-of (string/from-bytes (in src (+ i 1)))))
      (do
        (open-form (string/slice src i (+ i 2)))
        (+= i 2))

      (closer-of (string/from-bytes c))
      (do
        (open-form (string/from-bytes c))
        (++ i))

      (or (= c (chr ")")) (= c (chr "]")) (= c (chr "}")))
      (do
        (def form (array/pop open-forms))
        (unless form (fail (string "unexpected " (string/from-bytes c))))
        (unless (= (form :close) (string/from-bytes c))
          (fail (string "mismatched " (string/from-bytes c) " for " (form :open))))
        (when prefix (fail (string "reader macro before " (string/from-bytes c))))
        (set items (if-let [outer (last open-forms)] (outer :items) top))
        (++ i))

      (let [start i]
        (while (and (< i n) (not (token-stop (in src i)))) (++ i))
        (add @{:kind :atom :text (string/slice src start i)}))))

  (when prefix (fail "reader macro at end of text"))
  (when-let [form (last open-forms)] (fail (string "unclosed " (form :open))))
  top)

(defn- body-head?
  "Whether `node`, the head of a parenthesised form, names a form that takes a body."
  [node]
  (def text (node :text))
  (and (= (node :kind) :atom) (nil? (node :prefix))
       (or (body-heads text) (some |(string/has-prefix? $ text) body-head-prefixes))))

(defn- printer
  "A buffer that knows the column it is at: :col, where continuation lines line up, counted in
  bytes as the reference formatter counts it (text that is not ASCII included, so that a file
  formatted by either shows no difference), and :bcol, as the reader counts it for long strings."
  []
  @{:buf @"" :col 0 :bcol 0})

(defn- emit [p text]
  (buffer/push (p :buf) text)
  (def nl (last (string/find-all "\n" text)))
  (def tail (if nl (string/slice text (+ nl 1)) text))
  (put p :col (+ (if nl 0 (p :col)) (length tail)))
  (def restart (column-restart text))
  (put p :bcol (if restart (- (length text) restart) (+ (p :bcol) (length text)))))

(defn- emit-newline [p]
  (buffer/push (p :buf) "\n")
  (put p :col 0)
  (put p :bcol 0))

(defn- long-string-value
  "What the reader makes of the long string `text` standing at byte column `col`."
  [text col]
  (string (parse (string (string/repeat " " col) text))))

(defn- map-later-lines
  "`text` with `f` applied to each of its lines after the first."
  [text f]
  (def lines (string/split "\n" text))
  (string/join [(first lines) ;(map f (slice lines 1))] "\n"))

(defn- shift-lines
  "`text` with its lines after the first moved by `delta` columns; a line with fewer leading
  spaces than a move to the left takes loses only those."
  [text delta]
  (map-later-lines text
                   (fn [line]
                     (cond
                       (empty? line) line
                       (> delta 0) (string (string/repeat " " delta) line)
                       (let [spaces (- (length line) (length (string/triml line " ")))]
                         (string/slice line (min (- delta) spaces)))))))

(defn- indent-lines
  "`text` with `n` spaces put in front of each line after the first that is not empty."
  [text n]
  (map-later-lines text |(if (empty? $) $ (string (string/repeat " " n) $))))

(defn- place-long-string
  "The text of a long string that spans lines, for printing at byte column `col`. When all its
  lines are indented at least as far as the opening backticks, the reader takes that column off
  each of them, so a long string that moves could read as another string. It is kept as written
  when its value stays the same; otherwise its lines move along with it, which keeps a string the
  reader stripped; otherwise its lines get the new column in front, which the reader strips
  again, for a string it did not strip. Raises when none of these keeps the value."
  [node col]
  (def text (node :text))
  (def want (long-string-value text (node :col)))
  # The reader strips the column of the backticks, one past the `@` of a long buffer.
  (def fence-col (if (string/has-prefix? "@" text) (+ col 1) col))
  (def candidates [text (shift-lines text (- col (node :col))) (indent-lines text fence-col)])
  (or (find |(= want (long-string-value $ col)) candidates)
      (errorf "cannot format: the long string on line %d would change its text" (node :line))))

(var- emit-node nil)

(defn- emit-items
  "Print the items of a form, or of the whole file when `at-file-level`. `indent-of` gives the
  column of an item that starts a line, from what is known of the form so far."
  [p items indent-of at-file-level]
  # `breaks`: line breaks printed since the last item (a comment prints its own); `pending`:
  # breaks seen but not printed yet, so that those right after the opening delimiter (or the
  # start of the file) and those before the closer (or the end of the file) can be dropped.
  # Between items a form keeps at most one blank line in a row, the file at most two.
  (var breaks 0)
  (var pending 0)
  (var first-item true)
  (def most-breaks (if at-file-level 3 2))
  # What the indentation depends on: the head of the form and where its first argument sits.
  (def form @{:head nil :arg-seen false :arg-col nil :broken false})

  (defn line-break-before-next []
    (def total (if first-item 0 (min most-breaks (+ breaks pending))))
    (repeat (- total breaks) (emit-newline p))
    (set pending 0)
    (set breaks 0)
    (> total 0))

  (defn start-item []
    (cond
      (line-break-before-next) (emit p (string/repeat " " (indent-of form)))
      (not first-item) (emit p " "))
    (set first-item false))

  (defn after-head [col]
    # The first thing after the head sets the column its arguments line up at, when it shares
    # the head's line; a comment there holds the place of the argument that follows it.
    (when (and (form :head) (not (form :arg-seen)))
      (put form :arg-seen true)
      (unless (form :broken) (put form :arg-col col))))

  (each item items
    (case (item :kind)
      :newline
      (unless first-item
        (++ pending)
        (put form :broken true))

      :comment
      (do
        (start-item)
        (after-head (p :col))
        (emit p (item :text))
        (emit-newline p)
        (set breaks 1)
        (put form :broken true))

      :prefix
      (do
        (start-item)
        (emit p (item :text)))

      (do
        (start-item)
        (def col (p :col))
        (emit-node p item)
        (if (nil? (form :head))
          (do
            (put form :head item)
            (put form :broken false))
          (after-head col)))))

  # The closer follows the last item on its line; only a comment, which runs to the end of its
  # line, puts it on the next one.
  (when (and (not at-file-level) (> breaks 0))
    (emit p (string/repeat " " (indent-of form)))))

(defn- form-indent
  "The column of a line that starts inside `node`, whose opening delimiter is at `open-col`."
  [node open-col]
  (if (= (node :open) "(")
    (fn [form]
      (def head (form :head))
      (cond
        # Before the head there is nothing to line up with.
        (nil? head) (+ open-col 1)
        (body-head? head) (+ open-col 2)
        # A call lines its arguments up under the first one when that one shares the head's line.
        (form :arg-col) (form :arg-col)
        (+ open-col 2)))
    # Tuples in brackets, structs, tables and arrays line their elements up after the delimiter.
    (fn [_] (+ open-col 1))))

(set emit-node
  (fn emit-node [p node]
    (when-let [prefix (node :prefix)] (emit p prefix))
    (cond
      (node :col) (emit p (place-long-string node (p :bcol)))
      (= (node :kind) :atom) (emit p (node :text))
      # `@(` and `@[` both read as an array; the brackets are the form that says so.
      (let [array-in-parens (= (node :open) "@(")]
        (emit p (if array-in-parens "@[" (node :open)))
        (def open-col (- (p :col) 1))
        (emit-items p (node :items) (form-indent node open-col) false)
        (emit p (if array-in-parens "]" (node :close)))))))

(defn- check-readable
  "Raise unless the Janet reader takes `src` as it is. Text it refuses (a stray delimiter, an
  unterminated string, a bad token) has no form a formatter could keep."
  [src]
  (def p (parser/new))
  (parser/consume p src)
  (while (parser/has-more p) (parser/produce p))
  (unless (= (parser/status p) :error) (parser/eof p))
  (when (= (parser/status p) :error)
    (def [line col] (parser/where p))
    (errorf "cannot format: %s (line %d, column %d)" (parser/error p) line col)))

(defn format
  "Format the Janet source text `src` and return the formatted string. The result ends with a
  line feed unless the text holds no code and no comment. Raises on text that cannot be read."
  [src]
  (def text (string src))
  (check-readable text)
  (def items (read-tree text))
  (def p (printer))
  (emit-items p items (fn [_] 0) true)
  (def out (p :buf))
  # The file ends with a line feed of its own, also after a comment that ends with one.
  (when (> (length out) 0) (buffer/push out "\n"))
  (string out))

(defn format-file
  "Format the file at `path` in place."
  [path]
  (def src (slurp path))
  (spit path (format src)))
