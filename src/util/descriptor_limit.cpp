/*
 * Lifts the process's soft RLIMIT_NOFILE to the hard limit and reports the soft value before and
 * after; a failed system call comes back as an Error with the strerror text as its cause.
 */
#include "util/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace vh {
namespace {

std::uint64_t as_count(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(value);
}

// What one process may open at most when the hard limit says "unlimited".
rlim_t kernel_maximum() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    // An unreadable file or a zero falls through to the constant.
    if (in >> n && n > 0) return static_cast<rlim_t>(n);
    return 1048576;  // the kernel's built-in default for nr_open
}

}  // namespace

Result<DescriptorLimits> raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return make_error("cannot read the descriptor limit", std::strerror(errno));
    // Both fields start at the current value, so the result also holds when nothing needs raising.
    DescriptorLimits limits{as_count(lim.rlim_cur), as_count(lim.rlim_cur)};
    const rlim_t target = lim.rlim_max == RLIM_INFINITY ? kernel_maximum() : lim.rlim_max;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
        // Only the soft value changes: soft 1024 with hard 4096 gives before 1024, after 4096.
        lim.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return make_error("cannot raise the descriptor limit", std::strerror(errno));
        limits.after = as_count(target);
    }
    return limits;
}

std::uint64_t descriptor_limit() {
    rlimit lim{};
    // A failed read yields the same maximum as an unlimited limit.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::numeric_limits<std::uint64_t>::max();
    return as_count(lim.rlim_cur);
}

}  // namespace vh
