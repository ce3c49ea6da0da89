// The file descriptors a night needs. The sends to the mount run on the
// serial link's thread, whose event loop holds one; the port is one more; the
// pre-stop and after-stop commands take pipes, the sleep inhibitor and the
// desktop notification a bus connection each. Without them the stop fails
// at its minute, or the event loop's library aborts the program outright
// ("Creating pipes for GWakeup: Too many open files"). A process started
// under a small `ulimit -n` is refused at arming instead, while someone can
// act on it.
#pragma once

#include <QString>

namespace pavlune {

// Descriptors a night needs free once it is armed, with room to spare:
// about twenty at the busiest moment (the stop's send while the pre-stop
// command and the word of the stop run).
inline constexpr int night_descriptors_needed = 24;
// The same at the start of a run without a window, which still opens its
// log, its lock, its event loop and its signal handling before arming.
inline constexpr int start_descriptors_needed = night_descriptors_needed + 8;

// Why needed descriptors are not free in this process now (the limit, the
// number in use, and what to do); empty when they are, or when the limit
// cannot be read.
QString descriptor_shortage(int needed);

}  // namespace pavlune
