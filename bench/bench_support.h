// What the benchmarks share: flow numbers scrambled into addresses spread
// over the buckets, the packet they go into, and the memory that became
// resident.
#pragma once

#include <array>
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

// An IPv4 TCP datagram of 1500 bytes, as much of it as the table reads;
// its addresses (bytes 12 to 19) are each benchmark's to put in.
inline std::array<std::uint8_t, 64>
ipv4_packet()
{
    std::array<std::uint8_t, 64> packet{};
    packet[0] = 0x45;
    packet[2] = 0x05;  // total length 1500
    packet[3] = 0xdc;
    packet[9] = 6;
    return packet;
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
