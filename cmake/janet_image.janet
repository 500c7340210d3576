# Compiles a Janet module and writes its environment as an image that a program linked with
# the same Janet loads against its own core environment (which it sets as the proto again).
#   janet cmake/janet_image.janet SOURCE NAME OUTPUT
# NAME is the source name the compiled code reports, as when the program compiles the text.
(def [_ source name output] (dyn :args))
(def env (dofile source :source name))
(table/setproto env nil)
(put env :current-file nil)
(spit output (marshal env make-image-dict))
