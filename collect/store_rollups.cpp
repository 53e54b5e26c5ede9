// The store's roll-ups, the same statements on SQLite and PostgreSQL: a
// period's own sums written in its transaction and added into the hour and
// day buckets built already, the roll-ups of periods stored before they
// existed made a few at a time, and each bucket built once when it closes,
// under its level's mark. The sums themselves are rollup.h's; storing the
// period is store.cpp's.
#include "store.h"

#include "test_points.h"

#include <algorithm>

// A period's sums added into those of its hour and day buckets that are
// built already (it came late: set aside, or imported), from the rows
// insert_rollups just wrote; the same statements for every engine. A
// bucket not built yet takes it when it is built.
static std::vector<store::step>
bucket_steps(const store &db, std::int64_t id, const std::string &host, int port, std::int64_t ended,
             const built_marks &built)
{
    std::vector<store::step> steps;
    auto add = [](const char *table, const char *columns, const char *key, const char *from,
                  std::int64_t level, std::int64_t start, const std::string &host_value, int port_value,
                  std::int64_t period) {
        std::string sql = std::string("INSERT INTO ") + table + " (level, start, host, port, " + key + ", " +
                          columns + ") SELECT " + std::to_string(level) + ", " + std::to_string(start) +
                          ", " + host_value + ", " + std::to_string(port_value) + ", " + key + ", " +
                          columns + " FROM " + from + " WHERE period_id = " + std::to_string(period) +
                          " ON CONFLICT (level, start, host, port, " + key + ") DO UPDATE SET ";
        std::string c = columns;
        for (std::size_t at = 0; at < c.size();) {
            std::size_t end = c.find(", ", at);
            std::string name = c.substr(at, end == std::string::npos ? std::string::npos : end - at);
            sql += (at ? ", " : "") + name + " = " + table + "." + name + " + excluded." + name;
            at = end == std::string::npos ? c.size() : end + 2;
        }
        return sql;
    };
    for (std::size_t i = 0; i < rollup_levels.size(); i++) {
        std::int64_t level = rollup_levels[i], start = bucket_start(ended, level);
        if (start >= built[i])
            continue;
        steps.push_back({add("host_buckets",
                             "sent_bytes, sent_packets, sent_flows, received_bytes, received_packets, "
                             "received_flows",
                             "address", "period_hosts", level, start, db.placeholder(1), port, id),
                         {host}});
        steps.push_back({add("service_buckets", "bytes, packets, flows", "protocol, service, code",
                             "period_services", level, start, db.placeholder(1), port, id),
                         {host}});
    }
    return steps;
}

int
store::add_rollups(std::int64_t id, const std::string &host, int port, std::int64_t ended,
                   const std::vector<flow_line> &flows, std::string &error)
{
    period_sums sums;
    sum_period(flows, sums);
    // The marks read under a shared lock: a bucket being built meanwhile
    // waits for this period, or this period for the bucket and its mark.
    built_marks marks;
    if (insert_rollups(id, sums, error) == -1 || built_locked(marks, false, error) == -1)
        return -1;
    result_rows ignored;
    for (const step &s : bucket_steps(*this, id, host, port, ended, marks))
        if (execute(s, ignored, error) == -1)
            return -1;
    return 0;
}

int
store::build_pending_rollups(std::int64_t &period, std::string &error)
{
    if (begin(error) == -1)
        return -1;
    // Taken off the list first: of two collectors on one database, the
    // second finds the row gone (or waits for the first's commit) and
    // makes nothing, so no period is summed twice.
    result_rows taken, rows;
    if (execute({"DELETE FROM rollup_pending WHERE period_id = (SELECT MIN(period_id) FROM rollup_pending)"
                 " RETURNING period_id",
                 {}},
                taken, error) == -1) {
        rollback();
        return -1;
    }
    if (taken.empty()) {
        rollback();
        return 0;
    }
    period = signed_of(taken[0][0]);
    std::string id = std::to_string(period);
    if (execute({"SELECT host, port, ended FROM periods WHERE id = " + id, {}}, rows, error) == -1) {
        rollback();
        return -1;
    }
    if (rows.empty())  // expired meanwhile: nothing to sum
        return commit(error) == -1 ? -1 : 1;
    std::string host = rows[0][0];
    int port = int(signed_of(rows[0][1]));
    std::int64_t ended = signed_of(rows[0][2]);
    rows.clear();
    if (execute({"SELECT " + address_label("f.src", 32, 128) + ", f.sport, " +
                     address_label("f.dst", 32, 128) +
                     ", f.dport, f.proto_name, f.packets, f.bytes FROM flows f WHERE f.period_id = " + id,
                 {}},
                rows, error) == -1) {
        rollback();
        return -1;
    }
    std::vector<flow_line> flows(rows.size());
    for (std::size_t i = 0; i < rows.size(); i++) {
        const auto &r = rows[i];
        flow_line &f = flows[i];
        if (!parse_address(r[0], f.src) || !parse_address(r[2], f.dst)) {
            rollback();
            error = "period " + id + ": a stored address reads as no address";
            return -1;
        }
        f.verbose = !r[4].empty();
        f.sport = std::uint16_t(signed_of(r[1]));
        f.dport = std::uint16_t(signed_of(r[3]));
        r[4].copy(f.proto_name, sizeof f.proto_name - 1);
        f.packets = unsigned_of(r[5]);
        f.bytes = unsigned_of(r[6]);
    }
    rows.clear();
    if (add_rollups(period, host, port, ended, flows, error) == -1) {
        rollback();
        return -1;
    }
    test_point("rollups-built");
    return commit(error) == -1 ? -1 : 1;
}

namespace {
// The marks from rows of (level, up_to).
int
marks_of(const result_rows &rows, built_marks &marks, std::string &error)
{
    marks.fill(INT64_MIN);
    std::size_t found = 0;
    for (const auto &r : rows)
        for (std::size_t i = 0; i < rollup_levels.size(); i++)
            if (signed_of(r[0]) == rollup_levels[i]) {
                marks[i] = r[1].empty() ? INT64_MIN : signed_of(r[1]);
                found++;
            }
    if (found != rollup_levels.size()) {
        error = "rollup_built lacks a level's row";
        return -1;
    }
    return 0;
}

// One level's bucket [start, start + level) from what it is made of: an
// hour from the periods' own roll-ups, a day from its hours.
std::vector<store::step>
build_steps(std::size_t i, std::int64_t start)
{
    std::int64_t level = rollup_levels[i];
    std::string first = std::to_string(start), last = std::to_string(start + level);
    std::vector<store::step> steps;
    auto build = [&](const char *table, const char *from, const char *key, const char *columns) {
        std::string sums;
        std::string c = columns;
        for (std::size_t at = 0; at < c.size();) {
            std::size_t end = std::min(c.find(", ", at), c.size());
            sums += (at ? ", SUM(h." : "SUM(h.") + c.substr(at, end - at) + ")";
            at = end + 2;
        }
        std::string keys, group;
        std::string k = key;
        for (std::size_t at = 0; at < k.size();) {
            std::size_t end = std::min(k.find(", ", at), k.size());
            keys += (at ? ", h." : "h.") + k.substr(at, end - at);
            at = end + 2;
        }
        std::string sql = std::string("INSERT INTO ") + table + " (level, start, host, port, " + key + ", " +
                          columns + ") SELECT " + std::to_string(level) + ", " + first;
        if (i == 0)
            sql += ", p.host, p.port, " + keys + ", " + sums + " FROM " + from +
                   " h JOIN periods p ON p.id = h.period_id WHERE p.ended >= " + first + " AND p.ended < " +
                   last + " GROUP BY p.host, p.port, " + keys;
        else
            sql += ", h.host, h.port, " + keys + ", " + sums + " FROM " + table +
                   " h WHERE h.level = " + std::to_string(rollup_levels[i - 1]) + " AND h.start >= " + first +
                   " AND h.start < " + last + " GROUP BY h.host, h.port, " + keys;
        steps.push_back({sql, {}});
    };
    build("host_buckets", "period_hosts", "address",
          "sent_bytes, sent_packets, sent_flows, received_bytes, received_packets, received_flows");
    build("service_buckets", "period_services", "protocol, service, code", "bytes, packets, flows");
    steps.push_back(
        {"UPDATE rollup_built SET up_to = " + last + " WHERE level = " + std::to_string(level), {}});
    return steps;
}
}  // namespace

int
store::built_locked(built_marks &marks, bool exclusive, std::string &error)
{
    result_rows rows;
    if (execute({std::string("SELECT level, up_to FROM rollup_built") + row_lock(exclusive), {}}, rows,
                error) == -1)
        return -1;
    return marks_of(rows, marks, error);
}

int
store::built(built_marks &marks, std::string &error)
{
    result_rows rows;
    if (query("SELECT level, up_to FROM rollup_built", {}, rows, error) == -1)
        return -1;
    return marks_of(rows, marks, error);
}

int
store::build_buckets(std::int64_t now, std::string &error)
{
    if (begin(error) == -1)
        return -1;
    // The marks under an exclusive lock: periods being stored are in (or
    // wait, and then add themselves to what this builds), and of two
    // collectors the second reads the first's new mark.
    built_marks marks;
    if (built_locked(marks, true, error) == -1) {
        rollback();
        return -1;
    }
    for (std::size_t i = 0; i < rollup_levels.size(); i++) {
        std::int64_t level = rollup_levels[i];
        // The buckets that end by edge are due: closed long enough, and (a
        // day) made of built hours.
        std::int64_t limit = i == 0 ? now - bucket_grace : std::min(now - bucket_grace, marks[i - 1]);
        if (limit == INT64_MIN)
            continue;
        std::int64_t edge = bucket_start(limit, level);
        if (marks[i] >= edge)
            continue;
        // The first bucket from the mark on that holds a period: those
        // before it are empty, and built by moving the mark past them.
        result_rows next;
        if (execute(
                {"SELECT MIN(ended) FROM periods" +
                     (marks[i] == INT64_MIN ? std::string() : " WHERE ended >= " + std::to_string(marks[i])),
                 {}},
                next, error) == -1) {
            rollback();
            return -1;
        }
        bool none = next.empty() || next[0][0].empty();
        if (none && marks[i] == INT64_MIN)
            continue;
        std::int64_t start = none ? edge : std::max(marks[i], bucket_start(signed_of(next[0][0]), level));
        std::vector<step> steps;
        if (start >= edge)
            steps.push_back({"UPDATE rollup_built SET up_to = " + std::to_string(edge) +
                                 " WHERE level = " + std::to_string(level),
                             {}});
        else
            steps = build_steps(i, start);
        result_rows ignored;
        for (const step &s : steps)
            if (execute(s, ignored, error) == -1) {
                rollback();
                return -1;
            }
        test_point("buckets-built");
        return commit(error) == -1 ? -1 : 1;
    }
    rollback();
    return 0;
}

int
store::pending_rollups(std::uint64_t &count, std::string &error)
{
    result_rows rows;
    if (query("SELECT COUNT(*) FROM rollup_pending", {}, rows, error) == -1)
        return -1;
    count = unsigned_of(rows[0][0]);
    return 0;
}
