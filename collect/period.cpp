// Turning a period's bytes into rows and totals.
#include "period.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

bool
add_count(std::uint64_t &sum, std::uint64_t n)
{
    constexpr std::uint64_t int64_max = 0x7fffffffffffffff;
    if (n > int64_max - sum)
        return false;
    sum += n;
    return true;
}

static int
too_big(const period &p, std::uint64_t number)
{
    std::fprintf(stderr, "nettal-collect: period %s: line %llu: totals past 2^63 - 1, period refused\n",
                 p.key.c_str(), (unsigned long long)number);
    return -1;
}

int
parse_period(const period &p, const line_layout &layout, period_rows &rows)
{
    rows = period_rows{};
    // Room for a row per line at once: growing a vector of a million rows
    // step by step copies them all again and touches twice the memory.
    rows.flows.reserve(std::size_t(std::count(p.data.begin(), p.data.end(), '\n')));
    std::string_view rest = p.data;
    std::uint64_t number = 0;
    while (!rest.empty()) {
        number++;
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            std::fprintf(stderr, "nettal-collect: period %s: line %llu: unfinished, not stored\n",
                         p.key.c_str(), (unsigned long long)number);
            rows.bad_lines++;
            break;
        }
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (is_frame_line(line)) {
            // Counts are checked by the reader; the first line's start and
            // run are the period's own.
            take_frame_line(line, rows);
            continue;
        }
        flow_line flow;
        std::uint64_t over_packets, over_bytes;
        switch (parse_line(line, layout, flow, over_packets, over_bytes)) {
        case line_kind::flow:
            if (!add_count(rows.packets, flow.packets) || !add_count(rows.bytes, flow.bytes))
                return too_big(p, number);
            rows.flows.push_back(flow);
            break;
        case line_kind::threshold:
            // One per dump; a dump file holding several dumps has several.
            if (!add_count(rows.overflow_packets, over_packets) ||
                !add_count(rows.overflow_bytes, over_bytes))
                return too_big(p, number);
            break;
        case line_kind::bad:
            std::fprintf(stderr, "nettal-collect: period %s: line %llu: fits no layout, not stored\n",
                         p.key.c_str(), (unsigned long long)number);
            rows.bad_lines++;
            break;
        }
    }
    return 0;
}

frame_state
check_frame(std::string_view data, const period_rows &rows)
{
    frame_state state = check_frame(
        data, {rows.flows.size(), rows.packets + rows.overflow_packets, rows.bytes + rows.overflow_bytes});
    return state == frame_state::whole && rows.bad_lines != 0 ? frame_state::mismatch : state;
}
