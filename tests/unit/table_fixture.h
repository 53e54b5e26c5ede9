// What the flow table's tests share beside table_test: the hosts they
// send between, every record in listing order, the mappings told apart
// into chunks and indexes, numbered flows, and a snapshot of what a
// listing shows.
#pragma once

#include "test_support.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// Each test file's own, as the rest of its helpers are.
namespace {

inline constexpr ipv4 host_a{192, 0, 2, 1};
inline constexpr ipv4 host_b{198, 51, 100, 7};
inline const ipv6 host6_a = ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
inline const ipv6 host6_b = ipv6_of({0x2001, 0xdb8, 0, 1, 0, 0, 0, 7});

// Every record in listing order: buckets, then chains.
inline std::vector<const acct_record *>
listing()
{
    std::vector<const acct_record *> records;
    for (record_number head : acct_hash)
        for (const acct_record *r = ipv4_record(head); r != nullptr; r = ipv4_record(r->next))
            records.push_back(r);
    return records;
}

// The sizes of a chunk of records of either family, as records.cpp maps
// them; every other mapping is an index, or what is left of one.
inline constexpr std::size_t chunk_sizes[] = {16384 * sizeof(acct_record), 8192 * sizeof(acct_record6)};

inline bool
is_chunk(std::size_t size)
{
    return std::find(std::begin(chunk_sizes), std::end(chunk_sizes), size) != std::end(chunk_sizes);
}

inline std::size_t
index_mappings()
{
    return std::count_if(live_mappings().begin(), live_mappings().end(),
                         [](const auto &m) { return !is_chunk(m.second); });
}

inline std::size_t
live_chunks()
{
    return std::count_if(live_mappings().begin(), live_mappings().end(),
                         [](const auto &m) { return is_chunk(m.second); });
}

inline std::size_t
index_mapped_bytes()
{
    std::size_t total = 0;
    for (const auto &[start, size] : live_mappings())
        if (!is_chunk(size))
            total += size;
    return total;
}

// Flow i (below 2^18) comes from a.b.c.10, its number in a, b and c, to
// host_b; the low ten bits of i choose one of 1024 buckets.
inline bytes
numbered_flow(unsigned i)
{
    return ipv4_packet({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8 & 3),
                        static_cast<std::uint8_t>(i >> 10), 10},
                       host_b, 6, static_cast<std::uint16_t>(40 + i % 1000));
}

// What a listing shows of the table: every record of either family in
// order with its counts, the overflow counters, and the log.
struct table_snapshot {
    std::vector<bytes> records;  // family, key, packets, bytes
    std::uint32_t count;
    std::uint64_t overflow_packets, overflow_bytes, unknown_lengths, failures, period_packets, period_bytes;
    std::vector<std::string> log;
    friend bool operator==(const table_snapshot &, const table_snapshot &) = default;
};

template <typename Record>
bytes
record_line(std::uint8_t family, const Record &r)
{
    bytes line{family};
    line.insert(line.end(), r.key.bytes.begin(), r.key.bytes.end());
    for (std::uint64_t v : {r.packets, r.bytes})
        for (int i = 0; i < 8; i++)
            line.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return line;
}

inline table_snapshot
snapshot()
{
    table_snapshot s{{},
                     records_in_hash,
                     overflow_packets,
                     overflow_bytes,
                     unknown_length_packets,
                     record_failures,
                     period_packets,
                     period_bytes,
                     {}};
    visit_records([&](const auto &r) {
        s.records.push_back(record_line(std::is_same_v<std::decay_t<decltype(r)>, acct_record6> ? 6 : 4, r));
    });
    for (const log_line &l : logged())
        s.log.push_back(l.text);
    return s;
}

}  // namespace
