// Reports from the database: top talkers, the totals of each period or of
// each hour, day or month, a chart of a network's traffic, and an HTML page
// of them all. Each report is one query written once for both engines
// through the store's few dialect helpers; the database is opened read-only.
// What the roll-ups hold (per address, per service; rollup.h) is read from
// them, the coarsest buckets that fit the range; only pairs and a range on
// the side not counted read flow rows. Flows are flow records.
// A period starts when its frame says it did; a plain dump's period where
// the one before it from the same host and port ended (its first flow's
// time where there is none and the lines carry times). Time between the
// end of one period and the start of the next is a gap, a restart of the
// daemon where the next one is its run's first; a period counts in a range
// or a roll-up by its end.
#include "collect.h"

#include "report.h"
#include "report_file.h"
#include "report_options.h"
#include "service.h"
#include "store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <map>
#include <set>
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

// column lies in one of nets.
std::string
in_nets(const store &db, const std::string &column, const std::vector<ip_net> &nets)
{
    std::string sql;
    for (const ip_net &n : nets)
        sql += (sql.empty() ? "(" : " OR ") + db.address_in(column, n);
    return sql + ")";
}

// Every period with the time it started (its own, else where the one
// before it from the same host and port ended), and what came before it.
// Ends are whole seconds: of periods ending in the same second, those of
// unknown start come first, for a period of known start began at or
// after the end of the one before it, and no gap is made of a tie.
// A database the collector has not yet brought up to date (reports only
// read) has no start or run: they read as not known.
std::string periods_with_starts;

void
choose_periods_with_starts(store &db)
{
    result_rows ignored;
    std::string error;
    bool kept = db.query("SELECT started, run FROM periods WHERE 1 = 0", {}, ignored, error) == 0;
    std::string own = kept ? "started" : "NULL", run = kept ? "run" : "NULL";
    bool lost = db.query("SELECT lost_packets, lost_bytes FROM periods WHERE 1 = 0", {}, ignored, error) == 0;
    std::string lost_columns =
        lost ? "lost_packets, lost_bytes, " : "NULL AS lost_packets, NULL AS lost_bytes, ";
    periods_with_starts =
        "WITH q AS (SELECT id, host, port, ended, whole, flows, packets, bytes, overflow_packets,"
        " overflow_bytes, bad_lines, " +
        lost_columns + run + " AS run, " + own + " AS own_start, LAG(ended) OVER w AS previous_end, LAG(" +
        run + ") OVER w AS previous_run, COALESCE(" + own +
        ", LAG(ended) OVER w) AS started FROM periods WINDOW w AS (PARTITION BY host, port ORDER BY ended, " +
        own + " IS NOT NULL, id)) ";
}

// The conditions on periods and flows that every report shares, with their
// parameters.
std::string
where(const store &db, const report_options &o, std::vector<std::string> &params, bool flows)
{
    std::string sql =
        " WHERE p.ended >= " + std::to_string(o.from) + " AND p.ended < " + std::to_string(o.to);
    if (!o.host.empty()) {
        params.push_back(o.host);
        sql += " AND p.host = " + db.placeholder(int(params.size()));
    }
    if (o.port >= 0)
        sql += " AND p.port = " + std::to_string(o.port);
    if (flows && o.src.given)
        sql += " AND " + db.address_in("f.src", o.src.range);
    if (flows && o.dst.given)
        sql += " AND " + db.address_in("f.dst", o.dst.range);
    if (flows && !o.nets.empty())
        sql += " AND (" + in_nets(db, "f.src", o.nets) + " OR " + in_nets(db, "f.dst", o.nets) + ")";
    return sql;
}

// The roll-ups' rows for the periods a report selects (by time, host and
// port): for each part of the range's cover (rollup.h) the periods' own
// rows or the hour or day buckets, as one UNION ALL whose columns are
// named as in the tables, with t the period's end or the bucket's start.
constexpr char host_columns[] =
    "address, sent_bytes, sent_packets, sent_flows, received_bytes, received_packets, received_flows";
constexpr char service_columns[] = "protocol, service, code, bytes, packets, flows";

std::string
rollup_union(const store &db, const report_options &o, bool hosts, const std::vector<cover_part> &parts,
             std::vector<std::string> &params)
{
    std::string columns = hosts ? host_columns : service_columns, own;
    for (std::size_t at = 0; at < columns.size();) {
        std::size_t end = std::min(columns.find(", ", at), columns.size());
        std::string name = columns.substr(at, end - at);
        own += (own.empty() ? "h." : ", h.") + name + " AS " + name;
        at = end + 2;
    }
    std::string sql;
    for (const cover_part &c : parts) {
        std::string part, first = std::to_string(c.first), last = std::to_string(c.last);
        if (c.level == 0) {
            part = "SELECT " + own + ", p.ended AS t FROM " + (hosts ? "period_hosts" : "period_services") +
                   " h JOIN periods p ON p.id = h.period_id WHERE p.ended >= " + first + " AND p.ended < " +
                   last;
        } else {
            part = "SELECT " + columns + ", start AS t FROM " + (hosts ? "host_buckets" : "service_buckets") +
                   " p WHERE p.level = " + std::to_string(c.level) + " AND p.start >= " + first +
                   " AND p.start < " + last;
        }
        if (!o.host.empty()) {
            params.push_back(o.host);
            part += " AND p.host = " + db.placeholder(int(params.size()));
        }
        if (o.port >= 0)
            part += " AND p.port = " + std::to_string(o.port);
        sql += (sql.empty() ? "" : " UNION ALL ") + part;
    }
    return sql;
}

int
run(store &db, const std::string &sql, const std::vector<std::string> &params, result_rows &rows)
{
    std::string error;
    if (db.query(sql, params, rows, error) == -1) {
        std::fprintf(stderr, "nettal-collect: report: %s\n", error.c_str());
        return -1;
    }
    return 0;
}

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

// The gap before a period of known start, and whether the daemon started
// anew in it: the period is its run's first (its start is the run's) and
// the period before it ended earlier, or that period is of another run.
void
find_gap(period_row &p, const std::string &own_start, const std::string &previous_end,
         const std::string &previous_run)
{
    if (own_start.empty() || previous_end.empty())
        return;
    std::int64_t start = signed_of(own_start), before = signed_of(previous_end);
    p.gap = std::max<std::int64_t>(start - before, 0);
    // A plain period that ended in the second the run began may have
    // ended after it began: only one that ended before tells a restart.
    p.restart = previous_run.empty() ? signed_of(p.run) == start && before < start : previous_run != p.run;
}

// The time some of the periods cover, of every host and port.
std::int64_t
covered_by(const std::vector<period_row> &periods)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const auto &p : periods)
        spans.emplace_back(p.start, p.end);
    std::sort(spans.begin(), spans.end());
    std::int64_t covered = 0, reach = INT64_MIN;
    for (const auto &[start, end] : spans) {
        if (end > reach) {
            covered += end - std::max(start, reach);
            reach = end;
        }
    }
    return covered;
}

// The periods a report covers, and its range and totals from them (their
// distinct flows are not counted: that needs the flows), with the gaps
// before them.
int
load_periods(store &db, const report_options &o, std::vector<period_row> &out, report_table &t)
{
    std::vector<std::string> params;
    std::string sql =
        db.windows()
            ? periods_with_starts +
                  "SELECT p.host, p.port, p.ended, COALESCE(p.started, (SELECT MIN(f.first_seen) FROM flows f"
                  " WHERE f.period_id = p.id)), p.whole, p.flows, p.packets, p.bytes, p.overflow_packets,"
                  " p.overflow_bytes, p.bad_lines, p.id, p.run, p.own_start, p.previous_end, p.previous_run,"
                  " p.lost_packets, p.lost_bytes FROM q p" +
                  where(db, o, params, false)
            : db.periods_with_starts(where(db, o, params, false));
    sql += " ORDER BY p.ended, p.host, p.port, p.own_start IS NOT NULL, p.id";
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return -1;
    t.flows_counted = false;
    t.by_address = o.src.given || o.dst.given || !o.nets.empty();
    std::set<std::pair<std::string, int>> first_of;
    for (const auto &r : rows) {
        period_row p{};
        p.host = r[0];
        p.port = int(signed_of(r[1]));
        p.end = signed_of(r[2]);
        p.start_known = !r[3].empty();
        p.start = p.start_known ? std::min(signed_of(r[3]), p.end) : p.end;
        p.whole = r[4] == "1" || r[4] == "t";
        p.flows = unsigned_of(r[5]);
        p.packets = unsigned_of(r[6]);
        p.bytes = unsigned_of(r[7]);
        p.over_packets = unsigned_of(r[8]);
        p.over_bytes = unsigned_of(r[9]);
        p.bad_lines = unsigned_of(r[10]);
        p.id = signed_of(r[11]);
        p.run = r[12];
        // Only a gap between two periods of the range is in it.
        if (!first_of.insert({p.host, p.port}).second)
            find_gap(p, r[13], r[14], r[15]);
        if (p.restart && !r[16].empty() && !r[17].empty()) {
            p.loss_known = true;
            p.lost_packets = unsigned_of(r[16]);
            p.lost_bytes = unsigned_of(r[17]);
        }
        if (p.gap > 0 || p.restart) {
            t.gaps++;
            t.gap_seconds += p.gap;
            t.restarts += p.restart;
        }
        if (!t.have_range || p.start < t.first)
            t.first = p.start;
        if (!t.have_range || p.end > t.last)
            t.last = p.end;
        t.have_range = true;
        t.periods++;
        t.flows += p.flows;
        t.bytes += p.bytes;
        t.packets += p.packets;
        t.beyond_bytes += p.over_bytes;
        t.beyond_packets += p.over_packets;
        out.push_back(p);
    }
    t.covered_seconds = t.gaps > 0 ? covered_by(out) : -1;
    return 0;
}

// The sums of the flows a report selects, and how many flow records: from
// the periods' own totals (load_periods) without an address, from the
// roll-ups of the one side where only one is given, else from the flows.
int
load_totals(store &db, const report_options &o, report_table &t)
{
    t.flows_counted = true;
    if (!o.src.given && !o.dst.given && o.nets.empty())
        return 0;
    std::vector<std::string> params;
    std::string sql;
    if (o.src.given != o.dst.given && o.nets.empty()) {
        const char *side = o.src.given ? "sent" : "received";
        sql = std::string("SELECT COALESCE(SUM(x.") + side + "_bytes), 0), COALESCE(SUM(x." + side +
              "_packets), 0), COALESCE(SUM(x." + side + "_flows), 0) FROM (" +
              rollup_union(db, o, true, cover(o.from, o.to, o.built), params) + ") x WHERE " +
              db.address_in("x.address", o.src.given ? o.src.range : o.dst.range);
    } else {
        sql = "SELECT COALESCE(SUM(f.bytes), 0), COALESCE(SUM(f.packets), 0), COUNT(*) FROM flows f"
              " JOIN periods p ON p.id = f.period_id" +
              where(db, o, params, true);
    }
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return -1;
    t.bytes = unsigned_of(rows[0][0]);
    t.packets = unsigned_of(rows[0][1]);
    t.flows = unsigned_of(rows[0][2]);
    return 0;
}

// The range and the totals of the flows a report selects.
int
load_scope(store &db, const report_options &o, report_table &t)
{
    std::vector<period_row> periods;
    return load_periods(db, o, periods, t) == -1 ? -1 : load_totals(db, o, t);
}

// Whether a top report needs the flows themselves: pairs, or an address
// range on the side it does not count.
bool
top_needs_flows(const report_options &o, top_per per)
{
    bool filtered = o.src.given || o.dst.given || !o.nets.empty();
    return per == top_per::pair || (per == top_per::src && (o.dst.given || !o.nets.empty())) ||
           (per == top_per::dst && (o.src.given || !o.nets.empty())) ||
           ((per == top_per::proto || per == top_per::service) && filtered);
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
    bool flows = top_needs_flows(o, per);
    bool window = db.windows() && totals && filtered &&
                  (per == top_per::src || per == top_per::dst || per == top_per::pair);
    if (totals && !window && load_totals(db, o, t) == -1)
        return -1;
    std::vector<std::string> params;
    std::string sql, labels, order_keys, inner, from, condition;
    std::size_t n = 0;  // key columns
    std::vector<std::string> conditions;
    auto address_label = [&](const std::string &key) { return db.address_label(key, o.prefix, o.prefix6); };
    if (!flows) {
        from = " FROM (" +
               rollup_union(db, o, per != top_per::proto && per != top_per::service,
                            cover(o.from, o.to, o.built), params) +
               ") x";
        if (per == top_per::src || per == top_per::dst || per == top_per::host) {
            const char *side = per == top_per::src ? "sent" : "received";
            std::string key = db.address_key("x.address", o.prefix, o.prefix6);
            if (per != top_per::host)
                conditions.push_back(std::string("x.") + side + "_flows > 0");
            if (per != top_per::host && (per == top_per::src ? o.src : o.dst).given)
                conditions.push_back(db.address_in("x.address", (per == top_per::src ? o.src : o.dst).range));
            if (per == top_per::host && !o.nets.empty())
                conditions.push_back(in_nets(db, "x.address", o.nets));
            inner = "SELECT " + key + " AS k0, ";
            if (per == top_per::host)
                inner +=
                    "SUM(x.sent_bytes + x.received_bytes) AS b, SUM(x.sent_packets + x.received_packets) AS k,"
                    " SUM(x.sent_flows + x.received_flows) AS n, SUM(x.sent_bytes) AS s,"
                    " SUM(x.received_bytes) AS r";
            else
                inner += std::string("SUM(x.") + side + "_bytes) AS b, SUM(x." + side +
                         "_packets) AS k, SUM(x." + side + "_flows) AS n";
            inner += from;
            for (std::size_t i = 0; i < conditions.size(); i++)
                inner += (i ? " AND " : " WHERE ") + conditions[i];
            inner += " GROUP BY " + key;
            labels = address_label("y.k0");
            order_keys = "y.k0";
            n = 1;
        } else if (per == top_per::proto) {
            inner = "SELECT x.protocol AS k0, SUM(x.bytes) AS b, SUM(x.packets) AS k, SUM(x.flows) AS n" +
                    from + " GROUP BY x.protocol";
            labels = order_keys = "y.k0";
            n = 1;
        } else {
            std::string port = "NULLIF(x.service, -1)", code = "NULLIF(x.code, -1)";
            inner = "SELECT x.protocol AS k0, " + port + " AS k1, " + code +
                    " AS k2, SUM(x.bytes) AS b, SUM(x.packets) AS k, SUM(x.flows) AS n" + from +
                    " GROUP BY x.protocol, " + port + ", " + code;
            labels = order_keys = "y.k0, y.k1, y.k2";
            n = 3;
        }
    } else {
        // Each key grouped and summed once; an address shown by its label.
        std::vector<std::string> keys;
        std::vector<bool> addresses;
        std::string extra;
        if (per == top_per::src || per == top_per::pair)
            keys.push_back(db.address_key("f.src", o.prefix, o.prefix6));
        if (per == top_per::dst || per == top_per::pair)
            keys.push_back(db.address_key("f.dst", o.prefix, o.prefix6));
        addresses.assign(keys.size(), true);
        if (per == top_per::proto || per == top_per::service) {
            keys.push_back("f.proto_name");
            addresses.push_back(false);
            extra = " AND f.proto_name IS NOT NULL";
        }
        if (per == top_per::service) {
            keys.push_back(service_sql());
            keys.push_back(service_code_sql());
            addresses.insert(addresses.end(), {false, false});
        }
        std::string key_list;
        inner = "SELECT ";
        for (std::size_t i = 0; i < keys.size(); i++) {
            std::string name = "y.k" + std::to_string(i);
            inner += keys[i] + " AS k" + std::to_string(i) + ", ";
            key_list += (i ? ", " : "") + keys[i];
            order_keys += (i ? ", " : "") + name;
            labels += (i ? ", " : "") + (addresses[i] ? address_label(name) : name);
        }
        inner += "SUM(f.bytes) AS b, SUM(f.packets) AS k, COUNT(*) AS n FROM flows f JOIN periods p ON p.id ="
                 " f.period_id" +
                 where(db, o, params, true) + extra + " GROUP BY " + key_list;
        n = keys.size();
    }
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
    std::string order = o.by == top_by::packets ? "y.k" : o.by == top_by::flows ? "y.n" : "y.b";
    sql = "SELECT " + labels + ", y.b, y.k, y.n" + (per == top_per::host ? ", y.s, y.r" : "") +
          (window ? ", SUM(y.b) OVER (), SUM(y.k) OVER (), SUM(y.n) OVER ()" : "") + " FROM (" + inner +
          ") y ORDER BY " + order + " DESC, " + order_keys + " LIMIT " + std::to_string(o.limit);
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return -1;
    if (window) {
        t.bytes = rows.empty() ? 0 : unsigned_of(rows[0][n + 3]);
        t.packets = rows.empty() ? 0 : unsigned_of(rows[0][n + 4]);
        t.flows = rows.empty() ? 0 : unsigned_of(rows[0][n + 5]);
        t.flows_counted = true;
    }
    std::size_t k = t.columns.size();
    t.columns.insert(t.columns.end(), {"bytes", "packets", "flows", "share", "bits_per_second"});
    if (per == top_per::host)
        t.columns.insert(t.columns.end(), {"sent", "received"});
    for (std::size_t i = 0; i < k; i++)
        t.table_order.push_back(i);
    for (std::size_t i : {0, 3, 4, 1, 2, 5, 6})
        if (k + i < t.columns.size())
            t.table_order.push_back(k + i);
    for (const auto &r : rows) {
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
        t.rows.push_back(std::move(row));
    }
    // In the order of top_per.
    constexpr const char *titles[] = {"top sources", "top destinations", "top pairs",
                                      "top hosts",   "top protocols",    "top services"};
    t.title = std::string(titles[std::size_t(per)]) + " by " + by_name(o.by);
    return 0;
}

// A SQL expression of the number of the roll-up a time falls in: CASEs
// nested as a balanced tree over the edges, log2(n) tests a row. A lone
// number would be read as a column's position in GROUP BY.
std::string
bucket_sql(const std::string &column, const std::vector<std::int64_t> &edges, std::size_t low,
           std::size_t high)
{
    if (high - low <= 1)
        return low == 0 && high == edges.size() - 1 ? "(" + column + " * 0)" : std::to_string(low);
    std::size_t mid = (low + high) / 2;
    return "(CASE WHEN " + column + " < " + std::to_string(edges[mid]) + " THEN " +
           bucket_sql(column, edges, low, mid) + " ELSE " + bucket_sql(column, edges, mid, high) + " END)";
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
    // Distinct addresses (on either side) per roll-up, from the coarsest
    // buckets that lie wholly inside each: the cover of each roll-up, the
    // parts of one level joined where they touch.
    std::vector<cover_part> parts;
    for (std::size_t i = 0; i + 1 < edges.size(); i++)
        for (const cover_part &c : cover(std::max(edges[i], o.from), std::min(edges[i + 1], o.to), o.built))
            parts.push_back(c);
    std::sort(parts.begin(), parts.end(), [](const cover_part &a, const cover_part &b) {
        return a.level != b.level ? a.level < b.level : a.first < b.first;
    });
    std::vector<cover_part> joined;
    for (const cover_part &c : parts)
        if (!joined.empty() && joined.back().level == c.level && joined.back().last == c.first)
            joined.back().last = c.last;
        else
            joined.push_back(c);
    std::vector<std::string> params;
    std::string hosts_sql = "SELECT x.n, COUNT(DISTINCT x.address) FROM (SELECT " +
                            bucket_sql("u.t", edges, 0, edges.size() - 1) + " AS n, u.address FROM (" +
                            rollup_union(db, o, true, joined, params) + ") u) x GROUP BY x.n";
    result_rows host_rows;
    if (run(db, hosts_sql, params, host_rows) == -1)
        return -1;
    std::map<std::int64_t, std::uint64_t> hosts;
    for (const auto &r : host_rows)
        hosts[signed_of(r[0])] = unsigned_of(r[1]);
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
    // What the networks' addresses sent and received, from each period's
    // own roll-up: each flow counts once as sent, at its source.
    std::string unit = o.by == top_by::packets ? "packets" : "bytes";
    bool all = o.nets.empty();
    report_options periods_only = o;
    periods_only.nets.clear();
    std::vector<std::string> params;
    std::string joined = db.windows() ? "period_hosts h ON h.period_id = p.id AND " +
                                            (all ? std::string("1 = 1") : in_nets(db, "h.address", o.nets))
                         // a join on equality alone, of the rows of the networks
                         : all ? std::string("period_hosts h ON h.period_id = p.id")
                               : "(SELECT * FROM period_hosts WHERE " + in_nets(db, "address", o.nets) +
                                     ") h ON h.period_id = p.id";
    std::string sql = "SELECT p.id, COALESCE(SUM(h.sent_" + unit + "), 0), COALESCE(SUM(h.received_" + unit +
                      "), 0) FROM periods p LEFT JOIN " + joined + where(db, periods_only, params, false) +
                      " GROUP BY p.id";
    result_rows rows;
    if (run(db, sql, params, rows) == -1)
        return -1;
    // Each period's traffic found by its id: an order of the rows could tie
    // (periods of one host and port ending in the same second).
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> traffic;
    for (const auto &r : rows)
        traffic[signed_of(r[0])] = {unsigned_of(r[1]), unsigned_of(r[2])};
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
        if (run(db, "SELECT 1 FROM periods LIMIT 1", {}, ignored) == 0)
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
    if (run(db, "SELECT ended_before FROM expired WHERE what = 'flows'", {}, rows) == -1 || rows.empty())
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
        if (run(db,
                std::string("SELECT 1 FROM periods WHERE ") + column + " = " +
                    (host ? db.placeholder(1) : value) + " LIMIT 1",
                params, rows) == -1)
            return -1;
        if (!rows.empty())
            continue;
        if (run(db,
                std::string("SELECT DISTINCT ") + column + " FROM periods ORDER BY " + column + " LIMIT 11",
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
