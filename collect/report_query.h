// The reports' queries: the SQL each report runs, built once for every
// engine through the store's dialect helpers, and what it loads. The
// drivers in report.cpp turn what is loaded here into tables; nothing here
// shows or writes anything but a failed query's error.
#pragma once

#include "report.h"
#include "report_options.h"
#include "store.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct period_row {
    std::int64_t id;
    std::string host;
    int port;
    std::int64_t start, end;
    bool start_known, whole;
    std::uint64_t flows, packets, bytes, over_packets, over_bytes, bad_lines;
    std::string run;  // empty: a plain dump's, not known
    // The time before it that no period covers; from a restart of the
    // daemon when the period is its run's first.
    std::int64_t gap = 0;
    bool restart = false;
    // At a restart: what the stop of the run before knew it lost, as this
    // period's frame told.
    bool loss_known = false;
    std::uint64_t lost_packets = 0, lost_bytes = 0;
};

// Looks once at what the database keeps of periods, before any query.
void choose_periods_with_starts(store &db);
// -1 when the query fails, said on standard error.
int run_query(store &db, const std::string &sql, const std::vector<std::string> &params, result_rows &rows);

// The periods a report covers, and its range and totals from them (their
// distinct flows are not counted: that needs the flows), with the gaps
// before them.
int load_periods(store &db, const report_options &o, std::vector<period_row> &out, report_table &t);
// The sums of the flows a report selects, and how many flow records.
int load_totals(store &db, const report_options &o, report_table &t);
// The range and the totals of the flows a report selects.
int load_scope(store &db, const report_options &o, report_table &t);
// The time some of the periods cover, of every host and port.
std::int64_t covered_by(const std::vector<period_row> &periods);

// Whether a top report needs the flows themselves: pairs, or an address
// range on the side it does not count.
bool top_needs_flows(const report_options &o, top_per per);
// The top rows: their keys as shown (keys of them), then bytes, packets
// and flows, for hosts what they sent and received, and with window the
// sums over every row before the limit.
int load_top(store &db, const report_options &o, top_per per, bool window, result_rows &rows,
             std::size_t &keys);

// The distinct addresses (on either side) of each roll-up between the
// edges, by the roll-up's number.
int load_hosts_per_step(store &db, const report_options &o, const std::vector<std::int64_t> &edges,
                        std::map<std::int64_t, std::uint64_t> &hosts);
// What the networks' addresses sent and received in each period chosen,
// by the period's id; without networks, all of it as sent.
int load_period_traffic(store &db, const report_options &o,
                        std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> &traffic);
