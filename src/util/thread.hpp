#pragma once
// Threads of the service's own, apart from the event loops.

namespace vh {

// Names the calling thread (top -H, /proc/<pid>/task/*/comm; at most 15
// characters). A background thread (keeping history, writing the store)
// also gives way to the loops: its nice value is raised by 10, so that
// under contention a poll or a client's request runs first. Best effort.
void name_this_thread(const char* name, bool background);

}  // namespace vh
