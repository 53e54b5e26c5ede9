// The frame of an acknowledged dump (its words and lines in
// common/protocol.h), as the collector reads it: it says hello right after
// connecting, checks the period against its last line and acknowledges it
// once it is committed. A daemon that was not asked, or cannot set a
// period aside, sends the plain lines.
#pragma once

#include "protocol.h"

#include <cstdint>
#include <string>
#include <string_view>

struct frame_head {
    int port = 0;
    std::string run;             // the daemon's start, to the nanosecond
    std::uint64_t sequence = 0;  // the period's number in the run
    std::int64_t started = 0, ended = 0;
};

// True when line (without its newline) is the first or the last line of a
// frame; no record line begins as they do.
bool is_frame_line(std::string_view line);
// True when data begins with a frame's first word, or is the beginning of
// one (empty data included).
bool may_be_framed(std::string_view data);
// The first line of data, when data begins with a frame's first line.
bool parse_frame_head(std::string_view data, frame_head &head);
// What a frame's lines tell of the period beside its records.
struct frame_marks {
    // From the first line: when the period began and the daemon's run it
    // belongs to (empty: not known).
    bool start_known = false;
    std::int64_t started = 0;
    std::string run;
    // From the nettald-lost line: what the stop of the run before this
    // period's knew it lost (0 and 0: nothing), and that run.
    bool loss_known = false;
    std::string lost_run;
    std::uint64_t lost_packets = 0, lost_bytes = 0;
};
// Takes from a frame's line (without its newline) into marks, unless marks
// has them already, the period's start and run (the first line) and what
// the stop of the run before it lost (nettald-lost): both the collector's
// reading and an import's keep them so.
void take_frame_line(std::string_view line, frame_marks &marks);
// True when data ends with a whole frame's last line.
bool frame_complete(std::string_view data);

// A framed period checked against its last line: whole only when the last
// line is there and its counts are those of the lines before it (the
// threshold line's packets and bytes included).
enum class frame_state { whole, cut, mismatch };
struct frame_counts {
    std::uint64_t records = 0, packets = 0, bytes = 0;
};
frame_state check_frame(std::string_view data, const frame_counts &counts);

// The run and the number, as the daemon names the set-aside file.
std::string frame_name(const frame_head &head);
// The line that acknowledges the period.
std::string frame_ack(const frame_head &head);
// The period's key in the database: the same for the copy read from the
// socket and the copy the daemon set aside.
std::string frame_key(const std::string &host, const frame_head &head);
