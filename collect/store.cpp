// The schema, written once for both engines: the same tables, columns and
// indexes, with each engine's own types where they differ (addresses are
// inet in PostgreSQL so that ranges use its operators, integers in SQLite).
#include "store.h"

#include <array>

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

// The reports select periods by time (and host), and flows by period and
// by source or destination range.
constexpr std::array indexes{
    "periods_ended ON periods (ended)",
    "periods_host ON periods (host, port, ended)",
    "flows_period ON flows (period_id)",
    "flows_src ON flows (src, period_id)",
    "flows_dst ON flows (dst, period_id)",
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

template <std::size_t n>
std::string
create_table(const char *name, const std::array<column, n> &columns, engine e,
             const char *key = nullptr)
{
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + name + " (";
    for (std::size_t i = 0; i < n; i++) {
        sql += i ? ", " : "";
        sql += columns[i].name;
        sql += " ";
        sql += e == engine::sqlite ? columns[i].sqlite_type : columns[i].postgresql_type;
    }
    if (key)
        sql = sql + ", PRIMARY KEY (" + key + ")";
    return sql + ")";
}
}  // namespace

std::vector<std::string>
schema_statements(engine e)
{
    std::vector<std::string> sql{create_table("periods", period_columns, e),
                                 create_table("flows", flow_columns, e),
                                 create_table("ipfix_streams", stream_columns, e, "collector, domain"),
                                 create_table("ipfix_exports", export_columns, e, "period_id, collector")};
    for (const char *index : indexes)
        sql.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + index);
    return sql;
}

bool
is_postgresql_target(const std::string &target)
{
    return target.starts_with("postgresql://") || target.starts_with("postgres://") ||
           target.find('=') != std::string::npos;
}

std::unique_ptr<store>
store_open(const std::string &target, std::string &error)
{
    return is_postgresql_target(target) ? postgresql_open(target, error) : sqlite_open(target, error);
}
