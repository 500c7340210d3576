#pragma once
// The table that built-in images are read with for what they take from the core environment.

#include <janet.h>

namespace Janet_image_dict {

// The core environment's own name -> value table for images (load-image-dict), made once per
// runtime with the environment; building one afresh walks every core binding. Images written
// against make-image-dict, or against the core environment's bindings, read with it.
inline JanetTable* core(JanetTable* core_env) {
  Janet dict = janet_wrap_nil();
  if (janet_resolve(core_env, janet_csymbol("load-image-dict"), &dict) == JANET_BINDING_DEF &&
      janet_checktype(dict, JANET_TABLE))
    return janet_unwrap_table(dict);
  return janet_env_lookup(core_env);
}

}  // namespace Janet_image_dict
