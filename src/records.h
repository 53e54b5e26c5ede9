// Records: the two families' records and the memory they live in, chunks
// of pages mapped for them where a record never moves and is found by its
// number; the live chunks of the period, those of the period before, which
// steps unmap a piece at a time with the flow index's retired mappings, and
// those of held periods. Knows nothing of chains, the index or accounting.
#pragma once

#include "packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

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

inline bool
is_ipv6_record(record_number number)
{
    return (number & ipv6_record_bit) != 0;
}
// The record of a number of its family; nullptr for no_record.
acct_record *ipv4_record(record_number number);
acct_record6 *ipv6_record(record_number number);

// The chunks of one family's records, in number order; count records made.
template <typename Record, unsigned shift>
struct record_chunks {
    using record_type = Record;
    static constexpr unsigned chunk_shift = shift;
    static constexpr std::uint32_t per_chunk = std::uint32_t{1} << shift;
    // Numbers have 31 bits.
    static constexpr std::uint32_t most = 0x7fffffff;
    static constexpr std::size_t chunk_bytes = std::size_t{per_chunk} * sizeof(Record);
    std::array<Record *, (std::size_t{most} + per_chunk) / per_chunk> chunks;
    std::uint32_t count;
};

using chunks4 = record_chunks<acct_record, 14>;
using chunks6 = record_chunks<acct_record6, 13>;

// The live chunks of each family, and those of the period before, which
// steps unmap. Read on the packet path, through the inline functions below.
extern chunks4 *live4, *old4;
extern chunks6 *live6, *old6;
extern unsigned retired_count;  // retired mappings not unmapped yet

template <typename Chunks>
[[gnu::always_inline]] inline typename Chunks::record_type *
record_in(const Chunks &set, record_number number)
{
    std::uint32_t i = (number & ~ipv6_record_bit) - 1;
    return &set.chunks[i >> Chunks::chunk_shift][i & (Chunks::per_chunk - 1)];
}

// The next record of a family, which is numbered live4->count (with the
// top bit, live6->count) once made; nullptr with errno when memory runs
// out.
acct_record *new_ipv4_record();
acct_record6 *new_ipv6_record();

// Zeroed pages of a mapping of their own; nullptr with errno when memory
// runs out.
void *map_pages(std::size_t size);
// A mapping that no packet faults in any more.
void offer_huge_pages(void *start, std::size_t size);
// Hands a mapping (a flow index's) to the steps that unmap it, or unmaps
// it now when it is one piece.
void retire_mapping(void *start, std::size_t size);
// The live chunks become the old ones, which steps unmap; any that steps
// have not unmapped yet go at once (only a period shorter than that leaves
// any).
void retire_records();

// Whether memory waits to be unmapped, and one step of unmapping it: a
// chunk, or a piece of a retired mapping.
[[gnu::always_inline]] inline bool
release_pending()
{
    return retired_count != 0 || old4->count != 0 || old6->count != 0;
}
void release_step();

// The held periods (held_periods.h) keep their records here, a slot each.
constexpr unsigned held_period_slots = 8;
// The live chunks go to slot, which is free, and new empty ones are live.
void hold_records(unsigned slot);
// Swaps the live chunks with those of slot.
void swap_held_records(unsigned slot);
// The chunks of slot go to the steps that unmap them; false when the slot
// is free.
bool release_held_records(unsigned slot);
