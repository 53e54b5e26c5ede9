// What the benchmarks share: flow numbers scrambled into addresses spread
// over the buckets, and the memory that became resident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

inline std::uint32_t
scramble(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// The table maps its memory itself: what counts is what became resident.
inline std::size_t
resident_bytes()
{
    unsigned long size = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
