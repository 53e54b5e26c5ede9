// The schema, written once for SQLite and PostgreSQL: the same tables,
// columns and indexes, with each engine's own types where they differ, and
// what brings an older database up to date. Addresses are inet in
// PostgreSQL, so that ranges use its operators. In SQLite an IPv4 address
// is the integer it has always been (host order) and an IPv6 one its 16
// bytes as a blob: SQLite sorts every integer before every blob, so a range
// of either family is one BETWEEN on the same index, IPv4 rows of older
// databases need no rewrite, and scripts reading them see no change.
#include "store.h"

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace {
struct column {
    const char *name;
    const char *sqlite_type;
    const char *postgresql_type;
};

constexpr std::array period_columns{
    column{"id", "INTEGER PRIMARY KEY", "bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
    column{"period_key", "TEXT NOT NULL UNIQUE", "text NOT NULL UNIQUE"},
    column{"host", "TEXT NOT NULL", "text NOT NULL"},
    column{"port", "INTEGER NOT NULL", "integer NOT NULL"},
    column{"ended", "INTEGER NOT NULL", "bigint NOT NULL"},  // seconds since the epoch
    column{"source", "TEXT NOT NULL", "text NOT NULL"},
    column{"whole", "INTEGER NOT NULL", "boolean NOT NULL"},
    column{"flows", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"packets", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"bytes", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"overflow_packets", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"overflow_bytes", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"bad_lines", "INTEGER NOT NULL", "bigint NOT NULL"},
    // The period's start and the daemon's run (its start, to the
    // nanosecond) from the frame; NULL for a plain dump, which says neither.
    column{"started", "INTEGER", "bigint"},
    column{"run", "TEXT", "text"},
    // What the stop of the run before the period's own knew it lost, and
    // that run, from the frame; NULL where no stop said (a kill, a plain
    // dump).
    column{"lost_run", "TEXT", "text"},
    column{"lost_packets", "INTEGER", "bigint"},
    column{"lost_bytes", "INTEGER", "bigint"},
};

// Ports and protocol are NULL in lines without -v, first_seen without -w;
// proto is NULL where the collector's protocol database lacks the name the
// daemon wrote, which proto_name keeps. period_id has no REFERENCES clause:
// flows are written only in their period's own transaction, and a foreign
// key check per row made PostgreSQL's COPY half again as slow.
constexpr std::array flow_columns{
    column{"period_id", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"src", "INTEGER NOT NULL", "inet NOT NULL"},
    column{"sport", "INTEGER", "integer"},
    column{"dst", "INTEGER NOT NULL", "inet NOT NULL"},
    column{"dport", "INTEGER", "integer"},
    column{"proto", "INTEGER", "smallint"},
    column{"proto_name", "TEXT", "text"},
    column{"packets", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"bytes", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"first_seen", "INTEGER", "bigint"},
};

// The reports select periods by time (and host), and flows by period: a
// report that needs flow detail reads the periods of its range, then their
// flows. Addresses are looked up in the roll-ups, which are keyed by them;
// indexes on the flows' addresses served no report and cost most of the
// ingest, and older databases lose them on their upgrade.
constexpr std::array indexes{
    "periods_ended ON periods (ended)",
    "periods_host ON periods (host, port, ended)",
    "flows_period ON flows (period_id)",
};

// The roll-ups (see rollup.h): per period and address, per period and
// service, and the same sums per hour and per day bucket of each host and
// port, which a period's sums are added into in its own transaction.
// Ports and codes are -1 where there is none, so that every column of the
// key is a value.
constexpr std::array host_sum_columns{
    column{"sent_bytes", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"sent_packets", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"sent_flows", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"received_bytes", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"received_packets", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"received_flows", "INTEGER NOT NULL", "bigint NOT NULL"},
};
constexpr std::array service_sum_columns{
    column{"bytes", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"packets", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"flows", "INTEGER NOT NULL", "bigint NOT NULL"},
};
constexpr std::array period_key_columns{
    column{"period_id", "INTEGER NOT NULL", "bigint NOT NULL"},
};
constexpr std::array bucket_key_columns{
    column{"level", "INTEGER NOT NULL", "integer NOT NULL"},  // the bucket's length in seconds
    column{"start", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"host", "TEXT NOT NULL", "text NOT NULL"},
    column{"port", "INTEGER NOT NULL", "integer NOT NULL"},
};
constexpr std::array address_column{
    column{"address", "INTEGER NOT NULL", "inet NOT NULL"},
};
constexpr std::array service_columns{
    column{"protocol", "TEXT NOT NULL", "text NOT NULL"},
    column{"service", "INTEGER NOT NULL", "integer NOT NULL"},
    column{"code", "INTEGER NOT NULL", "integer NOT NULL"},
};
// The periods stored before the roll-ups existed whose roll-ups are still
// to be made, and how far retention has removed: flow detail of periods
// that ended before `ended_before` is gone ("flows"), or the periods themselves
// and all their roll-ups ("rollups").
// How far each level's buckets are built: one row per level, made with
// the schema so that storing a period and building a bucket always have a
// row to lock; up_to NULL while none is built.
constexpr std::array built_columns{
    column{"level", "INTEGER NOT NULL", "integer NOT NULL"},
    column{"up_to", "INTEGER", "bigint"},
};
constexpr std::array expired_columns{
    column{"what", "TEXT NOT NULL", "text NOT NULL"},
    column{"ended_before", "INTEGER NOT NULL", "bigint NOT NULL"},
};

// The IPFIX export's state: per collector and observation domain the
// sequence number of the next data record and the first period due (the
// next one stored when the collector was added); per period and collector
// the export, recorded before its first message goes out.
constexpr std::array stream_columns{
    column{"collector", "TEXT NOT NULL", "text NOT NULL"},
    column{"domain", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"sequence", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"first_period", "INTEGER NOT NULL", "bigint NOT NULL"},
};
constexpr std::array export_columns{
    column{"period_id", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"collector", "TEXT NOT NULL", "text NOT NULL"},
    column{"first_sequence", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"records", "INTEGER NOT NULL", "bigint NOT NULL"},
    column{"state", "TEXT NOT NULL", "text NOT NULL"},  // sending, sent, interrupted
};

std::string
column_list(std::initializer_list<std::span<const column>> parts, engine e)
{
    std::string sql;
    for (std::span<const column> part : parts)
        for (const column &c : part) {
            sql += sql.empty() ? "" : ", ";
            sql += c.name;
            sql += " ";
            sql += e == engine::sqlite ? c.sqlite_type : c.postgresql_type;
        }
    return sql;
}

std::string
create_table(const char *name, std::initializer_list<std::span<const column>> parts, engine e,
             const char *key = nullptr, bool without_rowid = false)
{
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + name + " (" + column_list(parts, e);
    if (key)
        sql = sql + ", PRIMARY KEY (" + key + ")";
    // SQLite keeps a keyed roll-up in its key's b-tree alone, not in a
    // table and an index beside it.
    if (without_rowid && e == engine::sqlite)
        return sql + ") WITHOUT ROWID";
    return sql + ")";
}
}  // namespace

std::vector<std::string>
schema_statements(engine e)
{
    std::vector<std::string> sql{
        create_table("periods", {period_columns}, e),
        create_table("flows", {flow_columns}, e),
        create_table("ipfix_streams", {stream_columns}, e, "collector, domain"),
        create_table("ipfix_exports", {export_columns}, e, "period_id, collector"),
        create_table("period_hosts", {period_key_columns, address_column, host_sum_columns}, e,
                     "period_id, address", true),
        create_table("period_services", {period_key_columns, service_columns, service_sum_columns}, e,
                     "period_id, protocol, service, code", true),
        create_table("host_buckets", {bucket_key_columns, address_column, host_sum_columns}, e,
                     "level, start, host, port, address", true),
        create_table("service_buckets", {bucket_key_columns, service_columns, service_sum_columns}, e,
                     "level, start, host, port, protocol, service, code", true),
        create_table("rollup_pending", {period_key_columns}, e, "period_id"),
        create_table("expired", {expired_columns}, e, "what"),
        create_table("rollup_built", {built_columns}, e, "level"),
    };
    std::string levels;
    for (std::int64_t level : rollup_levels)
        levels += (levels.empty() ? "(" : ", (") + std::to_string(level) + ", NULL)";
    sql.push_back("INSERT INTO rollup_built (level, up_to) VALUES " + levels +
                  " ON CONFLICT (level) DO NOTHING");
    // A PostgreSQL database made before the periods kept their start gets
    // the columns here; SQLite's go through sqlite_schema_upgrade.
    if (e == engine::postgresql)
        for (const char *added :
             {"started bigint", "run text", "lost_run text", "lost_packets bigint", "lost_bytes bigint"})
            sql.push_back(std::string("ALTER TABLE periods ADD COLUMN IF NOT EXISTS ") + added);
    for (const char *index : indexes)
        sql.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + index);
    return sql;
}

std::vector<std::string>
rollup_upgrade_statements()
{
    return {"INSERT INTO rollup_pending (period_id) SELECT id FROM periods", "DROP INDEX IF EXISTS flows_src",
            "DROP INDEX IF EXISTS flows_dst"};
}

std::vector<std::string>
built_upgrade_statements()
{
    std::vector<std::string> sql{
        "UPDATE rollup_built SET up_to = (SELECT MAX(ended) FROM periods) / level * level"};
    for (const char *table : {"host_buckets", "service_buckets"})
        sql.push_back(std::string("DELETE FROM ") + table +
                      " WHERE start >= (SELECT b.up_to FROM rollup_built b WHERE b.level = " + table +
                      ".level)");
    return sql;
}

// 4 to 5: the periods' columns of what the stop of the run before lost,
// NULL (not known) in the rows there are.
static void
stop_loss_upgrade(std::vector<std::string> &statements)
{
    for (const char *added : {"lost_run TEXT", "lost_packets INTEGER", "lost_bytes INTEGER"})
        statements.push_back(std::string("ALTER TABLE periods ADD COLUMN ") + added);
}

int
sqlite_schema_upgrade(int found, std::vector<std::string> &statements, std::string &error)
{
    if (found > sqlite_schema_version) {
        error = "schema version " + std::to_string(found) + " is newer than this collector's " +
                std::to_string(sqlite_schema_version);
        return -1;
    }
    statements.clear();
    // 0 to 1: no row changes. IPv4 addresses keep their integers, and an
    // INTEGER column stores a blob as given, so the IPv6 rows fit the old
    // columns and indexes; the version only records that blobs may follow.
    // 1 to 2: the roll-ups' tables are new (schema_statements made them);
    // every period stored so far waits for its roll-ups, which the
    // collector makes a few at a time (store_maintain).
    if (found < 2)
        for (const std::string &sql : rollup_upgrade_statements())
            statements.push_back(sql);
    // 2 to 3: the periods' start and run, NULL in the rows there are.
    if (found < 3)
        for (const char *added : {"started INTEGER", "run TEXT"})
            statements.push_back(std::string("ALTER TABLE periods ADD COLUMN ") + added);
    // 3 to 4: the buckets built once, when they close, with their marks.
    if (found < 4)
        for (const std::string &sql : built_upgrade_statements())
            statements.push_back(sql);
    // 4 to 5: what the stop before a run lost.
    if (found < 5)
        stop_loss_upgrade(statements);
    if (found < sqlite_schema_version)
        statements.push_back("PRAGMA user_version = " + std::to_string(sqlite_schema_version));
    return 0;
}
