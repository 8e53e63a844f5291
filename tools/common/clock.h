// The one clock the programs measure with: monotonic, in microseconds, for
// bounds and for the time something took (never the wall clock).
#pragma once

#include <stdint.h>
#include <time.h>

namespace tools {

inline uint64_t monotonic_usec() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

} // namespace tools
