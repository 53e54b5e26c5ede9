// A period as the collector holds it: where and when it was taken, whether
// it is whole, and the dump's bytes exactly as read. The bytes are kept raw
// until they are stored, so the spool holds what the daemon sent and
// nothing the collector made of it.
#pragma once

#include "dump_lines.h"

#include <cstdint>
#include <string>
#include <vector>

struct period {
    std::string key;  // unique: the database stores a key once
    std::string host;
    int port = 0;
    std::int64_t ended = 0;  // seconds since the epoch: the request, or the file's last write
    std::string source;      // the socket's path, or "file:" and the dump file's path
    bool whole = true;       // false: the dump was cut short
    std::string data;
};

struct period_rows {
    std::vector<flow_line> flows;
    std::uint64_t packets = 0, bytes = 0;
    std::uint64_t overflow_packets = 0, overflow_bytes = 0;
    std::uint64_t bad_lines = 0;
    // From the frame's first line, where the period has one: when the
    // period began and the daemon's run it belongs to (empty: not known).
    bool start_known = false;
    std::int64_t started = 0;
    std::string run;
    // From the frame's nettald-lost line: what the stop of the run before
    // this period's knew it lost (0 and 0: nothing), and that run.
    bool loss_known = false;
    std::string lost_run;
    std::uint64_t lost_packets = 0, lost_bytes = 0;
};

// sum += n, false when the sum would pass 2^63 - 1, the most either
// database's integer holds.
bool add_count(std::uint64_t &sum, std::uint64_t n);

// Parses every line of p.data. A line that fits no layout is reported on
// standard error with its number and left out; so is an unfinished last
// line, which a short period may end with. -1 (reported) when the
// period's totals do not fit the databases' 64-bit integers: no daemon's
// counts add up so far, and no part of such a period can be trusted.
int parse_period(const period &p, const line_layout &layout, period_rows &rows);
