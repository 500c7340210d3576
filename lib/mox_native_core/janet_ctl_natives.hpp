#pragma once
// The control-protocol natives: a Janet program's client of the Janet control server. Each
// request native sends one request frame (an opcode from 48 to 67 and its fields) and reads
// one reply frame (a tag from 0xB0 to 0xB7), with a time-out of its own.

#include <janet.h>

namespace Janet_ctl_natives {

// Registered into every VM's mox environment.
extern const JanetReg natives[];

}  // namespace Janet_ctl_natives
