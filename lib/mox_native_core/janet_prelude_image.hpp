#pragma once
// The prelude as a built image: a program of this library compiles the prelude's text once, at
// build time, and writes the definitions it made as marshalled Janet; a VM of a program that
// carries the image loads them instead of compiling the text, which is most of the cost of a
// VM. The image refers to what every VM makes afresh (the core environment's values, the
// natives and tables of the VM's mox environment, that environment itself) by name, and a VM
// binds those names to its own.

#include <janet.h>

#include <expected>
#include <string>
#include <string_view>

namespace Mox_janet_prelude {

// Set, before main, by the programs that carry the image; without one every VM compiles the
// text. An empty image sets none.
void use_image(std::string_view image);
std::string_view image();

// Loads the image's definitions into mox_env, whose bindings before the prelude are those of
// base; false (and mox_env as it was) when there is no image or it does not load.
bool load(JanetTable* core_env, JanetTable* base, JanetTable* mox_env);

// The image of the definitions the compiled prelude added to mox_env over base, or why a value
// could not be written.
std::expected<std::string, std::string> write(JanetTable* core_env, JanetTable* base, JanetTable* mox_env);

}  // namespace Mox_janet_prelude
