// The reports' drivers: top talkers, the totals of each period or of each
// hour, day or month, a chart of a network's traffic, and an HTML page of
// them all, each from what report_query.cpp loads into the table that
// report.h shows; the database is opened read-only, after the options are
// read and before anything is shown, what the report cannot count is said.
// Flows are flow records.
#include "collect.h"

#include "report.h"
#include "report_file.h"
#include "report_options.h"
#include "report_query.h"
#include "service.h"
#include "store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// "192.0.2.0/24, 2001:db8::/48", or "all traffic" for none.
std::string
nets_text(const std::vector<ip_net> &nets)
{
    std::string text;
    for (const ip_net &n : nets)
        text += (text.empty() ? "" : ", ") + address_text(n.address) + "/" + std::to_string(n.length);
    return text.empty() ? "all traffic" : text;
}

// The columns of a top report: its keys', then the sums', and their order
// in an aligned table.
void
top_columns(report_table &t, top_per per)
{
    if (per == top_per::src || per == top_per::pair)
        t.columns.push_back("source");
    if (per == top_per::dst || per == top_per::pair)
        t.columns.push_back("destination");
    if (per == top_per::host)
        t.columns.push_back("host");
    if (per == top_per::proto || per == top_per::service)
        t.columns.push_back("protocol");
    if (per == top_per::service)
        t.columns.insert(t.columns.end(), {"port", "service"});
    std::size_t k = t.columns.size();
    t.columns.insert(t.columns.end(), {"bytes", "packets", "flows", "share", "bits_per_second"});
    if (per == top_per::host)
        t.columns.insert(t.columns.end(), {"sent", "received"});
    for (std::size_t i = 0; i < k; i++)
        t.table_order.push_back(i);
    for (std::size_t i : {0, 3, 4, 1, 2, 5, 6})
        if (k + i < t.columns.size())
            t.table_order.push_back(k + i);
}

// One row of a top report from its query's row r, whose first n cells are
// the keys: a service shown by its port and name, an ICMP type and code by
// their name.
std::vector<cell>
top_row(const report_table &t, top_per per, const std::vector<std::string> &r, std::size_t n)
{
    std::vector<cell> row;
    if (per == top_per::service) {
        int port = int(signed_of(r[1]));
        bool icmp = is_icmp(r[0]);
        row.push_back(text_cell(r[0]));
        cell p = count_cell(std::uint64_t(port));
        p.known = !r[1].empty() && !icmp;
        row.push_back(p);
        row.push_back(text_cell(r[1].empty() ? ""
                                : icmp       ? icmp_name(port, int(signed_of(r[2])), r[0] != "icmp")
                                             : service_name(port, r[0])));
    } else {
        for (std::size_t i = 0; i < n; i++)
            row.push_back(text_cell(r[i]));
    }
    std::uint64_t bytes = unsigned_of(r[n]);
    row.push_back(bytes_cell(bytes));
    row.push_back(count_cell(unsigned_of(r[n + 1])));
    row.push_back(count_cell(unsigned_of(r[n + 2])));
    row.push_back(share_cell(t.share_of(bytes)));
    row.push_back(rate_cell(t.rate_of(bytes), t.seconds() > 0));
    if (per == top_per::host) {
        row.push_back(bytes_cell(unsigned_of(r[n + 3])));
        row.push_back(bytes_cell(unsigned_of(r[n + 4])));
    }
    return row;
}

// The top rows, into t, which holds the report's range (and its totals,
// unless asked for). From the roll-ups where they answer, else from the
// flows, each grouped once. Where each flow has one key and an address is
// given, the totals come with the rows, summed over all of them before the
// limit.
int
report_top(store &db, const report_options &o, report_table &t, top_per per, bool totals)
{
    bool filtered = o.src.given || o.dst.given || !o.nets.empty();
    bool window = db.windows() && totals && filtered &&
                  (per == top_per::src || per == top_per::dst || per == top_per::pair);
    if (totals && !window && load_totals(db, o, t) == -1)
        return -1;
    result_rows rows;
    std::size_t n = 0;  // key columns
    if (load_top(db, o, per, window, rows, n) == -1)
        return -1;
    if (window) {
        t.bytes = rows.empty() ? 0 : unsigned_of(rows[0][n + 3]);
        t.packets = rows.empty() ? 0 : unsigned_of(rows[0][n + 4]);
        t.flows = rows.empty() ? 0 : unsigned_of(rows[0][n + 5]);
        t.flows_counted = true;
    }
    top_columns(t, per);
    for (const auto &r : rows)
        t.rows.push_back(top_row(t, per, r, n));
    // In the order of top_per.
    constexpr const char *titles[] = {"top sources", "top destinations", "top pairs",
                                      "top hosts",   "top protocols",    "top services"};
    t.title = std::string(titles[std::size_t(per)]) + " by " + by_name(o.by);
    return 0;
}

int
report_periods(store &db, const report_options &o, report_table &t)
{
    std::vector<period_row> periods;
    if (load_periods(db, o, periods, t) == -1)
        return -1;
    if (o.step == periods_by::period) {
        t.title = "periods";
        t.columns = {"host",       "port",
                     "ended",      "dump",
                     "flows",      "packets",
                     "bytes",      "over_packets",
                     "over_bytes", "bad_lines",
                     "started",    "seconds",
                     "share",      "bits_per_second",
                     "run",        "gap_seconds",
                     "restart",    "lost_packets",
                     "lost_bytes"};
        t.table_order = {0, 1, 10, 2, 11, 3, 4, 5, 6, 12, 13, 7, 8, 9};
        for (const auto &p : periods) {
            // In the table a gap is a row of its own, before its period;
            // CSV and JSON give it in the period's row.
            if ((p.gap > 0 || p.restart) && o.look.format == report_format::table) {
                std::vector<cell> gap(t.columns.size(), cell{});
                for (cell &c : gap)
                    c.known = false;
                gap[0] = text_cell(p.host);
                gap[1] = count_cell(std::uint64_t(p.port));
                gap[10] = time_cell(p.start - p.gap);
                gap[2] = time_cell(p.start);
                gap[11] = seconds_cell(p.gap);
                // What it lost where the daemon said; "?" where nobody can know.
                gap[3] = text_cell(std::string(p.restart ? "restart" : "gap") +
                                   (p.loss_known ? ", lost" : ", lost ?"));
                if (p.loss_known) {
                    gap[5] = count_cell(p.lost_packets);
                    gap[6] = bytes_cell(p.lost_bytes);
                }
                t.rows.push_back(std::move(gap));
            }
            std::int64_t length = p.end - p.start;
            std::uint64_t all_bytes = p.bytes + p.over_bytes;
            t.rows.push_back(
                {text_cell(p.host), count_cell(std::uint64_t(p.port)), time_cell(p.end),
                 text_cell(p.whole ? "whole" : "short"), count_cell(p.flows), count_cell(p.packets),
                 bytes_cell(p.bytes), count_cell(p.over_packets), bytes_cell(p.over_bytes),
                 count_cell(p.bad_lines), time_cell(p.start, p.start_known),
                 seconds_cell(length, p.start_known), share_cell(t.share_of(all_bytes)),
                 rate_cell(length > 0 ? double(all_bytes) * 8 / double(length) : 0,
                           p.start_known && length > 0),
                 text_cell(p.run), seconds_cell(p.gap, !p.run.empty()), text_cell(p.restart ? "yes" : ""),
                 count_cell(p.lost_packets, p.loss_known), bytes_cell(p.lost_bytes, p.loss_known)});
        }
        return 0;
    }
    std::string by = step_name(o.step);
    t.title = "traffic per " + by;
    t.columns = {"started", "periods", "hosts",           "flows",     "packets",
                 "bytes",   "share",   "bits_per_second", "over_bytes"};
    if (periods.empty())
        return 0;
    std::vector<std::int64_t> edges;
    calendar_edges(by, periods.front().end, periods.back().end, o.look.local, edges);
    if (edges.size() > 100001) {
        std::fprintf(stderr,
                     "nettal-collect: report periods: --by %s: more than 100000 rows; narrow "
                     "the range with --from and --to\n",
                     by.c_str());
        return -1;
    }
    // Distinct addresses (on either side) per roll-up.
    std::map<std::int64_t, std::uint64_t> hosts;
    if (load_hosts_per_step(db, o, edges, hosts) == -1)
        return -1;
    struct roll_up {
        std::int64_t first, last;
        std::uint64_t periods = 0, flows = 0, packets = 0, bytes = 0, over_bytes = 0;
        std::vector<period_row> members;  // for the time they cover, when there are gaps
    };
    std::map<std::size_t, roll_up> sums;
    for (const auto &p : periods) {
        std::size_t n = std::size_t(std::upper_bound(edges.begin(), edges.end(), p.end) - edges.begin()) - 1;
        auto [it, fresh] = sums.try_emplace(n, roll_up{p.start, p.end, 0, 0, 0, 0, 0, {}});
        roll_up &s = it->second;
        s.first = std::min(s.first, p.start);
        s.last = std::max(s.last, p.end);
        s.periods++;
        s.flows += p.flows;
        s.packets += p.packets;
        s.bytes += p.bytes;
        s.over_bytes += p.over_bytes;
        if (t.gaps > 0)
            s.members.push_back(p);
    }
    for (const auto &[n, s] : sums) {
        std::int64_t length = t.gaps > 0 ? covered_by(s.members) : s.last - s.first;
        t.rows.push_back({time_cell(edges[n]), count_cell(s.periods), count_cell(hosts[std::int64_t(n)]),
                          count_cell(s.flows), count_cell(s.packets), bytes_cell(s.bytes),
                          share_cell(t.share_of(s.bytes)),
                          rate_cell(length > 0 ? double(s.bytes) * 8 / double(length) : 0, length > 0),
                          bytes_cell(s.over_bytes)});
    }
    return 0;
}

// The gaps before the periods, in their order.
std::vector<timeline_gap>
gaps_of(const std::vector<period_row> &periods)
{
    std::vector<timeline_gap> gaps;
    for (const auto &p : periods)
        if (p.gap > 0 || p.restart)
            gaps.push_back({p.host, p.port, p.start - p.gap, p.start, p.restart, p.loss_known, p.lost_packets,
                            p.lost_bytes});
    return gaps;
}

// What the networks sent and received in each period; without networks,
// all the traffic, the threshold line's included, as sent.
int
load_chart(store &db, const report_options &o, report_table &t, std::vector<chart_period> &series,
           std::vector<timeline_gap> &gaps)
{
    std::vector<period_row> periods;
    if (load_periods(db, o, periods, t) == -1 || (o.format_given && load_totals(db, o, t) == -1))
        return -1;
    gaps = gaps_of(periods);
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> traffic;
    if (load_period_traffic(db, o, traffic) == -1)
        return -1;
    bool all = o.nets.empty();
    // A period of unknown start is drawn as long as the typical one.
    std::vector<std::int64_t> lengths;
    for (const auto &p : periods)
        if (p.start_known && p.end > p.start)
            lengths.push_back(p.end - p.start);
    std::sort(lengths.begin(), lengths.end());
    std::int64_t typical = lengths.empty() ? 1 : lengths[lengths.size() / 2];
    t.title = "traffic of " + nets_text(o.nets);
    t.columns = {"started", "ended", "sent", "received", "sent_per_second", "received_per_second"};
    for (const period_row &p : periods) {
        std::int64_t start =
            p.start_known && p.start < p.end ? p.start : p.end - (p.start_known ? 1 : typical);
        auto [sent, received] = traffic[p.id];
        std::uint64_t beyond = !all ? 0 : o.by == top_by::packets ? p.over_packets : p.over_bytes;
        chart_period c{start, p.end, sent + beyond, all ? 0 : received};
        series.push_back(c);
        double length = double(c.end - c.start);
        auto amount = [&](std::uint64_t v) {
            return o.by == top_by::packets ? count_cell(v) : bytes_cell(v);
        };
        auto rate = [&](std::uint64_t v) {
            return o.by == top_by::packets ? packet_rate_cell(double(v) / length)
                                           : rate_cell(double(v) * 8 / length);
        };
        t.rows.push_back({time_cell(start), time_cell(p.end), amount(c.sent), amount(c.received),
                          rate(c.sent), rate(c.received)});
    }
    return 0;
}

std::string
chart_subtitle(const report_options &o, const report_table &t)
{
    std::string s;
    if (!o.host.empty())
        s += "seen by " + o.host + ", ";
    return s + span_text(t.first, t.last, o.look.local);
}

bool
no_traffic(const std::vector<chart_period> &series)
{
    return std::all_of(series.begin(), series.end(),
                       [](const chart_period &c) { return c.sent + c.received == 0; });
}

int
report_chart(store &db, const report_options &o)
{
    report_table t;
    t.report = "chart";
    std::vector<chart_period> series;
    std::vector<timeline_gap> gaps;
    if (load_chart(db, o, t, series, gaps) == -1)
        return 1;
    if (no_traffic(series)) {
        std::fprintf(stderr,
                     "nettal-collect: report chart: no data: no traffic of %s in the periods chosen\n",
                     nets_text(o.nets).c_str());
        return 1;
    }
    // Both on standard output would mix two formats: there the data alone.
    std::string svg =
        chart_svg(nets_text(o.nets), chart_subtitle(o, t), series, gaps, o.by == top_by::packets, o.look);
    if ((o.out != "-" || !o.format_given) && write_report_file(o.out, svg) == -1)
        return 1;
    if (o.format_given && write_report_file("-", render(t, o.look)) == -1)
        return 1;
    return 0;
}

int
report_html(store &db, const report_options &o)
{
    report_table totals, chart_table;
    totals.report = "html";
    std::vector<chart_period> series;
    std::vector<timeline_gap> gaps;
    // The totals, the tables and the chart are all of the networks' traffic
    // (all of it without --net).
    report_options charted = o;
    charted.format_given = false;
    if (load_scope(db, o, totals) == -1 || load_chart(db, charted, chart_table, series, gaps) == -1)
        return 1;
    if (totals.periods == 0) {
        std::fprintf(stderr, "nettal-collect: report html: no data: no periods chosen\n");
        return 1;
    }
    std::vector<html_section> sections;
    for (top_per per : {top_per::host, top_per::pair, top_per::service}) {
        report_options top = o;
        top.by = top_by::bytes;
        html_section s;
        s.table = totals;
        s.table.report = "top";
        if (report_top(db, top, s.table, per, false) == -1)
            return 1;
        s.heading = s.table.title;
        sections.push_back(std::move(s));
    }
    std::string chart = no_traffic(series)
                            ? ""
                            : chart_svg(o.nets.empty() ? "" : nets_text(o.nets),
                                        chart_subtitle(o, chart_table), series, gaps, false, o.look);
    std::string page = html_page(totals, nets_text(o.nets), sections, gaps, chart, o.look);
    if (o.out == "-")
        return write_report_file("-", page) == -1 ? 1 : 0;
    int dir = open_report_directory(o.out);
    if (dir == -1)
        return 1;
    int rc = write_report_file_at(dir, o.out, "index.html", page);
    close(dir);
    return rc == -1 ? 1 : 0;
}

// What the report cannot count, said before it: the roll-ups of periods
// stored before they existed and not yet made (the collector makes them),
// and, where the report reads flows, flow detail that has expired (the
// roll-ups outlive it). Reads, for the cover, how far the buckets are built.
int
note_missing(store &db, report_options &o)
{
    std::uint64_t pending = 0;
    std::string error;
    if (db.pending_rollups(pending, error) == -1 || db.built(o.built, error) == -1) {
        // No periods either: a database no collector made; else an older one's.
        result_rows ignored;
        if (run_query(db, "SELECT 1 FROM periods LIMIT 1", {}, ignored) == 0)
            std::fprintf(stderr,
                         "nettal-collect: report: database made by an older nettal-collect (%s): the "
                         "collector brings it up to date when it next opens it\n",
                         error.c_str());
        return -1;
    }
    if (pending > 0)
        std::fprintf(stderr,
                     "nettal-collect: report: the roll-ups of %llu periods stored before they existed are "
                     "still being made by the collector; what they hold is not counted yet\n",
                     (unsigned long long)pending);
    bool flows = o.what == report_kind::html || (o.what == report_kind::chart && o.format_given) ||
                 (o.what == report_kind::top &&
                  (top_needs_flows(o, o.per) || (o.per == top_per::host && !o.nets.empty())));
    result_rows rows;
    if (run_query(db, "SELECT ended_before FROM expired WHERE what = 'flows'", {}, rows) == -1 ||
        rows.empty())
        return 0;
    std::int64_t before = signed_of(rows[0][0]);
    if (o.from >= before)
        return 0;
    std::string when = time_text(before, o.look.local);
    if (flows) {
        std::fprintf(stderr,
                     "nettal-collect: report: the flow detail of periods that ended before %s has expired; "
                     "what needs it counts the periods since, the rest comes from the roll-ups\n",
                     when.c_str());
        return 0;
    }
    // The periods' own roll-ups went with their flows: the hour and day
    // buckets still count, the edges of a range finer than an hour not.
    bool edges = o.what == report_kind::chart;
    for (const cover_part &c : cover(o.from, o.to, o.built))
        edges = edges || (c.level == 0 && c.first < before &&
                          (o.what != report_kind::periods || o.step != periods_by::period));
    if (edges)
        std::fprintf(
            stderr,
            "nettal-collect: report: the roll-ups of single periods that ended before %s have expired "
            "with their flow detail; before then only whole hours count%s\n",
            when.c_str(), o.what == report_kind::chart ? ", and the chart shows no traffic" : "");
    return 0;
}

// A host or port given must be one the database knows of; an empty
// report for a typo would read as no traffic.
int
check_known(store &db, const report_options &o, const std::string &database)
{
    for (const char *column : {"host", "port"}) {
        bool host = column[0] == 'h';
        if (host ? o.host.empty() : o.port < 0)
            continue;
        std::string value = host ? o.host : std::to_string(o.port);
        std::vector<std::string> params;
        if (host)
            params.push_back(o.host);
        result_rows rows, known;
        if (run_query(db,
                      std::string("SELECT 1 FROM periods WHERE ") + column + " = " +
                          (host ? db.placeholder(1) : value) + " LIMIT 1",
                      params, rows) == -1)
            return -1;
        if (!rows.empty())
            continue;
        if (run_query(db,
                      std::string("SELECT DISTINCT ") + column + " FROM periods ORDER BY " + column +
                          " LIMIT 11",
                      {}, known) == -1)
            return -1;
        std::string list;
        for (std::size_t i = 0; i < known.size(); i++)
            list += (i ? ", " : "") + (i == 10 ? std::string("...") : known[i][0]);
        refuse_report(o, "--" + std::string(column) + " " + value + ": no period of this " + column + " in " +
                             database_label(database) +
                             (list.empty() ? " (it holds no periods)"
                                           : " (" + std::string(column) + "s: " + list + ")"));
        return -1;
    }
    return 0;
}
}  // namespace

int
report_main(const std::string &default_database, int argc, char **argv)
{
    report_options o;
    o.database = default_database;
    int status;
    if (!parse_report_options(argc, argv, o, status))
        return status;
    const std::string &database = o.database;
    database_password_warning(database);
    std::string error;
    std::unique_ptr<store> db = store_open_read_only(database, error);
    if (!db) {
        database_failed(database, error);
        return 1;
    }
    if (check_known(*db, o, database) == -1 || note_missing(*db, o) == -1)
        return 1;
    choose_periods_with_starts(*db);
    if (o.what == report_kind::chart)
        return report_chart(*db, o);
    if (o.what == report_kind::html)
        return report_html(*db, o);
    report_table t;
    t.report = report_name(o.what);
    std::vector<period_row> periods;
    if (o.what == report_kind::top
            ? load_periods(*db, o, periods, t) == -1 || report_top(*db, o, t, o.per, true) == -1
            : report_periods(*db, o, t) == -1)
        return 1;
    return write_report_file(o.out.empty() ? "-" : o.out, render(t, o.look)) == -1 ? 1 : 0;
}
