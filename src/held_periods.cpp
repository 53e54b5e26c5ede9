// Held periods: a slot keeps a period's chains, the bit of each chain in
// use and its counters, while records.cpp keeps its records in the slot of
// the same number; swapping a slot with the table exchanges them all, and
// releasing it gives the records to the steps that unmap them.
#include "held_periods.h"

#include "flow_table.h"
#include "records.h"

#include <array>
#include <type_traits>
#include <utility>

namespace {

struct held_period {
    std::array<record_number, hash_buckets> heads;
    std::array<std::uint64_t, hash_buckets / 64> used;
    std::uint32_t records;
    std::uint64_t overflow_packets, overflow_bytes, packets, bytes, failures;
};

}  // namespace

static std::array<held_period, held_period_slots> held;
static_assert(std::is_trivially_destructible_v<held_period>);

void
hold_acct_hash(unsigned slot)
{
    held_period &h = held[slot];
    hold_records(slot);
    h.heads = acct_hash;
    h.used = used_chains;
    h.records = records_in_hash;
    h.overflow_packets = overflow_packets;
    h.overflow_bytes = overflow_bytes;
    h.packets = period_packets;
    h.bytes = period_bytes;
    h.failures = record_failures;
    // The live chunks are new and empty: the reset retires none of the
    // held period's.
    reset_acct_hash();
}

void
swap_held_period(unsigned slot)
{
    held_period &h = held[slot];
    swap_held_records(slot);
    std::swap(h.heads, acct_hash);
    std::swap(h.used, used_chains);
    std::swap(h.records, records_in_hash);
    std::swap(h.overflow_packets, overflow_packets);
    std::swap(h.overflow_bytes, overflow_bytes);
    std::swap(h.packets, period_packets);
    std::swap(h.bytes, period_bytes);
    std::swap(h.failures, record_failures);
}

void
release_held_period(unsigned slot)
{
    if (release_held_records(slot))
        held[slot] = held_period{};
}
