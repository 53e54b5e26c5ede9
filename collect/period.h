// A period as the collector holds it: where and when it was taken, whether
// it is whole, and the dump's bytes exactly as read. The bytes are kept raw
// until they are stored, so the spool holds what the daemon sent and
// nothing the collector made of it.
#pragma once

#include "dump_lines.h"
#include "frame.h"

#include <cstdint>
#include <string>
#include <string_view>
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

// A period's lines read: its records and totals, and what its frame's
// lines told, where it has a frame (frame_marks).
struct period_rows : frame_marks {
    std::vector<flow_line> flows;
    std::uint64_t packets = 0, bytes = 0;
    std::uint64_t overflow_packets = 0, overflow_bytes = 0;
    std::uint64_t bad_lines = 0;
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
// A framed period's rows checked against its last line: whole only when
// the last line is there, every line between was read, and the counts are
// those of the rows.
frame_state check_frame(std::string_view data, const period_rows &rows);
