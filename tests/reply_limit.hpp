#pragma once
// How long a test waits for a desktop's or daemon's reply to one request. A reply is a condition,
// not a measure of speed: beside a full parallel run of sanitised desktops a busy main loop answers
// seconds late, so the bound is there only to end a test whose peer has wedged.

namespace Test_waits {
inline constexpr int reply_limit_ms = 60'000;
}
