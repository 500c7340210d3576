# Runs the Janet source formatter over the reference pairs: every file in `in/` must format to the
# file of the same name in `out/`, byte for byte, and formatting an `out/` file again must leave it
# as it is. Beyond the pairs: forms they do not show, mutated inputs, text that must raise, and
# format-file. Throughout, formatted text must read as the same program as its source.
#
# usage: janet janet_fmt_pairs.janet FORMATTER.janet|FORMATTER.jimage PAIRS-DIR... [--one-final-newline PAIRS-DIR...]
#
# The pairs of the directories after --one-final-newline were made by a command that ends its
# output with exactly one line feed, so there only the final run of line feeds is reduced to one
# before comparing.

(def [_ formatter-path & dir-args] (dyn :args))

# The VMs compile the formatter in a fresh table over the core environment and nothing else, so
# the test loads it the same way: a use of anything outside core Janet fails here as well.
# FORMATTER may also be the compiled image the build embeds, which must behave as its text.
(def fmt-env
  (if (string/has-suffix? ".jimage" formatter-path)
    (table/setproto (load-image (slurp formatter-path)) root-env)
    (dofile formatter-path :env (make-env root-env))))
(def format ((fmt-env 'format) :value))
(def format-file ((fmt-env 'format-file) :value))

# Files whose output is known to differ from the reference, with the reason.
(def known-differences {})

(defn first-difference
  "The first line (1-based) where `got` and `want` differ, with both texts of that line."
  [got want]
  (def g (string/split "\n" got))
  (def w (string/split "\n" want))
  (var i 0)
  (while (and (< i (length g)) (< i (length w)) (= (g i) (w i))) (++ i))
  [(+ i 1) (get g i "<end of text>") (get w i "<end of text>")])

(defn shape
  "The parsed program as text that tells bracket tuples from parenthesised ones, which `deep=`
  does not, so that a formatter swapping delimiters would show."
  [x]
  (cond
    (tuple? x) (string (if (= (tuple/type x) :brackets) "[" "(")
                       (string/join (map shape x) " ")
                       (if (= (tuple/type x) :brackets) "]" ")"))
    (or (array? x) (buffer? x)) (string/format "%j-%q" (type x) (map shape x))
    # Keys that are buffers or arrays hash by identity, so the order of pairs says nothing.
    (or (table? x) (struct? x)) (string/format "%j-%q" (type x) (sort (map shape (pairs x))))
    (string/format "%q" x)))

(defn same-program? [a b]
  (= (shape (parse-all a)) (shape (parse-all b))))

(var failures 0)
(defn fail [& parts]
  (++ failures)
  (print "FAIL " ;parts))

(defn check-output [name got want]
  (if (= got want)
    true
    (let [[line g w] (first-difference got want)]
      (fail name ": line " line "\n  got:  " (describe g) "\n  want: " (describe w))
      false)))

(defn format-or-error [src]
  (try [:ok (format src)] ([err] [:error err])))

(defn one-final-newline [text]
  (string (string/trimr text "\n") "\n"))

# Every pair as {:name :in :out :ending}, where :ending turns the formatter's text into the form
# its directory keeps.
(def pairs @[])
(var ending identity)
(each arg dir-args
  (if (= arg "--one-final-newline")
    (set ending one-final-newline)
    (let [names (sort (filter |(string/has-suffix? ".janet" $) (os/dir (string arg "/in"))))]
      (when (empty? names) (error (string "no reference pairs in " arg)))
      (each name names
        (array/push pairs {:name name
                           :in (slurp (string arg "/in/" name))
                           :out (string (slurp (string arg "/out/" name)))
                           :ending ending})))))
(when (empty? pairs) (error "no reference pairs given"))

(var matched 0)
(each {:name name :in src :out want :ending ending} pairs
  (def [status got] (format-or-error src))
  (def reason (known-differences name))
  (cond
    (= status :error) (fail name ": raised " (describe got))
    (not (same-program? src got)) (fail name ": formatting changed the program")
    reason (if (= (ending got) want)
             (fail name ": listed as a known difference (" reason ") but now matches; drop it from the list")
             (print "known difference " name ": " reason))
    (when (check-output name (ending got) want) (++ matched)))
  # The reference output is formatted already, so it must come back unchanged.
  (def [status again] (format-or-error want))
  (if (= status :error)
    (fail name " (output formatted again): raised " (describe again))
    (check-output (string name " (output formatted again)") (ending again) want)))

# Forms the pairs do not show. Formatting must keep the program the reader sees and be stable;
# where the layout matters on its own the expected text is given as well.
(def tricky
  [["comment before a closer" "(f a # c\n)" "(f a # c\n   )\n"]
   ["comment at the end of the file without a line feed" "(a) # c" "(a) # c\n\n"]
   ["blank lines at both ends and in between" "\n\n\n(a)\n\n\n\n(b)\n\n\n" "(a)\n\n\n(b)\n"]
   ["inside a form one blank line in a row is kept" "(a\n\n\n\nb\n\nc)" "(a\n\n  b\n\n  c)\n"]
   ["closers on a line of their own join the last line" "(f a\n  [b\n  ]\n\n)" "(f a\n   [b])\n"]
   ["line breaks after an opening delimiter go" "(\n\nf a\nb) [\n1\n2] {\n:a 1}" "(f a\n   b) [1\n       2] {:a 1}\n"]
   ["a comment after an opening delimiter keeps its line" "[# c\n1]" "[# c\n 1]\n"]
   ["blanks at the end of a comment stay" "# c  \n(a) # d\t\r\n(b)" "# c  \n(a) # d\t\n(b)\n"]
   ["a comment after the head holds the first argument's place" "(foo # c\na\nb)" "(foo # c\n     a\n     b)\n"]
   ["arrays in parentheses print in brackets" "@(1\n2) '@()" "@[1\n  2] '@[]\n"]
   ["no code at all" "  \n\n" ""]
   ["quote separated from its form" "'\n  (a b)" "'(a b)\n"]
   ["carriage returns" "(f\r\n  a)\r\n" "(f\n  a)\n"]
   ["alignment counts bytes, as the reference does, also for text that is not ASCII" "(foo-\xC3\xA9 a\n b)" "(foo-\xC3\xA9 a\n        b)\n"]
   ["mutable literals line up after their delimiter" "@[1\n2] @{:a 1\n:b 2}" "@[1\n  2] @{:a 1\n       :b 2}\n"]
   ["forms without space between them" "(a)(b)[c]{d e}" "(a) (b) [c] {d e}\n"]
   ["long string with shorter fences inside" "``` a `` b ```" "``` a `` b ```\n"]
   ["short function" "|(+ $\n 1)" nil]
   ["call with a call as its head" "((fn [x] x)\n 1)" nil]
   ["multi-line string in a call" "(print \"a\n   b\" c\nd)" nil]
   ["splice and unquote" "~(do ,;body\n,(x))" nil]
   ["quote split from its form by a comment" "|# c\n(a)" "| # c\n(a)\n"]
   ["long string moved left takes its lines along"
    "(defn f\n    ``Doc\n    more``\n  [])" "(defn f\n  ``Doc\n  more``\n  [])\n"]
   ["long string that reads the same where it lands stays as written"
    "(defn f\n``Doc\nmore``\n[])" "(defn f\n  ``Doc\nmore``\n  [])\n"]
   ["the reader counts columns from a carriage return too" "(a \r  ``long\n  b``)" nil]
   ["long string the reader did not strip gets the new column in front"
    "(def x\n      ``abc\n    def``)" "(def x\n  ``abc\n      def``)\n"]
   ["long string whose last line is shorter than the move"
    "   ``doc\n    line\n  ``" "``doc\n line\n``\n"]
   ["long buffer moved right takes its lines along"
    "(x\n@``a\n b``)" "(x\n  @``a\n   b``)\n"]])
# Which heads indent their continuation lines as a body (two columns past the parenthesis) and
# which line them up under the first argument.
(def head-cases
  [["defthing" :body] ["with-env" :body] ["if-some" :body] ["when-ready" :body] ["default" :body]
   ["short-fn" :body] ["let" :body] ["cond" :body] ["ev/with-deadline" :body]
   ["eachy" :call] ["ev/with-lock" :call] ["ev/with-rlock" :call] ["gl/with" :call]
   ["jlsl/defstruct" :call] ["undef" :call] ["within" :call] [":def" :call] ["'def" :call]])
(each [head style] head-cases
  (def pad (string/repeat " " (if (= style :body) 2 (+ 2 (length head)))))
  (def want (string "(" head " x\n" pad "y)\n"))
  (def got (format (string "(" head " x\ny)")))
  (unless (= got want) (fail "head " head ": got " (describe got) ", want " (describe want))))

(each [what src want] tricky
  (def [status got] (format-or-error src))
  (cond
    (= status :error) (fail what ": raised " (describe got))
    (not (same-program? src got)) (fail what ": the program changed, " (describe src) " became " (describe got))
    (and want (not= got want)) (fail what ": got " (describe got) ", want " (describe want))
    (not= got (format got)) (fail what ": formatting again changed " (describe got))))

# The pair inputs with a few bytes inserted or dropped and their lines re-indented at random
# (with a fixed seed): whatever the reader takes, the formatter must take too, read back as the
# same program and leave unchanged when run again. This is what found the long-string columns.
(def mutation-pieces ["(" ")" "[" "]" "{" "}" "\"" "`" "``" "@``" "\n    " "\n" "  " "'" "~" ","
                      ";" "|" "#" "@" "@(" "\r" "\t" "\xC3\xA9" "``doc\n    line\n  ``" "@``x\n   y``"])
(def rng (math/rng 1))
(defn mutate [src]
  (def lines (map |(string (string/repeat " " (math/rng-int rng 9)) (string/triml $))
                  (string/split "\n" src)))
  (var text (buffer (string/join lines "\n")))
  (repeat (+ 1 (math/rng-int rng 3))
    (def at (math/rng-int rng (+ 1 (length text))))
    (def piece (mutation-pieces (math/rng-int rng (length mutation-pieces))))
    (set text (if (or (= 0 (math/rng-int rng 2)) (= at (length text)))
                (buffer (buffer/slice text 0 at) piece (buffer/slice text at))
                (buffer (buffer/slice text 0 at) (buffer/slice text (+ at 1))))))
  (string text))
(def pair-inputs (map |($ :in) pairs))
(var mutants-read 0)
(repeat 400
  (def src (mutate (pair-inputs (math/rng-int rng (length pair-inputs)))))
  (when (try (do (parse-all src) true) ([_] false))
    (++ mutants-read)
    (def [status got] (format-or-error src))
    (cond
      (= status :error) (fail "mutant " (describe src) " raised " (describe got))
      (not (same-program? src got)) (fail "mutant " (describe src) " became " (describe got))
      (not= got (format got)) (fail "mutant " (describe src) " is not stable: " (describe got)))))
# Too few readable mutants would make the check above say nothing.
(when (< mutants-read 100) (fail "only " mutants-read " of 400 mutants could be read"))

# Text the reader refuses must raise rather than come back as something that reads differently.
(def refused
  [["unclosed form" "(defn f [x]"]
   ["extra closer" "(def x 1))"]
   ["mismatched closer" "(let [a 1) a)"]
   ["mismatched closer in a struct" "{:a [1 2}"]
   ["unterminated string" "(print \"no end)"]
   ["unterminated long string" "(def s ``long\n string`)"]
   ["unterminated buffer" "(def b @\"buffer)"]
   ["quote before a closer" "(quote ')"]
   ["quote at the end" "'"]
   ["lone closer" "]"]
   ["bad token" "(a 1x)"]])
(each [what src] refused
  (def [status got] (format-or-error src))
  (when (= status :ok)
    (fail what ": " (describe src) " came back as " (describe got))))

# format-file rewrites the file in place, and a file it cannot format keeps what it held.
(def scratch (string (os/getenv "TMPDIR" "/tmp") "/janet_fmt_pairs_" (os/getpid) ".janet"))
(defer (os/rm scratch)
  (spit scratch "(defn f [x]\n(print x))")
  (format-file scratch)
  (def formatted (string (slurp scratch)))
  (unless (= formatted "(defn f [x]\n  (print x))\n")
    (fail "format-file wrote " (describe formatted)))
  (spit scratch "(defn f [x]\n(print x)")
  (def [status] (try [:ok (format-file scratch)] ([_] [:error])))
  (def kept (string (slurp scratch)))
  (when (= status :ok) (fail "format-file took an unclosed form"))
  (unless (= kept "(defn f [x]\n(print x)")
    (fail "format-file changed a file it could not format: " (describe kept))))

(printf "%d of %d reference pairs match byte for byte" matched (length pairs))
(printf "%d of 400 mutated inputs could be read and were formatted" mutants-read)
(when (> failures 0)
  (printf "%d failures" failures)
  (os/exit 1))
