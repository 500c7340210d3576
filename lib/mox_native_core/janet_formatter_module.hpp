#pragma once
// The formatter module "spork/fmt" in each thread's module/cache. Its entry is there from the
// first VM of the thread on, but its definitions come in only when something first asks for the
// module through module/find (import, require, mox/format): most VMs never format, and loading
// the module was a noticeable part of starting one.

#include <janet.h>

namespace Janet_formatter_module {

// Gives the thread's module/cache its "spork/fmt" entry, unless it has one: an empty module
// whose prototype is core_env, filled on the first module/find of "spork/fmt". Without a cache
// the module is compiled once and dropped.
void install(JanetTable* core_env);

// The thread's Janet runtime ended: an entry still waiting went with it.
void runtime_ended();

}  // namespace Janet_formatter_module
