# Janet source formatter, loaded into every VM as the module "spork/fmt".
# Until the real formatter lands this keeps the text as it is.

(defn format
  "Format the Janet source text `src` and return the formatted string."
  [src]
  (string src))

(defn format-file
  "Format the file at `path` in place."
  [path]
  (def src (slurp path))
  (spit path (format src)))
