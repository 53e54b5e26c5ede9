// Roll-ups: what the reports ask of a period, summed once as it is stored
// (per host address, per service), and the buckets of an hour and of a day
// that the same sums are added into, so that a report over weeks reads
// days, not periods, nor flows. This room owns the sums and how a range of
// time is covered by buckets; the tables and their statements are the
// store's.
#pragma once

#include "dump_lines.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// What an address sent (it was the source) and received (the destination);
// flows count flow records, as nfdump does: a record between two of one
// row's addresses counts for both sides.
struct host_sum {
    ip_address address;
    std::uint64_t sent_bytes = 0, sent_packets = 0, sent_flows = 0;
    std::uint64_t received_bytes = 0, received_packets = 0, received_flows = 0;
};

// A service: the protocol's name as written, the port that names it (see
// service_of in service.h; an ICMP type), and an ICMP code; -1 where there
// is none. Lines without a protocol (no -v) have no service.
struct service_sum {
    std::string protocol;
    int port = -1, code = -1;
    std::uint64_t bytes = 0, packets = 0, flows = 0;
};

struct period_sums {
    std::vector<host_sum> hosts;  // sorted: IPv4 first, then by address
    std::vector<service_sum> services;
};
void sum_period(const std::vector<flow_line> &flows, period_sums &sums);

// The buckets' lengths in seconds, finest first. A period falls in the
// bucket its end time falls in (UTC), as it counts in a report's range.
constexpr std::array<std::int64_t, 2> rollup_levels{3600, 86400};
inline std::int64_t
bucket_start(std::int64_t t, std::int64_t level)
{
    return t / level * level - (t % level < 0 ? level : 0);
}

// How far each level's buckets are built, finest first: every bucket that
// starts before the mark holds all the periods stored in it; a later one
// is not there yet (see store::build_buckets). INT64_MIN: none built.
using built_marks = std::array<std::int64_t, rollup_levels.size()>;
constexpr built_marks all_built{INT64_MAX, INT64_MAX};

// How the ends in [from, to) are read: level 0, the periods whose end lies
// in [first, last); otherwise the buckets of that level whose start lies
// in [first, last), each wholly inside the range and before its level's
// mark. The coarsest buckets that fit, finer ones at the edges.
struct cover_part {
    std::int64_t level, first, last;
};
std::vector<cover_part> cover(std::int64_t from, std::int64_t to, const built_marks &built = all_built);
