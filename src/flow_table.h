// Flow accounting: the flow keys of both families, the records, the 16384
// chains that fix every listing's order, the index that finds a record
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

// IPv4: source and destination address, source and destination port,
// protocol, in network byte order as they stand in the packet.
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

// IPv6: source address at 0, destination at 16, source port at 32,
// destination port at 34, protocol at 36; bytes 37 to 39 stay 0.
struct flow_key6 {
    std::array<std::uint8_t, 40> bytes;
    friend bool operator==(const flow_key6 &a, const flow_key6 &b)
    {
        std::uint64_t x[5], y[5];
        std::memcpy(x, a.bytes.data(), 40);
        std::memcpy(y, b.bytes.data(), 40);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) | (x[4] ^ y[4])) == 0;
    }
};
static_assert(sizeof(flow_key6) == 40);

// A record's number, which links the chains: 0 is none; IPv6 records have
// the top bit set. A record never moves once made, so a number or a
// pointer to a record holds until the next reset.
using record_number = std::uint32_t;
constexpr record_number no_record = 0;
constexpr record_number ipv6_record_bit = 0x80000000;

struct acct_record {
    flow_key key;
    std::time_t first_seen;
    // 64 bits: a 10 Gbit/s flow passes 2^32 bytes in under four seconds.
    std::uint64_t packets;
    std::uint64_t bytes;  // sum of IP total lengths
    record_number next;   // next record of the same bucket, in creation order
};
static_assert(sizeof(acct_record) == 48);

// One cache line: a known flow's probe reads one line of records. The
// first-seen time in unsigned 32 bits holds seconds up to 2106.
struct alignas(64) acct_record6 {
    flow_key6 key;
    std::uint64_t packets;
    std::uint64_t bytes;  // sum of 40 plus the payload length
    std::uint32_t first_seen;
    record_number next;
};
static_assert(sizeof(acct_record6) == 64);

// Heads of the chains, which hold the records of both families in one
// creation order.
extern std::array<record_number, hash_buckets> acct_hash;
extern std::uint32_t records_in_hash;  // of both families
extern std::uint64_t overflow_packets;
extern std::uint64_t overflow_bytes;
// The whole period, the threshold line's share included: a writer is told
// what it holds without a walk over the records.
extern std::uint64_t period_packets;
extern std::uint64_t period_bytes;
// Packets of the period whose new record could not get its memory: they
// count in the overflow counters, and the period's end logs them once with
// the errno of the last (the packet path never logs).
extern std::uint64_t record_failures;
extern int record_failure_errno;
// Datagrams of the period whose length neither their header nor the kernel
// gave (tee mode: a length field of 0 and a cut copy); in no record.
extern std::uint64_t unknown_length_packets;

inline bool
is_ipv6_record(record_number number)
{
    return (number & ipv6_record_bit) != 0;
}
// The record of a number of its family; nullptr for no_record.
acct_record *ipv4_record(record_number number);
acct_record6 *ipv6_record(record_number number);

// Calls visit with every record of a bucket's chain, of either family, in
// order; then for every bucket in order, as every listing runs.
template <typename Visit>
void
visit_chain(unsigned bucket, Visit &&visit)
{
    for (record_number n = acct_hash[bucket]; n != no_record;) {
        if (is_ipv6_record(n)) {
            acct_record6 &r = *ipv6_record(n);
            n = r.next;
            visit(r);
        } else {
            acct_record &r = *ipv4_record(n);
            n = r.next;
            visit(r);
        }
    }
}

template <typename Visit>
void
visit_records(Visit &&visit)
{
    for (unsigned bucket = 0; bucket < hash_buckets; bucket++)
        visit_chain(bucket, visit);
}

// The key of a packet under the current statistic kind; bytes the packet
// lacks count as 0.
flow_key make_flow_key(std::span<const std::uint8_t> packet);
flow_key6 make_flow_key6(std::span<const std::uint8_t> packet);
unsigned bucket_index(const flow_key &key);
unsigned bucket_index(const flow_key6 &key);
// SipHash-c-d of data under a 128-bit key (its two halves read
// little-endian from the key's bytes), as its authors define it; and the
// index's hash of a flow key, SipHash-1-3 under the period's hash key.
// Declared for the tests.
std::uint64_t siphash(unsigned c, unsigned d, const std::array<std::uint64_t, 2> &key,
                      std::span<const std::uint8_t> data);
std::uint64_t flow_hash(const flow_key &key);
std::uint64_t flow_hash(const flow_key6 &key);
// The vectors a run's keys are hashed in: the widest the processor has,
// unless a test or a benchmark asks for a narrower kind (scalar: none).
enum class flow_hash_lanes { scalar, avx2, avx512 };
// flow_hash of every key into out, in vectors of the kind given; -1 when
// the processor lacks it.
int flow_hashes(std::span<const flow_key> keys, std::uint64_t *out, flow_hash_lanes lanes);
int flow_hashes(std::span<const flow_key6> keys, std::uint64_t *out, flow_hash_lanes lanes);

// Accounts one received IPv4 datagram (the bytes received, header first);
// length is the kernel's length of the whole datagram, 0 when it did not
// say, and counts only where the header's length is 0 (BIG TCP).
void account_packet(std::span<const std::uint8_t> packet, std::uint32_t length = 0);
// Accounts one IPv6 datagram; length as for IPv4, counted where the
// payload length is 0 (BIG TCP, a jumbogram, a forgery).
void account_ipv6_packet(std::span<const std::uint8_t> packet, std::uint32_t length);
// One datagram of a run the loop received: its copy, and the kernel's
// length as account_packet takes it.
struct run_packet {
    std::span<const std::uint8_t> bytes;
    std::uint32_t length;
    bool ipv6;
};
// Accounts a run exactly as account_packet and account_ipv6_packet would,
// one after the other in order; the waits for memory of its packets'
// lookups overlap.
void account_packets(std::span<const run_packet> run);
// Gives every record's memory back (a piece per later packet) and zeroes
// the counters: a new period starts.
void reset_acct_hash();

/*
 * Held periods: a period whose writer may yet die stays in the daemon,
 * its chains, records and counters set aside untouched in one of
 * held_period_slots slots, while the next period counts from an empty
 * table as after reset_acct_hash. Swapping a slot with the table makes
 * its period the one every listing walks (in a writer forked to write it
 * again, or at the stop); swapped back, the table is as it was, but its
 * index no longer finds records, so nothing is counted between the two
 * swaps. Releasing a slot gives its memory back as a reset does.
 */
constexpr unsigned held_period_slots = 8;
// Ends the period as reset_acct_hash does, keeping it in slot, which is free.
void hold_acct_hash(unsigned slot);
void swap_held_period(unsigned slot);
void release_held_period(unsigned slot);
