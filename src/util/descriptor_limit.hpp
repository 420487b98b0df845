#pragma once
// The process's open-file (descriptor) limit.
#include <cstdint>

#include "util/result.hpp"

namespace vh {

struct DescriptorLimits {
    std::uint64_t before = 0;  // soft limit found at start
    std::uint64_t after = 0;   // soft limit now
};

// Raises the soft descriptor limit to the hard limit, so that the listeners
// run out of descriptors as late as the system allows. An unlimited hard limit
// is met with the kernel's per-process maximum (fs/nr_open).
Result<DescriptorLimits> raise_descriptor_limit();

// The current soft descriptor limit; UINT64_MAX when unlimited.
std::uint64_t descriptor_limit();

}  // namespace vh
