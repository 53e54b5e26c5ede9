// What both engines share: the exactly-once steps of storing a period (the
// key's row, its flows and its roll-ups in one transaction), the roll-ups
// of older periods made late, the buckets built once they close, retention
// one bounded step at a time, and opening a target by its engine. The
// schema is in store_schema.cpp; each engine gives only its statements.
#include "store.h"

#include "test_points.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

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

// The key's row, the flows and the period's roll-ups go in together or not
// at all; a key that is there already was committed by an earlier run, so
// nothing is added.
int
store::put(const period &p, const period_rows &rows, std::string &error)
{
    if (begin(error) == -1)
        return -1;
    std::int64_t id = 0;
    int inserted = insert_period(p, rows, id, error);
    if (inserted == 1 && (insert_flows(id, rows, error) == -1 ||
                          add_rollups(id, p.host, p.port, p.ended, rows.flows, error) == -1))
        inserted = -1;
    if (inserted != 1) {
        rollback();
        return inserted;
    }
    test_point("in-transaction");
    // A COMMIT whose answer is lost may or may not have happened; the spool
    // file stays, and the next attempt finds the key if it did.
    return commit(error) == -1 ? -1 : 1;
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

int
store::oldest_period(std::int64_t &ended, std::string &error)
{
    result_rows rows;
    if (query("SELECT MIN(ended) FROM periods", {}, rows, error) == -1)
        return -1;
    ended = signed_of(rows[0][0]);
    return 0;
}

namespace {
// Rows one retention step removes, about: a step takes a fraction of a
// second, so that the collector's next request is never held up by it.
constexpr std::uint64_t step_rows = 100000;

std::string
utc_text(std::int64_t t)
{
    std::time_t when = std::time_t(t);
    std::tm tm{};
    char text[32];
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}
}  // namespace

int
store::expire_step(std::int64_t flows_before, std::int64_t rollups_before, std::string &what,
                   std::string &error)
{
    result_rows kept;
    if (query("SELECT what, ended_before FROM expired", {}, kept, error) == -1)
        return -1;
    std::int64_t flows_done = INT64_MIN, rollups_done = INT64_MIN;
    for (const auto &r : kept)
        (r[0] == "flows" ? flows_done : rollups_done) = signed_of(r[1]);
    // Nothing goes that a bucket does not hold yet: the periods' own
    // roll-ups only below the hours built, hours and periods only below
    // the days built.
    built_marks marks;
    if (built(marks, error) == -1)
        return -1;
    flows_before = std::min(flows_before, marks[0]);
    rollups_before = std::min(rollups_before, marks[1]);
    auto mark = [&](const char *name, std::int64_t before) {
        return step{"INSERT INTO expired (what, ended_before) VALUES ('" + std::string(name) + "', " +
                        std::to_string(before) +
                        ") ON CONFLICT (what) DO UPDATE SET ended_before = " + std::to_string(before),
                    {}};
    };
    result_rows rows, ignored;
    // The periods, the oldest first, as many as make about step_rows rows;
    // several with one end time go together, so that the mark stays true.
    auto choose = [&](std::int64_t done, std::int64_t before, const char *count, std::int64_t &upto) {
        rows.clear();
        if (before == INT64_MIN)
            return 0;
        std::string sql = "SELECT ended, " + std::string(count) + " FROM periods p WHERE ended < " +
                          std::to_string(before) +
                          (done == INT64_MIN ? "" : " AND ended >= " + std::to_string(done)) +
                          " ORDER BY ended LIMIT 1000";
        if (query(sql, {}, rows, error) == -1)
            return -1;
        if (rows.empty())
            return 0;
        std::uint64_t sum = 0;
        // All of them fit: the mark goes as far as it may.
        upto = rows.size() < 1000 ? before : signed_of(rows.back()[0]) + 1;
        for (std::size_t i = 0; i < rows.size(); i++) {
            std::int64_t ended = signed_of(rows[i][0]);
            sum += unsigned_of(rows[i][1]);
            if (i > 0 && sum > step_rows && ended != signed_of(rows[i - 1][0])) {
                upto = ended;
                break;
            }
        }
        upto = std::min(upto, before);
        return 1;
    };
    std::int64_t upto = 0;
    int found = choose(rollups_done, rollups_before, "p.flows", upto);
    if (found == -1)
        return -1;
    if (found == 1) {
        std::string range = "(SELECT id FROM periods WHERE ended < " + std::to_string(upto) + ")";
        std::vector<step> steps;
        for (const char *table :
             {"flows", "period_hosts", "period_services", "rollup_pending", "ipfix_exports"})
            steps.push_back({std::string("DELETE FROM ") + table + " WHERE period_id IN " + range, {}});
        steps.push_back({"DELETE FROM periods WHERE ended < " + std::to_string(upto), {}});
        // A bucket goes once no period of its own can be left: its end is
        // no later than the mark, which is a day's start.
        for (const char *table : {"host_buckets", "service_buckets"})
            for (std::int64_t level : rollup_levels)
                steps.push_back(
                    {std::string("DELETE FROM ") + table + " WHERE level = " + std::to_string(level) +
                         " AND start <= " + std::to_string(std::min(upto, rollups_before) - level),
                     {}});
        steps.push_back(mark("rollups", upto));
        rows.clear();
        if (query("SELECT COUNT(*), COALESCE(SUM(flows), 0) FROM periods WHERE ended < " +
                      std::to_string(upto),
                  {}, rows, error) == -1 ||
            write(steps, ignored, error) == -1)
            return -1;
        what = "periods ended before " + utc_text(upto) + " and their roll-ups: " + rows[0][0] +
               " periods, up to " + rows[0][1] + " flow rows";
        return 1;
    }
    found = choose(std::max(flows_done, rollups_done), flows_before, "p.flows", upto);
    if (found == -1)
        return -1;
    if (found == 0)
        return 0;
    rows.clear();
    std::string range = "(SELECT id FROM periods WHERE ended < " + std::to_string(upto) +
                        (flows_done == INT64_MIN ? "" : " AND ended >= " + std::to_string(flows_done)) + ")";
    if (query("SELECT COUNT(*), COALESCE(SUM(flows), 0) FROM periods WHERE id IN " + range, {}, rows,
              error) == -1 ||
        write({{"DELETE FROM flows WHERE period_id IN " + range, {}},
               {"DELETE FROM period_hosts WHERE period_id IN " + range, {}},
               {"DELETE FROM period_services WHERE period_id IN " + range, {}},
               mark("flows", upto)},
              ignored, error) == -1)
        return -1;
    what = "flow detail and roll-ups per period of periods ended before " + utc_text(upto) + ": " +
           rows[0][0] + " periods, " + rows[0][1] + " flow rows";
    return 1;
}

int
store::write(const std::vector<step> &steps, result_rows &rows, std::string &error)
{
    if (begin(error) == -1)
        return -1;
    for (const step &s : steps) {
        if (execute(s, rows, error) == -1) {
            rollback();
            return -1;
        }
    }
    return commit(error);
}

store_result
store_period(std::unique_ptr<store> &db, const std::string &database, const period &p,
             const line_layout &layout)
{
    std::string error;
    if (!db && !(db = store_open(database, error))) {
        database_failed(database, error);
        return store_result::failed;
    }
    period_rows rows;
    if (parse_period(p, layout, rows) == -1)
        return store_result::refused;
    int stored = db->put(p, rows, error);
    if (stored == -1) {
        std::fprintf(stderr, "nettal-collect: period %s not stored: %s\n", p.key.c_str(), error.c_str());
        db.reset();  // a fresh connection next time
        return store_result::failed;
    }
    if (stored == 0) {
        std::fprintf(stderr, "nettal-collect: period %s was stored before\n", p.key.c_str());
        return store_result::stored_before;
    }
    std::fprintf(stderr, "nettal-collect: period %s stored: %zu flows, %llu packets, %llu bytes%s\n",
                 p.key.c_str(), rows.flows.size(), (unsigned long long)rows.packets,
                 (unsigned long long)rows.bytes, p.whole ? "" : ", cut short");
    return store_result::stored;
}

ip_address
with_host_bits(const ip_address &a, int length, bool set)
{
    ip_address r = a;
    for (int bit = std::max(length, 0); bit < address_bits(a); bit++) {
        std::uint8_t m = std::uint8_t(0x80 >> (bit % 8));
        r.bytes[std::size_t(bit / 8)] =
            set ? r.bytes[std::size_t(bit / 8)] | m : r.bytes[std::size_t(bit / 8)] & std::uint8_t(~m);
    }
    return r;
}

std::string
database_label(const std::string &target)
{
    if (is_clickhouse_target(target)) {
        // A user and password written in the URL (which the engine refuses)
        // are left out all the same.
        std::size_t start = target.find("://") + 3, slash = target.find('/', start);
        std::size_t at = target.rfind('@', slash);
        return at == std::string::npos || at < start ? target
                                                     : target.substr(0, start) + target.substr(at + 1);
    }
    return is_postgresql_target(target) ? postgresql_label(target) : target;
}

void
database_failed(const std::string &target, const std::string &error)
{
    std::fprintf(stderr, "nettal-collect: database %s: %s\n", database_label(target).c_str(), error.c_str());
}

void
database_password_warning(const std::string &target)
{
    if (is_postgresql_target(target) && postgresql_has_password(target))
        std::fprintf(stderr,
                     "nettal-collect: warning: database %s: the password given in -D can be read by every"
                     " local user (ps); put it in a password file (PGPASSFILE, or passfile= in -D)\n",
                     postgresql_label(target).c_str());
}

bool
is_postgresql_target(const std::string &target)
{
    return target.starts_with("postgresql://") || target.starts_with("postgres://") ||
           target.find('=') != std::string::npos;
}

int
store_check_target(const std::string &target, std::string &error)
{
    // A URL of another kind is a mistake, not the name of a file to make.
    if (!is_clickhouse_target(target) && !is_postgresql_target(target) &&
        target.find("://") != std::string::npos) {
        error = "unknown scheme " + target.substr(0, target.find("://") + 3) +
                ": give postgresql:// (or postgres://), key=value words, clickhouse://, or an SQLite file's"
                " path";
        return -1;
    }
    return 0;
}

std::unique_ptr<store>
store_open(const std::string &target, std::string &error, open_failure *why)
{
    if (store_check_target(target, error) == -1) {
        if (why)
            *why = open_failure::misconfigured;
        return nullptr;
    }
    if (is_clickhouse_target(target))
        return clickhouse_open(target, error, why);
    return is_postgresql_target(target) ? postgresql_open(target, error, why)
                                        : sqlite_open(target, error, why);
}

std::unique_ptr<store>
store_open_read_only(const std::string &target, std::string &error)
{
    // ClickHouse's reader checks for the collector's tables itself.
    if (is_clickhouse_target(target))
        return clickhouse_open_read_only(target, error);
    bool postgresql = is_postgresql_target(target);
    std::unique_ptr<store> db =
        postgresql ? postgresql_open_read_only(target, error) : sqlite_open_read_only(target, error);
    // Reports only read, so the schema is made by the first period stored:
    // before it, the database is told as empty rather than by the engine's
    // complaint about a missing table.
    result_rows tables;
    if (db &&
        db->query(postgresql ? "SELECT count(*) FROM pg_tables WHERE tablename = 'periods' AND "
                               "schemaname = ANY (current_schemas(false))"
                             : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                               "name = 'periods'",
                  {}, tables, error) == 0 &&
        !tables.empty() && tables[0][0] == "0") {
        error = "no periods: nothing has been stored in it yet";
        return nullptr;
    }
    return db;
}
