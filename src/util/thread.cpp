#include "util/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vh {

void name_this_thread(const char* name, bool background) {
    pthread_setname_np(pthread_self(), name);
    if (!background) return;
    // On Linux the nice value is per thread: this one only.
    const auto tid = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return;
    (void)setpriority(PRIO_PROCESS, tid, nice + 10);
}

}  // namespace vh
