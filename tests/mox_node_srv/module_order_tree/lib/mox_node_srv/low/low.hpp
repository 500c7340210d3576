#pragma once
// A module of the library whose namespace outside code reaches only through the facade.

namespace Low_inner {
int answer();
}  // namespace Low_inner
