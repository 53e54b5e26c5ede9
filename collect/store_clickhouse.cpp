// ClickHouse over its HTTP interface, through libcurl. ClickHouse has no
// transaction across tables, so a period is made visible by its last row:
// every row of a period goes in tagged with a write id of this attempt
// (flow_rows, period_host_rows, period_service_rows), and then one row in
// period_marks names the key and that id. Readers see the tables through
// views that keep only the rows whose id has a mark, and of two marks of
// one key (two writers racing) only the lower id. A write killed before
// its mark leaves rows no view shows; a mark whose answer was lost is
// found by the next attempt, which then stores nothing.
//
// The hour and day buckets are folded once closed (clickhouse_buckets.cpp).
#include "store.h"

#include "clickhouse_buckets.h"
#include "clickhouse_credentials.h"
#include "clickhouse_wire.h"
#include "test_points.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The tables, made on first use. Every period's rows carry its host, port
// and end, so that each table is partitioned by the month of the end and
// ordered by host, port and time, the ranges the reports ask for.
constexpr const char *tables[] = {
    "CREATE TABLE IF NOT EXISTS period_marks (id Int64, period_key String, host String, port Int32,"
    " ended Int64, source String, whole UInt8, flows UInt64, packets UInt64, bytes UInt64,"
    " overflow_packets UInt64, overflow_bytes UInt64, bad_lines UInt64, started Nullable(Int64),"
    " run Nullable(String), lost_run Nullable(String), lost_packets Nullable(UInt64),"
    " lost_bytes Nullable(UInt64))"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(ended)))"
    " ORDER BY (host, port, ended, id)",
    "CREATE TABLE IF NOT EXISTS flow_rows (period_id Int64, host String, port Int32, ended Int64,"
    " src String, sport Nullable(Int32), dst String, dport Nullable(Int32),"
    " proto Nullable(Int16), proto_name Nullable(String), packets UInt64, bytes UInt64,"
    " first_seen Nullable(Int64))"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(ended)))"
    " ORDER BY (host, port, ended, period_id)",
    "CREATE TABLE IF NOT EXISTS period_host_rows (period_id Int64, host String, port Int32, ended Int64,"
    " address String, sent_bytes UInt64, sent_packets UInt64, sent_flows UInt64,"
    " received_bytes UInt64, received_packets UInt64, received_flows UInt64)"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(ended)))"
    " ORDER BY (host, port, ended, period_id, address)",
    "CREATE TABLE IF NOT EXISTS period_service_rows (period_id Int64, host String, port Int32,"
    " ended Int64, protocol String, service Int32, code Int32, bytes UInt64, packets UInt64,"
    " flows UInt64)"
    " ENGINE = MergeTree() PARTITION BY toYYYYMM(toDateTime(toUInt32(ended)))"
    " ORDER BY (host, port, ended, period_id, protocol, service, code)",
    // What the other engines keep here is never written on this one (no
    // database predates its roll-ups; see expire_step), but the reports
    // ask.
    "CREATE TABLE IF NOT EXISTS rollup_pending (period_id Int64) ENGINE = MergeTree() ORDER BY period_id",
    "CREATE TABLE IF NOT EXISTS expired (what String, ended_before Int64) ENGINE = MergeTree() ORDER BY what",
    "CREATE VIEW IF NOT EXISTS periods AS SELECT id, period_key, host, port, ended, source, whole, flows,"
    " packets, bytes, overflow_packets, overflow_bytes, bad_lines, started, run, lost_run, lost_packets,"
    " lost_bytes FROM period_marks"
    " ORDER BY period_key, id LIMIT 1 BY period_key",
    "CREATE VIEW IF NOT EXISTS flows AS SELECT period_id, src, sport, dst, dport, proto, proto_name,"
    " packets, bytes, first_seen FROM flow_rows WHERE period_id IN (SELECT id FROM periods)",
    "CREATE VIEW IF NOT EXISTS period_hosts AS SELECT period_id, address, sent_bytes, sent_packets,"
    " sent_flows, received_bytes, received_packets, received_flows FROM period_host_rows"
    " WHERE period_id IN (SELECT id FROM periods)",
    "CREATE VIEW IF NOT EXISTS period_services AS SELECT period_id, protocol, service, code, bytes,"
    " packets, flows FROM period_service_rows WHERE period_id IN (SELECT id FROM periods)",
};

size_t
collect_body(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

class clickhouse_store final : public store {
public:
    clickhouse_store(std::string base, std::string database, clickhouse_credentials who, bool read_only)
        : base_(std::move(base)), database_(std::move(database)), who_(std::move(who)), read_only_(read_only)
    {
    }
    ~clickhouse_store() override
    {
        if (curl_)
            curl_easy_cleanup(curl_);
    }
    int make_schema(std::string &error);
    int add_stop_loss_columns(std::string &error);
    int check_schema(std::string &error);
    // Whether the last request failed for want of an answer.
    bool away() const { return away_; }

    int query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
              std::string &error) override
    {
        std::string body;
        if (request(bind(sql, params), "", body, true, error) == -1)
            return -1;
        parse_rows(body, rows);
        return 0;
    }
    int put(const period &p, const period_rows &rows, std::string &error) override;
    int build_pending_rollups(std::int64_t &, std::string &) override { return 0; }
    // The bucket views are whole at any moment (clickhouse_buckets.cpp).
    int build_buckets(std::int64_t, std::string &) override { return 0; }
    int built(built_marks &marks, std::string &) override
    {
        marks = all_built;
        return 0;
    }
    int expire_step(std::int64_t flows_before, std::int64_t rollups_before, std::string &what,
                    std::string &error) override;
    int database_bytes(std::uint64_t &bytes, std::string &error) override
    {
        result_rows rows;
        if (query("SELECT sum(bytes_on_disk) FROM system.parts WHERE active AND database = " +
                      quoted(database_),
                  {}, rows, error) == -1)
            return -1;
        bytes = rows.empty() ? 0 : unsigned_of(rows[0][0]);
        return 0;
    }
    int reclaim(std::string &) override { return 0; }
    bool windows() const override { return false; }
    std::string periods_with_starts(const std::string &where) const override;

    std::string placeholder(int number) const override { return "$" + std::to_string(number); }
    // The key of an address (masked to its family's prefix): a tuple of
    // its family (0 IPv4, 1 IPv6) and its two halves as numbers, which
    // sorts IPv4 first, then by address.
    std::string address_key(const std::string &column, int prefix4, int prefix6) const override
    {
        std::string v4 = is_v4(column);
        auto mask = [](int keep) {
            return keep <= 0    ? std::string("0")
                   : keep >= 64 ? std::string("18446744073709551615")
                                : std::to_string(~std::uint64_t(0) << (64 - keep));
        };
        std::string m4 =
            std::to_string(prefix4 <= 0 ? 0 : std::uint32_t(~std::uint64_t(0) << (32 - prefix4)));
        std::string ipv4 = "reinterpretAsUInt32(reverse(" + column + "))";
        std::string hi = "reinterpretAsUInt64(reverse(substring(" + column + ", 1, 8)))";
        std::string lo = "reinterpretAsUInt64(reverse(substring(" + column + ", 9, 8)))";
        return "tuple(toUInt8(NOT " + v4 + "), if(" + v4 + ", toUInt64(0), bitAnd(" + hi + ", toUInt64(" +
               mask(prefix6) + "))), if(" + v4 + ", toUInt64(bitAnd(" + ipv4 + ", toUInt32(" + m4 +
               "))), bitAnd(" + lo + ", toUInt64(" + mask(prefix6 - 64) + "))))";
    }
    std::string address_label(const std::string &key, int prefix4, int prefix6) const override
    {
        std::string k = key;
        if (key.find('(') == std::string::npos && (key == "src" || key == "dst" || key.ends_with(".src") ||
                                                   key.ends_with(".dst") || key.ends_with(".address")))
            k = address_key(key, 32, 128);  // a column, not a key
        auto half = [&](int i) {
            return "reverse(toFixedString(reinterpretAsString(tupleElement(" + k + ", " + std::to_string(i) +
                   ")), 8))";
        };
        auto suffixed = [](const std::string &text, int prefix, int bits) {
            return prefix < bits ? "concat(" + text + ", '/" + std::to_string(prefix) + "')" : text;
        };
        return "if(tupleElement(" + k + ", 1) = 0, " +
               suffixed("IPv4NumToString(toUInt32(tupleElement(" + k + ", 3)))", prefix4, 32) + ", " +
               suffixed("IPv6NumToString(toFixedString(concat(" + half(2) + ", " + half(3) + "), 16))",
                        prefix6, 128) +
               ")";
    }
    std::string address_in(const std::string &column, const ip_net &net) const override
    {
        auto hex = [](std::string_view bytes) {
            return hex_of(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        };
        ip_address lo = with_host_bits(net.address, net.length, false),
                   hi = with_host_bits(net.address, net.length, true);
        return "(length(" + column + ") = " + std::to_string(address_bytes(lo).size()) + " AND " + column +
               " BETWEEN unhex('" + hex(address_bytes(lo)) + "') AND unhex('" + hex(address_bytes(hi)) +
               "'))";
    }

protected:
    // What the other engines do in a transaction this one does in put.
    int begin(std::string &error) override { return unsupported(error); }
    int insert_period(const period &, const period_rows &, std::int64_t &, std::string &error) override
    {
        return unsupported(error);
    }
    int insert_flows(std::int64_t, const period_rows &, std::string &error) override
    {
        return unsupported(error);
    }
    int insert_rollups(std::int64_t, const period_sums &, std::string &error) override
    {
        return unsupported(error);
    }
    int execute(const step &s, result_rows &rows, std::string &error) override
    {
        return query(s.sql, s.params, rows, error);
    }
    int commit(std::string &error) override { return unsupported(error); }
    void rollback() override {}

private:
    static std::string is_v4(const std::string &column) { return "(length(" + column + ") = 4)"; }
    static int unsupported(std::string &error)
    {
        error = "no transactions on ClickHouse";
        return -1;
    }
    // params in place of $1, $2, ...: ClickHouse 18 binds none itself.
    static std::string bind(const std::string &sql, const std::vector<std::string> &params)
    {
        std::string out;
        for (std::size_t i = 0; i < sql.size(); i++) {
            if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
                std::size_t end = i + 1;
                while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9')
                    end++;
                std::size_t n = std::stoul(sql.substr(i + 1, end - i - 1));
                out += n <= params.size() ? quoted(params[n - 1]) : "NULL";
                i = end - 1;
            } else {
                out += sql[i];
            }
        }
        return out;
    }
    static void parse_rows(const std::string &body, result_rows &rows);
    int insert(const char *table, const std::string &data, std::string &error);
    int fold_buckets(const period &p, int stored);
    // One request: sql in the body (or, with data, in the URL); the answer
    // in body. in_database: run in the database (not before it exists).
    int request(const std::string &sql, const std::string &data, std::string &body, bool in_database,
                std::string &error);

    std::string base_, database_;
    clickhouse_credentials who_;
    bool read_only_;
    CURL *curl_ = nullptr;
    bool away_ = false;
};

void
clickhouse_store::parse_rows(const std::string &body, result_rows &rows)
{
    std::vector<std::string> row;
    std::string cell;
    bool null = false;
    for (std::size_t i = 0; i < body.size(); i++) {
        char c = body[i];
        if (c == '\t' || c == '\n') {
            row.push_back(null ? std::string() : std::move(cell));
            cell.clear();
            null = false;
            if (c == '\n')
                rows.push_back(std::move(row)), row.clear();
        } else if (c == '\\' && i + 1 < body.size()) {
            char e = body[++i];
            switch (e) {
            case 'N': null = true; break;
            case 't': cell += '\t'; break;
            case 'n': cell += '\n'; break;
            case 'r': cell += '\r'; break;
            case '0': cell += '\0'; break;
            case 'b': cell += '\b'; break;
            case 'f': cell += '\f'; break;
            default: cell += e; break;
            }
        } else {
            cell += c;
        }
    }
}

int
clickhouse_store::request(const std::string &sql, const std::string &data, std::string &body,
                          bool in_database, std::string &error)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!curl_ && !(curl_ = curl_easy_init())) {
        error = "libcurl: no handle";
        return -1;
    }
    CURL *c = curl_;
    curl_easy_reset(c);
    // Settings every release since 18 reads: NULLs, not defaults, where a
    // LEFT JOIN finds nothing, as in SQL; a join or IN of Distributed
    // tables (a cluster's shards read as one) made once, on this server,
    // and sent to the shards; a report's conditions pushed down into the
    // views, so that a bucket view sums only the level and range asked
    // for (bench/README.md has what it saves; later releases do it by
    // default); reports may not change anything.
    std::string url = base_ + "/?default_format=TabSeparated&join_use_nulls=1&distributed_product_mode=global"
                              "&enable_optimize_predicate_expression=1";
    if (in_database)
        url += "&database=" + database_;
    if (read_only_)
        url += "&readonly=2";
    if (!data.empty()) {
        char *escaped = curl_easy_escape(c, sql.c_str(), int(sql.size()));
        url += "&query=";
        url += escaped;
        curl_free(escaped);
    }
    const std::string &payload = data.empty() ? sql : data;
    body.clear();
    char message[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // A stopped server is found out in time; a report over a year of
    // flows may take long, but not forever.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
    if (!who_.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, who_.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, who_.password.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    // No answer at all: the server is away (stopped, starting, unreachable,
    // too slow), which may pass; an answer that refuses is not.
    away_ = rc != CURLE_OK;
    if (rc != CURLE_OK) {
        error = std::string("ClickHouse: ") + (*message ? message : curl_easy_strerror(rc));
        return -1;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    away_ = status == 503;
    if (status != 200) {
        error = body;
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        error = "ClickHouse: HTTP " + std::to_string(status) + ": " + error;
        return -1;
    }
    return 0;
}

int
clickhouse_store::insert(const char *table, const std::string &data, std::string &error)
{
    if (data.empty())
        return 0;
    std::string body;
    return request(std::string("INSERT INTO ") + table + " FORMAT RowBinary", data, body, true, error);
}

// A database made before the periods kept what the stop of the run before
// lost gets the three columns, and its periods view is made anew over
// them (ClickHouse 18 has no ADD COLUMN IF NOT EXISTS, no CREATE OR
// REPLACE VIEW).
int
clickhouse_store::add_stop_loss_columns(std::string &error)
{
    std::string body;
    result_rows rows;
    if (request("SELECT count() FROM system.columns WHERE database = " + quoted(database_) +
                    " AND table = 'period_marks' AND name = 'lost_run'",
                "", body, false, error) == -1)
        return -1;
    parse_rows(body, rows);
    if (!rows.empty() && rows[0][0] == "1")
        return 0;
    for (const char *sql :
         {"ALTER TABLE period_marks ADD COLUMN lost_run Nullable(String)",
          "ALTER TABLE period_marks ADD COLUMN lost_packets Nullable(UInt64)",
          "ALTER TABLE period_marks ADD COLUMN lost_bytes Nullable(UInt64)", "DROP TABLE IF EXISTS periods"})
        if (request(sql, "", body, true, error) == -1)
            return -1;
    return 0;
}

int
clickhouse_store::make_schema(std::string &error)
{
    std::string body;
    if (request("CREATE DATABASE IF NOT EXISTS " + database_, "", body, false, error) == -1)
        return -1;
    bool made_before = false;
    {
        result_rows rows;
        if (request("SELECT count() FROM system.tables WHERE database = " + quoted(database_) +
                        " AND name = 'period_marks'",
                    "", body, false, error) == -1)
            return -1;
        parse_rows(body, rows);
        made_before = !rows.empty() && rows[0][0] == "1";
    }
    if (made_before && add_stop_loss_columns(error) == -1)
        return -1;
    std::vector<const char *> all(std::begin(tables), std::end(tables));
    all.insert(all.end(), clickhouse_bucket_schema().begin(), clickhouse_bucket_schema().end());
    for (const char *sql : all) {
        // Of collectors making the schema together, one may find a table
        // that another made between its check and its create.
        if (request(sql, "", body, true, error) == -1) {
            std::string again;
            if (error.find("Code: 57") == std::string::npos || request(sql, "", body, true, again) == -1)
                return -1;
        }
    }
    return 0;
}

int
clickhouse_store::check_schema(std::string &error)
{
    result_rows rows;
    std::string body;
    if (request("SELECT count() FROM system.tables WHERE database = " + quoted(database_) +
                    " AND name = 'period_marks'",
                "", body, false, error) == -1)
        return -1;
    parse_rows(body, rows);
    if (rows.empty() || rows[0][0] != "1") {
        error = "no periods: nothing has been stored in it yet";
        return -1;
    }
    return 0;
}

int
clickhouse_store::put(const period &p, const period_rows &rows, std::string &error)
{
    result_rows found;
    if (query("SELECT count() FROM periods WHERE period_key = $1", {p.key}, found, error) == -1)
        return -1;
    if (!found.empty() && found[0][0] != "0")
        return fold_buckets(p, 0);
    // The write's id: its time in the high bits, so that ids grow as the
    // other engines' do, and random low bits, so that no two writers share
    // one.
    std::int64_t id = next_id();

    row_binary b;
    auto tag = [&] {
        b.number<std::int64_t>(id);
        b.text(p.host);
        b.number<std::int32_t>(p.port);
        b.number<std::int64_t>(p.ended);
    };
    b.out.reserve(rows.flows.size() * 80);
    for (const flow_line &f : rows.flows) {
        tag();
        b.address(f.src);
        b.nullable<std::int32_t>(f.verbose, f.sport);
        b.address(f.dst);
        b.nullable<std::int32_t>(f.verbose, f.dport);
        b.nullable<std::int16_t>(f.verbose && f.proto >= 0, std::int16_t(f.proto));
        b.out += char(f.verbose ? 0 : 1);
        if (f.verbose)
            b.text(f.proto_name);
        b.number<std::uint64_t>(f.packets);
        b.number<std::uint64_t>(f.bytes);
        b.nullable<std::int64_t>(f.timestamps, f.first_seen);
    }
    if (insert("flow_rows", b.out, error) == -1)
        return -1;
    period_sums sums;
    sum_period(rows.flows, sums);
    b.out.clear();
    for (const host_sum &h : sums.hosts) {
        tag();
        b.address(h.address);
        for (std::uint64_t v : {h.sent_bytes, h.sent_packets, h.sent_flows, h.received_bytes,
                                h.received_packets, h.received_flows})
            b.number<std::uint64_t>(v);
    }
    if (insert("period_host_rows", b.out, error) == -1)
        return -1;
    b.out.clear();
    for (const service_sum &v : sums.services) {
        tag();
        b.text(v.protocol);
        b.number<std::int32_t>(v.port);
        b.number<std::int32_t>(v.code);
        for (std::uint64_t n : {v.bytes, v.packets, v.flows})
            b.number<std::uint64_t>(n);
    }
    if (insert("period_service_rows", b.out, error) == -1)
        return -1;
    test_point("in-transaction");
    // The mark: from here on the period is stored. An answer lost on the
    // way may hide that it is; the next attempt finds the key.
    b.out.clear();
    b.number<std::int64_t>(id);
    b.text(p.key);
    b.text(p.host);
    b.number<std::int32_t>(p.port);
    b.number<std::int64_t>(p.ended);
    b.text(p.source);
    b.number<std::uint8_t>(p.whole ? 1 : 0);
    for (std::uint64_t n : {std::uint64_t(rows.flows.size()), rows.packets, rows.bytes, rows.overflow_packets,
                            rows.overflow_bytes, rows.bad_lines})
        b.number<std::uint64_t>(n);
    b.nullable<std::int64_t>(rows.start_known, rows.started);
    b.out += char(rows.run.empty() ? 1 : 0);
    if (!rows.run.empty())
        b.text(rows.run);
    b.out += char(rows.loss_known ? 0 : 1);
    if (rows.loss_known)
        b.text(rows.lost_run);
    b.nullable<std::uint64_t>(rows.loss_known, rows.lost_packets);
    b.nullable<std::uint64_t>(rows.loss_known, rows.lost_bytes);
    return insert("period_marks", b.out, error) == -1 ? -1 : fold_buckets(p, 1);
}

// A period's closed buckets folded after it; a fold that fails costs the
// reports time, not a count, and is tried again with the next period.
int
clickhouse_store::fold_buckets(const period &p, int stored)
{
    std::string error;
    if (clickhouse_fold_buckets(*this, p, next_id, error) == -1)
        std::fprintf(stderr, "nettal-collect: buckets not folded: %s\n", error.c_str());
    return stored;
}

// Retention is not made for this engine yet: it refuses, once, to pretend.
int
clickhouse_store::expire_step(std::int64_t flows_before, std::int64_t, std::string &, std::string &error)
{
    static bool said = false;
    std::int64_t oldest = 0;
    if (said || oldest_period(oldest, error) == -1 || oldest == 0 || oldest >= flows_before)
        return 0;
    said = true;
    error = "--keep-flows and --keep-rollups are not carried out on ClickHouse: nothing is removed";
    return -1;
}

// LAG over a period's host and port, as arrays: each group's periods in
// the reports' order (end, those of unknown start first, id), each paired
// with the end and run of the one before it; a period starts at its own
// start, else at the end before it, else (the first of its group) at its
// first flow's time, where the lines carry times.
std::string
clickhouse_store::periods_with_starts(const std::string &where) const
{
    return "SELECT p.host, p.port, p.ended, p.started, p.whole, p.flows, p.packets, p.bytes,"
           " p.overflow_packets, p.overflow_bytes, p.bad_lines, p.id, p.run, p.own_start, p.previous_end,"
           " p.previous_run, p.lost_packets, p.lost_bytes FROM (SELECT id, host, port, ended, whole, flows,"
           " packets, bytes, overflow_packets, overflow_bytes, bad_lines, run, own_start, previous_end,"
           " previous_run, lost_packets, lost_bytes,"
           " if(isNotNull(own_start), own_start, if(isNotNull(previous_end), previous_end, first)) AS started"
           " FROM (SELECT id, host, port, ended, whole, flows, packets, bytes, overflow_packets,"
           " overflow_bytes, bad_lines, run, started AS own_start, previous_end, previous_run, lost_packets,"
           " lost_bytes FROM periods"
           " ALL LEFT JOIN (SELECT tupleElement(r, 3) AS id, previous_end, previous_run FROM (SELECT"
           " arraySort(groupArray((ended, isNotNull(started), id, ifNull(run, ''), isNull(run)))) AS a,"
           " arrayMap(i -> if(i = 1, NULL, tupleElement(a[i - 1], 1)), arrayEnumerate(a)) AS ends,"
           " arrayMap(i -> if(i = 1 OR tupleElement(a[i - 1], 5), NULL, tupleElement(a[i - 1], 4)),"
           " arrayEnumerate(a)) AS runs FROM periods GROUP BY host, port) ARRAY JOIN a AS r, ends AS"
           " previous_end, runs AS previous_run) USING id) ALL LEFT JOIN (SELECT period_id AS id,"
           " min(first_seen) AS first FROM flows WHERE period_id IN (SELECT argMin(id, (ended,"
           " isNotNull(started), id)) FROM periods GROUP BY host, port) GROUP BY period_id) USING id) p" +
           where;
}
}  // namespace

bool
is_clickhouse_target(const std::string &target)
{
    return target.starts_with("clickhouse://") || target.starts_with("clickhouses://");
}

// clickhouse[s]://HOST[:PORT]/DATABASE; no user or password in it (they
// come from the credentials file, and a URL is shown in messages).
static std::unique_ptr<clickhouse_store>
clickhouse_connect(const std::string &target, bool read_only, std::string &error)
{
    bool tls = target.starts_with("clickhouses://");
    std::string rest = target.substr(target.find("://") + 3);
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash),
                database = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (authority.find('@') != std::string::npos) {
        error = "no user or password in the URL: name a credentials file in NETTAL_CLICKHOUSE_CREDENTIALS";
        return nullptr;
    }
    if (authority.empty() || database.empty() ||
        database.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
            std::string::npos) {
        error = "give clickhouse://HOST[:PORT]/DATABASE, the database's name in letters, digits and _";
        return nullptr;
    }
    // The port is the last colon's, unless it is inside an IPv6 [address].
    std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || authority.find(']', colon) != std::string::npos)
        authority += tls ? ":8443" : ":8123";
    clickhouse_credentials who;
    if (read_clickhouse_credentials(who, error) == -1)
        return nullptr;
    return std::make_unique<clickhouse_store>((tls ? "https://" : "http://") + authority, database, who,
                                              read_only);
}

std::unique_ptr<store>
clickhouse_open(const std::string &target, std::string &error, open_failure *why)
{
    // A URL or credentials file that cannot be read, or a server that
    // refuses (a wrong password, no right to make the tables), is set up
    // wrong; a server that does not answer is away.
    auto s = clickhouse_connect(target, false, error);
    if (s == nullptr || s->make_schema(error) == -1) {
        if (why)
            *why = s != nullptr && s->away() ? open_failure::unreachable : open_failure::misconfigured;
        return nullptr;
    }
    return s;
}

std::unique_ptr<store>
clickhouse_open_read_only(const std::string &target, std::string &error)
{
    auto s = clickhouse_connect(target, true, error);
    if (s == nullptr || s->check_schema(error) == -1)
        return nullptr;
    return s;
}
