// The reports' command line, read once into typed options: which report,
// what it counts and by what, the range, the addresses and the output,
// with every refusal said here, before a database is opened. The numbers
// and durations of the collector's own options are read by the same two
// functions. Nothing here reads the database or writes a file.
#pragma once

#include "report.h"
#include "rollup.h"
#include "store.h"

#include <cstdint>
#include <string>
#include <vector>

// An option's number: decimal digits alone, within [low, high].
bool parse_number(const char *text, long low, long high, int &value);
// "N" and one of s, m, h, d, w (seconds without one); false otherwise.
bool parse_duration(const char *text, std::int64_t &seconds);

enum class report_kind { none, top, periods, chart, html };  // none: not yet known
enum class top_per { src, dst, pair, host, proto, service };
enum class top_by { bytes, packets, flows };         // top's and chart's --by
enum class periods_by { period, hour, day, month };  // periods' --by
const char *report_name(report_kind what);           // "top"; "" for none
const char *by_name(top_by by);                      // "bytes"
const char *step_name(periods_by step);              // "hour", as calendar_edges takes it

struct address_range {
    bool given = false;
    ip_net range;
};

struct report_options {
    std::string database;
    report_kind what = report_kind::none;
    top_by by = top_by::bytes;
    periods_by step = periods_by::period;
    top_per per = top_per::src;
    int prefix = 32;    // IPv4 hosts counted by their network of this length
    int prefix6 = 128;  // and IPv6 hosts: 64 outlasts their rotating privacy addresses
    int limit = 10;
    std::string host;
    int port = -1;
    std::int64_t from = 0, to = INT64_MAX;
    address_range src, dst;
    std::vector<ip_net> nets;  // --net, every one given: a flow with either end in any of them
    std::string out;
    bool format_given = false;
    presentation look;
    built_marks built = all_built;  // the database's, once it is open
};

// Reads the report's name and options from argv (argv[0] is "report"'s
// own), the database defaulting to o.database. True when the report is to
// run; false with the process's exit status when it is not: 0 after
// --help, 1 after a refusal, said on standard error.
bool parse_report_options(int argc, char **argv, report_options &o, int &status);
// Says "nettal-collect: report WHAT: text" on standard error; returns 1.
int refuse_report(const report_options &o, const std::string &text);
