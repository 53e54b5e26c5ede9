// The listing: the text the report writers send, gathered in a buffer and
// written in whole lines (or, for a piece of its own, by fd_printf), the
// record lines in the dump's layouts, the protocols' names, and the totals
// of a period and of the part of it a failed write let out. Reads the flow
// table and the settings; opens no file and forks nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// One formatted piece, one write; ends the process with status 1 on failure.
void fd_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Which columns a listing has: the dump's follow the command line, the
// status report's always end in the first-seen time.
struct listing_layout {
    bool packets_first;
    bool verbose;  // ports and protocol
    bool timestamps;
};
listing_layout dump_layout();
// Lists every record, then the threshold line, and sums their counts. The
// text goes out in whole lines, many to a write, and is all written when
// it returns; a failed write ends the process as fd_printf's does.
void print_records(int fd, const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes);

// The line buffer, one listing at a time: begin_lines, then text ending
// in whole lines (line_done after each), then end_lines: 0 when every line
// went out, else -1 with errno. flush_lines writes out what it holds now.
void begin_lines(int fd);
void add_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
void line_done();
void flush_lines();
int end_lines();
// For the listings that have nothing to save after a failure: the short
// write fd_printf reports, and the end of the writer.
void end_lines_or_exit();
// The whole lines that went out of the listing begun last.
std::uint64_t lines_out();
// How long a write into a descriptor made non-blocking waits for room
// (-1: the descriptor blocks as it will), and a descriptor whose being
// readable ends the wait at once (-1: none), until set again.
void set_write_stall(int stall_ms, int cancel_fd);
// The record lines and the threshold line into the buffer, their counts
// summed.
void list_records(const listing_layout &layout, std::uint64_t &packets, std::uint64_t &bytes);

// Record lines, and the packets and bytes of a period (the threshold
// line's included).
struct period_totals {
    std::uint64_t records, packets, bytes;
};
// What the first `lines` whole lines of a listing held: records in the
// listing's order, and the threshold line after the last of them.
// UINT64_MAX: the whole period.
period_totals first_records(std::uint64_t lines);
// Logs what of the period did not go out in a dump to `where` whose
// first `lines` whole lines did.
void log_loss(const char *where, std::uint64_t lines);

// What a dump's log line says the period held: the whole of it, and the
// threshold line's share when it has one. `packets` and `bytes` are the
// records' sums, as the listing gives them.
struct totals_text {
    char text[160];
};
totals_text dumped_totals(std::uint64_t packets, std::uint64_t bytes);
