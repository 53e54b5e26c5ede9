// Flow accounting: the 16384 chains of records that fix every listing's
// order, the index that finds a record without walking its chain, the
// runs, the threshold with its overflow counters, a source's share near
// it, the period's totals and the reset at the end of a period. Keys come
// from the packet room, the records' memory from the records room; reads
// the settings; never touches descriptors.
#pragma once

#include "packet.h"
#include "records.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>

// The lookup index's capacity at a period's first record; it doubles from
// there. Fuzz builds make it small, so that a few dozen flows reach a
// growth.
#ifdef NETTALD_INDEX_INITIAL_CAPACITY
constexpr std::size_t index_initial_capacity = NETTALD_INDEX_INITIAL_CAPACITY;
#else
constexpr std::size_t index_initial_capacity = 4096;
#endif
static_assert(std::has_single_bit(index_initial_capacity));

// Heads of the chains, which hold the records of both families in one
// creation order.
extern std::array<record_number, hash_buckets> acct_hash;
// A bit per chain, bucket b at bit b % 64 of word b / 64, set while the
// chain holds a record: a listing visits only these, which in a table of a
// few flows is most of its cost.
extern std::array<std::uint64_t, hash_buckets / 64> used_chains;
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
    for (std::size_t word = 0; word < used_chains.size(); word++)
        for (std::uint64_t bits = used_chains[word]; bits != 0; bits &= bits - 1)
            visit_chain(static_cast<unsigned>(word * 64 + std::countr_zero(bits)), visit);
}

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
