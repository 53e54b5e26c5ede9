// The database: one schema on SQLite and on PostgreSQL, created on first
// use, and the one operation the exactly-once rule rests on: a period goes
// in whole, in one transaction, under its key, or not at all; a key the
// database holds already is not stored again.
#pragma once

#include "period.h"
#include "rollup.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// An address range: address with the bits past length zero; length up to
// 32 for IPv4 and 128 for IPv6.
struct ip_net {
    ip_address address;
    int length = 0;
};

// a with the bits past length cleared, or set: a range's first and last
// addresses. A length below 0 counts as 0, one past the address as its end.
ip_address with_host_bits(const ip_address &a, int length, bool set);
// The number of bits of an address of a's family.
inline int
address_bits(const ip_address &a)
{
    return a.family == 4 ? 32 : 128;
}

using result_rows = std::vector<std::vector<std::string>>;  // NULL reads as ""
// A cell of result_rows as the number it holds; NULL reads as 0.
inline std::uint64_t
unsigned_of(const std::string &cell)
{
    return std::strtoull(cell.c_str(), nullptr, 10);
}
inline std::int64_t
signed_of(const std::string &cell)
{
    return std::strtoll(cell.c_str(), nullptr, 10);
}

class store {
public:
    virtual ~store() = default;
    // 1: stored now; 0: the key was stored before; -1: not stored (error
    // says why), and nothing of the period is in the database. The steps
    // are the same for every engine; each gives only its statements below.
    virtual int put(const period &p, const period_rows &rows, std::string &error);
    // A read-only query; params are bound as text, in order.
    virtual int query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
                      std::string &error) = 0;
    // Statements run in one transaction, in order, params bound as text;
    // the rows any of them return are appended. 0, or -1 with none of them
    // done.
    struct step {
        std::string sql;
        std::vector<std::string> params;
    };
    int write(const std::vector<step> &steps, result_rows &rows, std::string &error);

    // The roll-ups of one period stored before they existed, made from its
    // flow rows in one transaction that also takes it off the list: 1 made
    // (period says which), 0 none left, -1 error.
    virtual int build_pending_rollups(std::int64_t &period, std::string &error);
    // How many periods still wait for their roll-ups.
    int pending_rollups(std::uint64_t &count, std::string &error);
    // The next hour or day bucket that has closed (its end bucket_grace
    // before now), built once from the periods' own roll-ups (a day from
    // its hours), in one transaction with its level's mark: 1 a bucket
    // built or the mark moved past buckets without periods, 0 nothing due,
    // -1 error. A period stored later into a built bucket is added to it
    // as it is stored.
    virtual int build_buckets(std::int64_t now, std::string &error);
    // How far each level is built (rollup.h), for the reports' cover.
    virtual int built(built_marks &marks, std::string &error);
    // One bounded step of retention: the flow rows and the roll-ups per
    // period of periods that ended before flows_before, or the periods
    // themselves and their hour and day buckets before rollups_before (a
    // day's start), oldest first, some 100,000 rows at most. 1 with what
    // saying what went, 0 nothing to do.
    virtual int expire_step(std::int64_t flows_before, std::int64_t rollups_before, std::string &what,
                            std::string &error);
    // The file's (or database's) size in bytes, and the end of the oldest
    // period kept (0: none).
    virtual int database_bytes(std::uint64_t &bytes, std::string &error) = 0;
    int oldest_period(std::int64_t &ended, std::string &error);
    // Space that expiry freed handed back where the engine can (SQLite: an
    // incremental vacuum of a file made with auto_vacuum), a bounded part.
    virtual int reclaim(std::string &error) = 0;

    // What the reports need to write one query for every engine.
    virtual std::string placeholder(int number) const = 0;
    // Whether the engine has window functions, correlated subqueries and
    // joins on any condition (ClickHouse 18 has none of them).
    virtual bool windows() const { return true; }
    // Where windows() is false: every period chosen by where (on p) as the
    // reports' own query over window functions gives it (report_query.cpp,
    // load_periods): host, port, ended, started (its own, else the end of
    // the one before it from the same host and port, else its first
    // flow's time), whole, flows, packets, bytes, overflow_packets,
    // overflow_bytes, bad_lines, id, run, own_start, previous_end,
    // previous_run, lost_packets, lost_bytes.
    virtual std::string periods_with_starts(const std::string &) const { return {}; }
    // Addresses of both families: an address column's value cut to its
    // family's prefix (IPv4 rows to prefix4 bits, IPv6 rows to prefix6),
    // which groups by network and sorts IPv4 first, then by address.
    virtual std::string address_key(const std::string &column, int prefix4, int prefix6) const = 0;
    // The text of an address_key: "192.0.2.0/24", "2001:db8::/64", or a
    // whole address without its length.
    virtual std::string address_label(const std::string &key, int prefix4, int prefix6) const = 0;
    // column lies in net; an address of the other family never does.
    virtual std::string address_in(const std::string &column, const ip_net &net) const = 0;

protected:
    // One transaction, whose statements fail with -1 and error set.
    virtual int begin(std::string &error) = 0;
    // The period's row unless its key is there: 1 with the row's id, 0
    // when the key is there already.
    virtual int insert_period(const period &p, const period_rows &rows, std::int64_t &id,
                              std::string &error) = 0;
    virtual int insert_flows(std::int64_t id, const period_rows &rows, std::string &error) = 0;
    // A period's own roll-ups, into period_hosts and period_services.
    virtual int insert_rollups(std::int64_t id, const period_sums &sums, std::string &error) = 0;
    // The period's sums (rollup.h) through insert_rollups, then added into
    // its buckets; inside the caller's transaction.
    int add_rollups(std::int64_t id, const std::string &host, int port, std::int64_t ended,
                    const std::vector<flow_line> &flows, std::string &error);
    // One of write's statements, with rows or without.
    virtual int execute(const step &s, result_rows &rows, std::string &error) = 0;
    // What a SELECT inside a transaction adds to lock the rows it reads
    // against writers (exclusive) or against an exclusive lock (shared),
    // where the engine locks rows; SQLite's writer holds the whole file.
    virtual const char *row_lock(bool) const { return ""; }
    // The marks, read inside the caller's transaction under row_lock.
    int built_locked(built_marks &marks, bool exclusive, std::string &error);
    // Whether it succeeds or not, no transaction is left open.
    virtual int commit(std::string &error) = 0;
    virtual void rollback() = 0;
};

// Why a database could not be opened: it is away and may come back (the
// server refuses, times out, or is starting; the SQLite file is locked), or
// it is set up wrong, and waiting changes nothing (an unknown scheme, bad
// credentials, no such database, a path that cannot be opened).
enum class open_failure { unreachable, misconfigured };

// target: a PostgreSQL connection string (a URI "postgresql://..." or
// "key=value" words), or else the path of an SQLite file. nullptr with
// error set (and *why, when given) when the database cannot be opened or
// its schema not made.
std::unique_ptr<store> store_open(const std::string &target, std::string &error, open_failure *why = nullptr);
// Whether the target names an engine at all, before anything is made for
// it; -1 with the reason.
int store_check_target(const std::string &target, std::string &error);
bool is_postgresql_target(const std::string &target);
// For reports: reads only, makes nothing (no schema, no file), and fails,
// saying so, when the database does not exist.
std::unique_ptr<store> store_open_read_only(const std::string &target, std::string &error);

// What every message calls the database: an SQLite file by its path, a
// PostgreSQL target by its host, port, database and user alone, so that a
// password written in the target reaches neither a terminal nor the journal.
std::string database_label(const std::string &target);
// "nettal-collect: database LABEL: error" on standard error.
void database_failed(const std::string &target, const std::string &error);
// A warning on standard error when target holds a password: the command
// line is anyone's to read (ps). libpq's password file is the place.
void database_password_warning(const std::string &target);
// The PostgreSQL halves of the two above, from libpq's own parse.
std::string postgresql_label(const std::string &conninfo);
bool postgresql_has_password(const std::string &conninfo);

std::unique_ptr<store> sqlite_open(const std::string &path, std::string &error, open_failure *why = nullptr);
std::unique_ptr<store> postgresql_open(const std::string &conninfo, std::string &error,
                                       open_failure *why = nullptr);
std::unique_ptr<store> sqlite_open_read_only(const std::string &path, std::string &error);
std::unique_ptr<store> postgresql_open_read_only(const std::string &conninfo, std::string &error);
// clickhouse://HOST[:PORT]/DATABASE (clickhouses:// over TLS); the user and
// password from the file NETTAL_CLICKHOUSE_CREDENTIALS names.
bool is_clickhouse_target(const std::string &target);
std::unique_ptr<store> clickhouse_open(const std::string &target, std::string &error,
                                       open_failure *why = nullptr);
std::unique_ptr<store> clickhouse_open_read_only(const std::string &target, std::string &error);

// The schema's statements for one engine, in order; each is a no-op where
// its table or index is there already.
enum class engine { sqlite, postgresql };
std::vector<std::string> schema_statements(engine e);

// What brings a database made before the roll-ups up to date, run after
// schema_statements when the roll-ups' tables were not there before.
std::vector<std::string> rollup_upgrade_statements();
// What brings a database whose buckets were added into period by period
// up to buckets built once they close, run after schema_statements when
// rollup_built was not there before: the buckets before the newest
// period's are complete and marked built; the newest, still open, go, to
// be built when they close.
std::vector<std::string> built_upgrade_statements();
// How long after its end a bucket is built: the periods ending in it have
// been stored by then, but for one set aside, which is added when stored.
constexpr std::int64_t bucket_grace = 900;

// The SQLite schema's version, kept in its user_version. 0 is a database
// made before IPv6 was stored; 1 stores IPv6 addresses as 16-byte blobs
// beside the IPv4 integers; 2 has the roll-ups, and no indexes on the
// flows' addresses; 3 keeps each period's start and run; 4 builds each
// bucket once when it closes; 5 keeps what the stop of the run before a
// period's own lost.
constexpr int sqlite_schema_version = 5;
// What brings a database of version found to sqlite_schema_version, run
// after schema_statements in the one transaction of its first open (a new
// database, without tables before, is made at once at the current
// version); -1
// with error set for a version newer than this program's.
int sqlite_schema_upgrade(int found, std::vector<std::string> &statements, std::string &error);

// What came of storing one period.
enum class store_result {
    stored,         // committed now
    stored_before,  // its key was in the database already
    failed,         // not stored: the database failed, the next try may do
    refused,        // never: its totals do not fit (see parse_period)
};
// One period into db, opened on first use (and again after a failure);
// what came of it is said on standard error.
store_result store_period(std::unique_ptr<store> &db, const std::string &database, const period &p,
                          const line_layout &layout);
