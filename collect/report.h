// The reports' own pieces, apart from their options and queries: how a
// number or a time is shown, the table every report fills and its three
// forms (an aligned table, CSV, JSON), the SVG chart and the HTML page.
// None of it reads the database or writes a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Units: SI (1 kB = 1000 B) by default, IEC (1 KiB = 1024 B) on request, or
// raw numbers; rates are always bits per second with SI prefixes.
enum class units { si, iec, raw };
std::string bytes_text(std::uint64_t bytes, units u);
std::string rate_text(double bits_per_second, units u);
std::string packet_rate_text(double packets_per_second);  // 0.043 -> "0.04 packets/s"
std::string share_text(double share);                     // 0.1234 -> "12.3%"
std::string duration_text(std::int64_t seconds);          // 3725 -> "1h 2m 5s"

// Times: UTC unless local; "text" for tables, "iso" for CSV and JSON;
// broken_down gives the calendar fields.
std::tm broken_down(std::int64_t t, bool local);
std::string time_text(std::int64_t t, bool local);
std::string time_iso(std::int64_t t, bool local);
std::string zone_name(std::int64_t t, bool local);                         // "UTC", or the local abbreviation
std::string span_text(std::int64_t first, std::int64_t last, bool local);  // "<first> to <last> UTC"
// ISO 8601 dates and times ("2026-01-01", "2026-01-01T10:00[:00]", with
// "Z" or "+HH:MM" if wanted; a blank may stand for the "T"), seconds since
// the epoch or "@seconds", "now", "today", "yesterday", or "-N" and one of
// s, m, h, d, w before now. Wall-clock forms without a zone are in UTC, or
// local time if local. false: not a time.
bool parse_time(const std::string &text, std::int64_t now, bool local, std::int64_t &t);
// The starts of the hours, days or months from the one holding first to
// the one after last, for roll-ups; false for an unknown step.
bool calendar_edges(const std::string &step, std::int64_t first, std::int64_t last, bool local,
                    std::vector<std::int64_t> &edges);
// A calendar step and the "nice" one for an axis spanning seconds: its
// length in seconds (months: 0), and whether labels need the date.
std::int64_t axis_step(std::int64_t span, int most_ticks);
std::vector<std::int64_t> axis_ticks(std::int64_t first, std::int64_t last, std::int64_t step, bool local);

// A report as data: what it covers and its rows, each cell a kind of its
// own so that a table shows units and CSV and JSON the exact numbers.
enum class cell_kind { text, count, bytes, rate, packet_rate, share, time, seconds };
struct cell {
    cell_kind kind = cell_kind::text;
    std::string text;   // text
    double number = 0;  // everything else (counts and bytes exact below 2^53)
    bool known = true;  // false: shown as "-" or null
};
cell text_cell(std::string s);
cell count_cell(std::uint64_t n, bool known = true);
cell bytes_cell(std::uint64_t n, bool known = true);
cell rate_cell(double bits_per_second, bool known = true);
cell packet_rate_cell(double packets_per_second);
cell share_cell(double share);
cell time_cell(std::int64_t t, bool known = true);
cell seconds_cell(std::int64_t s, bool known = true);

struct report_table {
    std::string report;  // "top", "periods", "chart"
    std::string title;   // what the rows are, for the table's head
    bool have_range = false;
    std::int64_t first = 0, last = 0;  // covered: the earliest start, the latest end
    std::uint64_t periods = 0;
    std::uint64_t bytes = 0, packets = 0, flows = 0;
    std::uint64_t beyond_bytes = 0, beyond_packets = 0;  // over the daemon's threshold
    // Rows chosen by address: the threshold line's traffic, which has
    // none, is then shown apart but is not part of the total.
    bool by_address = false;
    // Time between periods that no period covers, and the daemon's
    // restarts among them, in the range.
    std::uint64_t gaps = 0, restarts = 0;
    std::int64_t gap_seconds = 0;
    bool flows_counted = true;
    std::vector<std::string> columns;  // machine names (CSV head, JSON keys)
    std::vector<std::vector<cell>> rows;
    // The columns' order in an aligned table, where it differs: CSV keeps
    // the older columns first, for scripts that count them.
    std::vector<std::size_t> table_order;
    std::vector<std::size_t> shown_order() const;  // table_order, or every column in turn
    std::int64_t seconds() const { return have_range ? last - first : 0; }
    // The time some period covers, the range less its gaps; -1: the range.
    std::int64_t covered_seconds = -1;
    // The mean rate of so many bytes over the time periods cover, in bits
    // per second; 0 without one.
    double rate_of(std::uint64_t amount) const
    {
        std::int64_t covered = covered_seconds >= 0 ? covered_seconds : seconds();
        return covered > 0 ? double(amount) * 8 / double(covered) : 0;
    }
    // The total: the flows' traffic and, unless rows are chosen by
    // address, the threshold line's.
    std::uint64_t total_bytes() const { return bytes + (by_address ? 0 : beyond_bytes); }
    std::uint64_t total_packets() const { return packets + (by_address ? 0 : beyond_packets); }
    double share_of(std::uint64_t amount) const
    {
        return total_bytes() ? double(amount) / double(total_bytes()) : 0;
    }
};

enum class report_format { table, csv, json };
struct presentation {
    report_format format = report_format::table;
    units unit = units::si;
    bool local = false;
};
std::string render(const report_table &t, const presentation &p);
// What t covers: its span, how long that is and how many periods.
std::string covered_text(const report_table &t, bool local);
std::string cell_text(const cell &c, const presentation &p);
std::string json_string(const std::string &s);
std::string xml_escaped(const std::string &s);
// Text as a terminal may show it: control characters (C0, DEL and C1), and
// bytes that are no part of UTF-8, as \x1b; a backslash as \\, so that
// what is shown reads back one way. needs_escapes: shown_text would escape
// a character of s.
std::string shown_text(const std::string &s);
bool needs_escapes(const std::string &s);

// A chart of a network's traffic: for each period its time and what the
// network sent and received. The SVG, or "" when there is nothing to draw.
struct chart_period {
    std::int64_t start, end;
    std::uint64_t sent, received;
};
// Time no period covers, between the end of one and the start of the
// next: drawn as a gap, not as a time without traffic.
struct timeline_gap {
    std::string host;
    int port = 0;
    std::int64_t start = 0, end = 0;
    bool restart = false;  // the daemon started anew within it
    // What the stop before the restart knew it lost; not known after a
    // kill, or where the daemon did not say.
    bool loss_known = false;
    std::uint64_t lost_packets = 0, lost_bytes = 0;
};
// "lost 24 packets, 1.34 kB", "nothing lost", or "loss not known".
std::string lost_text(const timeline_gap &g, units u);
// network "" draws one series, all the traffic, as sent.
std::string chart_svg(const std::string &network, const std::string &subtitle,
                      const std::vector<chart_period> &periods, const std::vector<timeline_gap> &gaps,
                      bool packets, const presentation &p);

// The HTML page: totals, tables and the chart, in one file.
struct html_section {
    std::string heading;
    report_table table;
};
// covers: what the page's traffic is ("all traffic", or the networks);
// the gaps are listed as such.
std::string html_page(const report_table &totals, const std::string &covers,
                      const std::vector<html_section> &sections, const std::vector<timeline_gap> &gaps,
                      const std::string &chart, const presentation &p);
