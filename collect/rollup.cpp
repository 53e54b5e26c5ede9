// The sums of one period's flows, made in memory as the period is stored
// (and from its stored rows when an older database is brought up to
// date): the same code for both, so a period's roll-ups are the same
// whichever way they were made.
#include "rollup.h"

#include "service.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {
struct address_hash {
    std::size_t operator()(const ip_address &a) const
    {
        std::uint64_t h = a.family;
        for (std::uint8_t b : a.bytes)
            h = h * 0x100000001b3ull ^ b;
        return std::size_t(h);
    }
};

// The order the SQLite index keeps: integers (IPv4) before blobs (IPv6).
bool
address_less(const ip_address &a, const ip_address &b)
{
    if (a.family != b.family)
        return a.family < b.family;
    return a.bytes < b.bytes;
}
}  // namespace

void
sum_period(const std::vector<flow_line> &flows, period_sums &sums)
{
    std::unordered_map<ip_address, std::size_t, address_hash> index;
    index.reserve(flows.size());
    sums.hosts.clear();
    sums.services.clear();
    auto host = [&](const ip_address &a) -> host_sum & {
        auto [it, fresh] = index.try_emplace(a, sums.hosts.size());
        if (fresh)
            sums.hosts.push_back(host_sum{a});
        return sums.hosts[it->second];
    };
    std::map<std::tuple<std::string, int, int>, std::size_t> services;
    for (const flow_line &f : flows) {
        host_sum &s = host(f.src);
        s.sent_bytes += f.bytes;
        s.sent_packets += f.packets;
        s.sent_flows++;
        host_sum &r = host(f.dst);
        r.received_bytes += f.bytes;
        r.received_packets += f.packets;
        r.received_flows++;
        if (!f.verbose)
            continue;
        std::string protocol = f.proto_name;
        auto [port, code] = service_of(protocol, f.sport, f.dport);
        auto [it, fresh] = services.try_emplace({protocol, port, code}, sums.services.size());
        if (fresh)
            sums.services.push_back(service_sum{protocol, port, code});
        service_sum &v = sums.services[it->second];
        v.bytes += f.bytes;
        v.packets += f.packets;
        v.flows++;
    }
    std::sort(sums.hosts.begin(), sums.hosts.end(),
              [](const host_sum &a, const host_sum &b) { return address_less(a.address, b.address); });
}

std::vector<cover_part>
cover(std::int64_t from, std::int64_t to, const built_marks &built)
{
    std::vector<cover_part> parts;
    // The coarsest level's whole buckets in the middle, the rest of each
    // side left to the next finer level, down to the periods.
    auto split = [&](auto &self, std::int64_t first, std::int64_t last, std::size_t level) -> void {
        if (first >= last)
            return;
        if (level == 0) {
            parts.push_back({0, first, last});
            return;
        }
        std::int64_t length = rollup_levels[level - 1];
        std::int64_t a = bucket_start(first, length) + (bucket_start(first, length) < first ? length : 0);
        // A level's mark is one of its bucket starts.
        std::int64_t b = std::min(bucket_start(last, length), built[level - 1]);
        if (a >= b) {
            self(self, first, last, level - 1);
            return;
        }
        self(self, first, a, level - 1);
        parts.push_back({length, a, b});
        self(self, b, last, level - 1);
    };
    split(split, from, to, rollup_levels.size());
    return parts;
}
