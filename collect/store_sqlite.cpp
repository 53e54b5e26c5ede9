// SQLite: one file, written in WAL mode with synchronous=FULL, so that a
// commit that returned is on disk before the spool file is removed (with
// NORMAL the last commits may be undone by a power cut, and the spool file
// would already be gone).
#include "store.h"

#include "test_bounds.h"
#include "test_points.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
class sqlite_store final : public store {
public:
    explicit sqlite_store(sqlite3 *db) : db_(db) {}
    ~sqlite_store() override
    {
        sqlite3_finalize(insert_flow_);
        sqlite3_finalize(insert_period_);
        sqlite3_finalize(insert_host_);
        sqlite3_finalize(insert_service_);
        sqlite3_close(db_);
    }
    int prepare(std::string &error);
    // The last failure told came from a lock another connection holds.
    bool locked() const { return failed_code_ == SQLITE_BUSY || failed_code_ == SQLITE_LOCKED; }
    int add_functions(std::string &error);
    int make_schema(std::string &error);
    int query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
              std::string &error) override;
    std::string placeholder(int number) const override { return "?" + std::to_string(number); }
    std::string address_key(const std::string &column, int prefix4, int prefix6) const override
    {
        if (prefix4 == 32 && prefix6 == 128)
            return column;
        return "address_prefix(" + column + ", " + std::to_string(prefix4) + ", " + std::to_string(prefix6) +
               ")";
    }
    std::string address_label(const std::string &key, int prefix4, int prefix6) const override
    {
        return "address_label(" + key + ", " + std::to_string(prefix4) + ", " + std::to_string(prefix6) + ")";
    }
    std::string address_in(const std::string &column, const ip_net &net) const override;
    int database_bytes(std::uint64_t &bytes, std::string &error) override;
    int reclaim(std::string &error) override;

protected:
    int begin(std::string &error) override { return exec("BEGIN IMMEDIATE", error); }
    int insert_period(const period &p, const period_rows &rows, std::int64_t &id,
                      std::string &error) override;
    int insert_flows(std::int64_t id, const period_rows &rows, std::string &error) override;
    int insert_rollups(std::int64_t id, const period_sums &sums, std::string &error) override;
    int execute(const step &s, result_rows &rows, std::string &error) override
    {
        return query(s.sql, s.params, rows, error);
    }
    int commit(std::string &error) override;
    void rollback() override;

private:
    int exec(const char *sql, std::string &error);
    int fail(std::string &error);
    void rollback_quietly();

    sqlite3 *db_;
    int failed_code_ = SQLITE_OK;  // the primary code of the failure last told
    sqlite3_stmt *insert_period_ = nullptr;
    sqlite3_stmt *insert_flow_ = nullptr;
    sqlite3_stmt *insert_host_ = nullptr;
    sqlite3_stmt *insert_service_ = nullptr;
};

// Integers sort before blobs, so a range of one family's values never
// holds the other's, and the column's index serves both.
std::string
sqlite_store::address_in(const std::string &column, const ip_net &net) const
{
    ip_address first = with_host_bits(net.address, net.length, false),
               last = with_host_bits(net.address, net.length, true);
    if (net.address.family == 4)
        return "(" + column + " BETWEEN " + std::to_string(first.ipv4()) + " AND " +
               std::to_string(last.ipv4()) + ")";
    auto blob = [](const ip_address &a) {
        std::string hex = "x'";
        for (std::uint8_t b : a.bytes) {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
        return hex + "'";
    };
    return "(" + column + " BETWEEN " + blob(first) + " AND " + blob(last) + ")";
}

// A stored address back as an ip_address: an integer is IPv4, a 16-byte
// blob IPv6; false for anything else.
static bool
stored_address(sqlite3_value *v, ip_address &a)
{
    a = ip_address{};
    if (sqlite3_value_type(v) == SQLITE_INTEGER) {
        std::int64_t n = sqlite3_value_int64(v);
        if (n < 0 || n > 0xffffffff)
            return false;
        for (int i = 0; i < 4; i++)
            a.bytes[std::size_t(i)] = std::uint8_t(n >> (24 - 8 * i));
        return true;
    }
    if (sqlite3_value_type(v) != SQLITE_BLOB || sqlite3_value_bytes(v) != 16)
        return false;
    a.family = 6;
    std::memcpy(a.bytes.data(), sqlite3_value_blob(v), 16);
    return true;
}

// address_prefix(address, prefix4, prefix6): the address with the bits
// past its family's prefix cleared, in the form it is stored in.
static void
sql_address_prefix(sqlite3_context *c, int, sqlite3_value **v)
{
    ip_address a;
    if (!stored_address(v[0], a)) {
        sqlite3_result_null(c);
        return;
    }
    a = with_host_bits(a, sqlite3_value_int(v[a.family == 4 ? 1 : 2]), false);
    if (a.family == 4)
        sqlite3_result_int64(c, a.ipv4());
    else
        sqlite3_result_blob(c, a.bytes.data(), 16, SQLITE_TRANSIENT);
}

// address_label(address, prefix4, prefix6): its text, with the length
// where the prefix is shorter than the address.
static void
sql_address_label(sqlite3_context *c, int, sqlite3_value **v)
{
    ip_address a;
    if (!stored_address(v[0], a)) {
        sqlite3_result_null(c);
        return;
    }
    int length = sqlite3_value_int(v[a.family == 4 ? 1 : 2]);
    std::string text = address_text(a);
    if (length < address_bits(a))
        text += "/" + std::to_string(length);
    sqlite3_result_text(c, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
}

// The reports' queries call these on every connection, writing or not.
static int
add_address_functions(sqlite3 *db)
{
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_create_function(db, "address_prefix", 3, flags, nullptr, sql_address_prefix, nullptr,
                                   nullptr) == SQLITE_OK &&
                   sqlite3_create_function(db, "address_label", 3, flags, nullptr, sql_address_label, nullptr,
                                           nullptr) == SQLITE_OK
               ? 0
               : -1;
}

int
sqlite_store::fail(std::string &error)
{
    error = sqlite3_errmsg(db_);
    failed_code_ = sqlite3_errcode(db_) & 0xff;
    return -1;
}

// Ends a failed transaction, keeping the failure it ends as the one told.
void
sqlite_store::rollback_quietly()
{
    std::string ignored;
    int told = failed_code_;
    if (!sqlite3_get_autocommit(db_))
        exec("ROLLBACK", ignored);
    failed_code_ = told;
}

int
sqlite_store::exec(const char *sql, std::string &error)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : fail(error);
}

// An older database is brought up to date in the same transaction that
// makes a new one, so that a failure or a kill leaves it as it was.
int
sqlite_store::make_schema(std::string &error)
{
    if (exec("BEGIN IMMEDIATE", error) == -1)
        return -1;
    result_rows version, tables;
    std::vector<std::string> statements;
    if (query("PRAGMA user_version", {}, version, error) == -1 || version.size() != 1 ||
        query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'periods'", {}, tables, error) ==
            -1) {
        rollback_quietly();
        return -1;
    }
    // A new database gets its tables as they are now: nothing to upgrade.
    int found = std::atoi(version[0][0].c_str());
    bool fresh = tables.empty() && found <= sqlite_schema_version;
    if (sqlite_schema_upgrade(fresh ? sqlite_schema_version : found, statements, error) == -1) {
        rollback_quietly();
        return -1;
    }
    if (fresh)
        statements.push_back("PRAGMA user_version = " + std::to_string(sqlite_schema_version));
    std::vector<std::string> schema = schema_statements(engine::sqlite);
    statements.insert(statements.begin(), schema.begin(), schema.end());
    for (const std::string &sql : statements) {
        if (exec(sql.c_str(), error) == -1) {
            rollback_quietly();
            return -1;
        }
    }
    test_point("schema");
    if (exec("COMMIT", error) == -1) {
        rollback_quietly();
        return -1;
    }
    return 0;
}

// How long a statement waits for another's lock on the file before it
// fails as "database is locked".
const int busy_wait_ms = test_bound("busy_wait_ms", 10'000);

int
sqlite_store::add_functions(std::string &error)
{
    sqlite3_busy_timeout(db_, busy_wait_ms);
    if (add_address_functions(db_) == -1)
        return fail(error);
    return 0;
}

int
sqlite_store::prepare(std::string &error)
{
    if (add_functions(error) == -1)
        return -1;
    // Before anything is written: a new file hands freed pages back to the
    // file system on request (reclaim); an older one keeps them for reuse.
    if (exec("PRAGMA auto_vacuum=INCREMENTAL", error) == -1 || exec("PRAGMA journal_mode=WAL", error) == -1 ||
        exec("PRAGMA synchronous=FULL", error) == -1 || exec("PRAGMA cache_size=-65536", error) == -1 ||
        make_schema(error) == -1)
        return -1;
    const char *period_sql =
        "INSERT INTO periods (period_key, host, port, ended, source, whole, flows, packets, bytes,"
        " overflow_packets, overflow_bytes, bad_lines, started, run, lost_run, lost_packets, lost_bytes)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)"
        " ON CONFLICT (period_key) DO NOTHING";
    const char *flow_sql =
        "INSERT INTO flows (period_id, src, sport, dst, dport, proto, proto_name, packets, bytes,"
        " first_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    const char *host_sql =
        "INSERT INTO period_hosts (period_id, address, sent_bytes, sent_packets, sent_flows, received_bytes,"
        " received_packets, received_flows) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    const char *service_sql =
        "INSERT INTO period_services (period_id, protocol, service, code, bytes, packets, flows)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    if (sqlite3_prepare_v2(db_, period_sql, -1, &insert_period_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, flow_sql, -1, &insert_flow_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, host_sql, -1, &insert_host_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, service_sql, -1, &insert_service_, nullptr) != SQLITE_OK)
        return fail(error);
    return 0;
}

// IPv4 as the integer it always was, IPv6 as its 16 bytes: see store_schema.cpp.
static void
bind_address(sqlite3_stmt *s, int column, const ip_address &a)
{
    if (a.family == 4)
        sqlite3_bind_int64(s, column, a.ipv4());
    else
        sqlite3_bind_blob(s, column, a.bytes.data(), int(a.bytes.size()), SQLITE_STATIC);
}

int
sqlite_store::insert_flows(std::int64_t id, const period_rows &rows, std::string &error)
{
    sqlite3_stmt *s = insert_flow_;
    for (const flow_line &f : rows.flows) {
        sqlite3_bind_int64(s, 1, id);
        bind_address(s, 2, f.src);
        bind_address(s, 4, f.dst);
        if (f.verbose) {
            sqlite3_bind_int(s, 3, f.sport);
            sqlite3_bind_int(s, 5, f.dport);
            if (f.proto >= 0)
                sqlite3_bind_int(s, 6, f.proto);
            else
                sqlite3_bind_null(s, 6);
            sqlite3_bind_text(s, 7, f.proto_name, -1, SQLITE_STATIC);
        } else {
            for (int i : {3, 5, 6, 7})
                sqlite3_bind_null(s, i);
        }
        sqlite3_bind_int64(s, 8, std::int64_t(f.packets));
        sqlite3_bind_int64(s, 9, std::int64_t(f.bytes));
        if (f.timestamps)
            sqlite3_bind_int64(s, 10, f.first_seen);
        else
            sqlite3_bind_null(s, 10);
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return fail(error);
    }
    return 0;
}

int
sqlite_store::insert_rollups(std::int64_t id, const period_sums &sums, std::string &error)
{
    sqlite3_stmt *s = insert_host_;
    for (const host_sum &h : sums.hosts) {
        sqlite3_bind_int64(s, 1, id);
        bind_address(s, 2, h.address);
        std::uint64_t values[] = {h.sent_bytes,     h.sent_packets,     h.sent_flows,
                                  h.received_bytes, h.received_packets, h.received_flows};
        for (int i = 0; i < 6; i++)
            sqlite3_bind_int64(s, 3 + i, std::int64_t(values[i]));
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return fail(error);
    }
    s = insert_service_;
    for (const service_sum &v : sums.services) {
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_text(s, 2, v.protocol.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 3, v.port);
        sqlite3_bind_int(s, 4, v.code);
        sqlite3_bind_int64(s, 5, std::int64_t(v.bytes));
        sqlite3_bind_int64(s, 6, std::int64_t(v.packets));
        sqlite3_bind_int64(s, 7, std::int64_t(v.flows));
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return fail(error);
    }
    return 0;
}

int
sqlite_store::database_bytes(std::uint64_t &bytes, std::string &error)
{
    result_rows count, size;
    if (query("PRAGMA page_count", {}, count, error) == -1 ||
        query("PRAGMA page_size", {}, size, error) == -1)
        return -1;
    bytes = unsigned_of(count[0][0]) * unsigned_of(size[0][0]);
    return 0;
}

// A bounded part of the free pages back to the file system, where the file
// was made with auto_vacuum; without it the pages stay free inside the file
// and new periods fill them first.
int
sqlite_store::reclaim(std::string &error)
{
    result_rows mode, ignored;
    if (query("PRAGMA auto_vacuum", {}, mode, error) == -1)
        return -1;
    if (mode.empty() || mode[0][0] != "2")
        return 0;
    return query("PRAGMA incremental_vacuum(4096)", {}, ignored, error);
}

int
sqlite_store::insert_period(const period &p, const period_rows &rows, std::int64_t &id, std::string &error)
{
    sqlite3_stmt *s = insert_period_;
    sqlite3_bind_text(s, 1, p.key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, p.host.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 3, p.port);
    sqlite3_bind_int64(s, 4, p.ended);
    sqlite3_bind_text(s, 5, p.source.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 6, p.whole);
    sqlite3_bind_int64(s, 7, std::int64_t(rows.flows.size()));
    sqlite3_bind_int64(s, 8, std::int64_t(rows.packets));
    sqlite3_bind_int64(s, 9, std::int64_t(rows.bytes));
    sqlite3_bind_int64(s, 10, std::int64_t(rows.overflow_packets));
    sqlite3_bind_int64(s, 11, std::int64_t(rows.overflow_bytes));
    sqlite3_bind_int64(s, 12, std::int64_t(rows.bad_lines));
    if (rows.start_known) {
        sqlite3_bind_int64(s, 13, rows.started);
        sqlite3_bind_text(s, 14, rows.run.c_str(), -1, SQLITE_STATIC);
    } else {
        sqlite3_bind_null(s, 13);
        sqlite3_bind_null(s, 14);
    }
    if (rows.loss_known) {
        sqlite3_bind_text(s, 15, rows.lost_run.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 16, std::int64_t(rows.lost_packets));
        sqlite3_bind_int64(s, 17, std::int64_t(rows.lost_bytes));
    } else {
        for (int column : {15, 16, 17})
            sqlite3_bind_null(s, column);
    }
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE)
        return fail(error);
    if (sqlite3_changes(db_) == 0)
        return 0;
    id = sqlite3_last_insert_rowid(db_);
    return 1;
}

int
sqlite_store::commit(std::string &error)
{
    if (exec("COMMIT", error) == 0)
        return 0;
    // A failed COMMIT may leave the transaction open; it must not stay.
    rollback();
    return -1;
}

void
sqlite_store::rollback()
{
    std::string ignored;
    if (!sqlite3_get_autocommit(db_))
        exec("ROLLBACK", ignored);
}

int
sqlite_store::query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
                    std::string &error)
{
    sqlite3_stmt *s;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        return fail(error);
    for (std::size_t i = 0; i < params.size(); i++)
        sqlite3_bind_text(s, int(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(s); i++) {
            const unsigned char *text = sqlite3_column_text(s, i);
            row.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? 0 : fail(error);
}
}  // namespace

// Only a lock held by another connection is waited out: a file that cannot
// be opened or is no database stays so.
std::unique_ptr<store>
sqlite_open(const std::string &path, std::string &error, open_failure *why)
{
    if (why)
        *why = open_failure::misconfigured;
    // Every flow is in here: a new database is made 0600 whatever the
    // umask (SQLite would make it 0644), and its -wal and -shm files take
    // its mode. One that exists keeps the mode it has.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd != -1) {
        fchmod(fd, 0600);
        close(fd);
    } else if (errno == EEXIST && access(path.c_str(), R_OK | W_OK) == -1) {
        // SQLite would say only "unable to open database file".
        error = std::string(std::strerror(errno)) + ": this user may not read and write it";
        return nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    auto s = std::make_unique<sqlite_store>(db);
    if (s->prepare(error) == -1) {
        if (why && s->locked())
            *why = open_failure::unreachable;
        return nullptr;
    }
    return s;
}

// Read-only, a WAL database whose -wal and -shm files are gone (no writer
// has it open) cannot be read by one who may not create them; it is then
// read as immutable, which is what it is while nobody writes.
std::unique_ptr<store>
sqlite_open_read_only(const std::string &path, std::string &error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == -1) {
        error = std::strerror(errno);
        return nullptr;
    }
    // SQLite would say only "unable to open database file".
    if (access(path.c_str(), R_OK) == -1) {
        error = std::string(std::strerror(errno)) + ": this user may not read it";
        return nullptr;
    }
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            uri += hex;
        } else {
            uri += c;
        }
    }
    struct stat wal;
    bool writer_gone = stat((path + "-wal").c_str(), &wal) == -1 && errno == ENOENT;
    for (const std::string &name : {uri + "?mode=ro", uri + "?immutable=1"}) {
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        auto s = std::make_unique<sqlite_store>(db);
        if (rc == SQLITE_OK && s->add_functions(error) == -1)
            return nullptr;
        if (rc == SQLITE_OK) {
            result_rows ignored;
            rc = s->query("SELECT count(*) FROM sqlite_master", {}, ignored, error) == 0
                     ? SQLITE_OK
                     : sqlite3_errcode(db);
            if (rc == SQLITE_OK)
                return s;
        }
        error = db ? sqlite3_errmsg(db) : "out of memory";
        if ((rc != SQLITE_READONLY && rc != SQLITE_CANTOPEN) || !writer_gone)
            return nullptr;
    }
    return nullptr;
}
