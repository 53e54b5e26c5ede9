// The time since a reading of the monotonic clock, for the bounded waits
// of the daemon's loop and of its writers. Includes nothing but the C
// library.
#pragma once

#include <time.h>

// Whole milliseconds from `since` (taken with CLOCK_MONOTONIC) to now.
inline int
elapsed_ms(const timespec &since)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>((now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1'000'000);
}
