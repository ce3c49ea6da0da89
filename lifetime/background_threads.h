// The program's background threads: every one is owned here and ended
// before the program is.
//
// A thread that is let go (std::thread::detach) may still be inside a
// library when exit() destroys that library's objects (Qt's D-Bus
// connections, for one): the program then ends with a crash instead of its
// status, after a stop that went well. So work that may take long and must
// not hold the night's thread runs on a thread started here, and the
// program's end waits for all of them, a bounded time: a thread held by a
// bus that never answers does not hold the end, and is not torn down
// under either.
#pragma once

#include <functional>

namespace pavlune {

// How long the program's end waits for its background threads. Longer than
// a bus's first look (probe_limit_ms): a bus that is merely silent has been
// given up by then.
inline constexpr int background_end_limit_ms = 3000;

// Runs work on a new thread of the program's own. The thread is kept until
// join_background_threads finds it ended; it is never let go.
void start_background_thread(std::function<void()> work);

// Waits up to limit_ms for every background thread started so far to end,
// and joins those that have; true when none is left running.
bool join_background_threads(int limit_ms);

// Background threads started and not yet joined.
int background_threads_left();

// The program's end, called with its exit status while the application
// object, the night and the log still live: waits for the background
// threads (background_end_limit_ms at most) and gives status back. When one
// is still running then, the log says so, is flushed, and the process ends
// here with status, without the destructors that would take the libraries
// apart under that thread.
int end_after_background_threads(int status, int limit_ms = background_end_limit_ms);

}  // namespace pavlune
