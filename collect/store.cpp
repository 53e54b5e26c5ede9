// What every engine shares: a database opened by its target and named
// without its password, and a period stored exactly once: the key's row,
// its flows and its roll-ups in one transaction (put), each engine giving
// only its statements. The bounds of an address range, which the engines'
// address_in compare with, are here too. The schema is store_schema.cpp's,
// the roll-ups and buckets store_rollups.cpp's, retention
// store_retention.cpp's.
#include "store.h"

#include "test_points.h"

#include <algorithm>
#include <cstdio>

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
