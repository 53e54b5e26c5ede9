// Flow accounting: the 16-byte flow key, the records, the 16384 chains that
// fix every listing's order, the table that holds the records and finds one
// without walking its chain, the threshold with its overflow counters, and
// the reset at the end of a period. Reads the settings; never touches
// descriptors.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>

constexpr std::size_t hash_buckets = 16384;
static_assert(std::has_single_bit(hash_buckets));

// Addresses and ports in network byte order, as they stand in the packet.
struct flow_key {
    std::array<std::uint8_t, 16> bytes;
    // Two word compares: this runs for every packet.
    friend bool operator==(const flow_key &a, const flow_key &b)
    {
        std::uint64_t x[2], y[2];
        std::memcpy(x, a.bytes.data(), 16);
        std::memcpy(y, b.bytes.data(), 16);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }
};
static_assert(sizeof(flow_key) == 16);

struct acct_record {
    flow_key key;
    std::time_t first_seen;
    // 64 bits: a 10 Gbit/s flow passes 2^32 bytes in under four seconds.
    std::uint64_t packets;
    std::uint64_t bytes;  // sum of IP total lengths
    acct_record *next;    // next record of the same bucket, in creation order
};

// Heads of the chains. Records move when the table grows, so a pointer to
// one holds only until the next account_packet; walk from the heads.
extern std::array<acct_record *, hash_buckets> acct_hash;
extern std::uint32_t records_in_hash;
extern std::uint64_t overflow_packets;
extern std::uint64_t overflow_bytes;

// The key of a packet under the current statistic kind; bytes the packet
// lacks count as 0.
flow_key make_flow_key(std::span<const std::uint8_t> packet);
unsigned bucket_index(const flow_key &key);

// Accounts one received datagram (the bytes received, header first).
void account_packet(std::span<const std::uint8_t> packet);
// Frees every record and zeroes the counters: a new period starts.
void reset_acct_hash();
