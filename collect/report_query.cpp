// The reports' queries. What the roll-ups hold (per address, per service;
// rollup.h) is read from them, the coarsest buckets that fit the range;
// only pairs and a range on the side not counted read flow rows. A period
// starts when its frame says it did; a plain dump's period where the one
// before it from the same host and port ended (its first flow's time
// where there is none and the lines carry times). Time between the end of
// one period and the start of the next is a gap, a restart of the daemon
// where the next one is its run's first; a period counts in a range or a
// roll-up by its end.
#include "report_query.h"

#include "service.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {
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

// A top report's sums per key, before the order and the limit.
struct top_query {
    std::string inner;       // SELECT k0..., b, k, n (hosts: s, r) ... GROUP BY
    std::string labels;      // the keys as shown, from the inner query's y
    std::string order_keys;  // the keys, for the order among equal sums
    std::size_t keys = 0;
    std::vector<std::string> params;
};

// From the roll-ups: per address (the side counted, or both for hosts),
// per protocol, or per protocol, service and ICMP code.
top_query
top_from_rollups(const store &db, const report_options &o, top_per per)
{
    top_query q;
    std::vector<std::string> conditions;
    std::string from = " FROM (" +
                       rollup_union(db, o, per != top_per::proto && per != top_per::service,
                                    cover(o.from, o.to, o.built), q.params) +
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
        q.inner = "SELECT " + key + " AS k0, ";
        if (per == top_per::host)
            q.inner +=
                "SUM(x.sent_bytes + x.received_bytes) AS b, SUM(x.sent_packets + x.received_packets) AS k,"
                " SUM(x.sent_flows + x.received_flows) AS n, SUM(x.sent_bytes) AS s,"
                " SUM(x.received_bytes) AS r";
        else
            q.inner += std::string("SUM(x.") + side + "_bytes) AS b, SUM(x." + side +
                       "_packets) AS k, SUM(x." + side + "_flows) AS n";
        q.inner += from;
        for (std::size_t i = 0; i < conditions.size(); i++)
            q.inner += (i ? " AND " : " WHERE ") + conditions[i];
        q.inner += " GROUP BY " + key;
        q.labels = db.address_label("y.k0", o.prefix, o.prefix6);
        q.order_keys = "y.k0";
        q.keys = 1;
    } else if (per == top_per::proto) {
        q.inner = "SELECT x.protocol AS k0, SUM(x.bytes) AS b, SUM(x.packets) AS k, SUM(x.flows) AS n" +
                  from + " GROUP BY x.protocol";
        q.labels = q.order_keys = "y.k0";
        q.keys = 1;
    } else {
        std::string port = "NULLIF(x.service, -1)", code = "NULLIF(x.code, -1)";
        q.inner = "SELECT x.protocol AS k0, " + port + " AS k1, " + code +
                  " AS k2, SUM(x.bytes) AS b, SUM(x.packets) AS k, SUM(x.flows) AS n" + from +
                  " GROUP BY x.protocol, " + port + ", " + code;
        q.labels = q.order_keys = "y.k0, y.k1, y.k2";
        q.keys = 3;
    }
    return q;
}

// From the flows: each key grouped and summed once; an address shown by
// its label.
top_query
top_from_flows(const store &db, const report_options &o, top_per per)
{
    top_query q;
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
    q.inner = "SELECT ";
    for (std::size_t i = 0; i < keys.size(); i++) {
        std::string name = "y.k" + std::to_string(i);
        q.inner += keys[i] + " AS k" + std::to_string(i) + ", ";
        key_list += (i ? ", " : "") + keys[i];
        q.order_keys += (i ? ", " : "") + name;
        q.labels += (i ? ", " : "") + (addresses[i] ? db.address_label(name, o.prefix, o.prefix6) : name);
    }
    q.inner += "SUM(f.bytes) AS b, SUM(f.packets) AS k, COUNT(*) AS n FROM flows f JOIN periods p ON p.id ="
               " f.period_id" +
               where(db, o, q.params, true) + extra + " GROUP BY " + key_list;
    q.keys = keys.size();
    return q;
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

}  // namespace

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

int
run_query(store &db, const std::string &sql, const std::vector<std::string> &params, result_rows &rows)
{
    std::string error;
    if (db.query(sql, params, rows, error) == -1) {
        std::fprintf(stderr, "nettal-collect: report: %s\n", error.c_str());
        return -1;
    }
    return 0;
}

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
    if (run_query(db, sql, params, rows) == -1)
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
    if (run_query(db, sql, params, rows) == -1)
        return -1;
    t.bytes = unsigned_of(rows[0][0]);
    t.packets = unsigned_of(rows[0][1]);
    t.flows = unsigned_of(rows[0][2]);
    return 0;
}

int
load_scope(store &db, const report_options &o, report_table &t)
{
    std::vector<period_row> periods;
    return load_periods(db, o, periods, t) == -1 ? -1 : load_totals(db, o, t);
}

bool
top_needs_flows(const report_options &o, top_per per)
{
    bool filtered = o.src.given || o.dst.given || !o.nets.empty();
    return per == top_per::pair || (per == top_per::src && (o.dst.given || !o.nets.empty())) ||
           (per == top_per::dst && (o.src.given || !o.nets.empty())) ||
           ((per == top_per::proto || per == top_per::service) && filtered);
}

int
load_top(store &db, const report_options &o, top_per per, bool window, result_rows &rows, std::size_t &keys)
{
    top_query q = top_needs_flows(o, per) ? top_from_flows(db, o, per) : top_from_rollups(db, o, per);
    std::string order = o.by == top_by::packets ? "y.k" : o.by == top_by::flows ? "y.n" : "y.b";
    std::string sql = "SELECT " + q.labels + ", y.b, y.k, y.n" + (per == top_per::host ? ", y.s, y.r" : "") +
                      (window ? ", SUM(y.b) OVER (), SUM(y.k) OVER (), SUM(y.n) OVER ()" : "") + " FROM (" +
                      q.inner + ") y ORDER BY " + order + " DESC, " + q.order_keys + " LIMIT " +
                      std::to_string(o.limit);
    keys = q.keys;
    return run_query(db, sql, q.params, rows);
}

int
load_hosts_per_step(store &db, const report_options &o, const std::vector<std::int64_t> &edges,
                    std::map<std::int64_t, std::uint64_t> &hosts)
{
    // From the coarsest buckets that lie wholly inside each roll-up: the
    // cover of each, the parts of one level joined where they touch.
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
    if (run_query(db, hosts_sql, params, host_rows) == -1)
        return -1;
    for (const auto &r : host_rows)
        hosts[signed_of(r[0])] = unsigned_of(r[1]);
    return 0;
}

int
load_period_traffic(store &db, const report_options &o,
                    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> &traffic)
{
    // From each period's own roll-up: each flow counts once as sent, at its
    // source.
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
    if (run_query(db, sql, params, rows) == -1)
        return -1;
    // Found by the period's id: an order of the rows could tie (periods of
    // one host and port ending in the same second).
    for (const auto &r : rows)
        traffic[signed_of(r[0])] = {unsigned_of(r[1]), unsigned_of(r[2])};
    return 0;
}
