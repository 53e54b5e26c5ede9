// SQLite: one file, written in WAL mode with synchronous=FULL, so that a
// commit that returned is on disk before the spool file is removed (with
// NORMAL the last commits may be undone by a power cut, and the spool file
// would already be gone).
#include "store.h"

#include "test_points.h"

#include <sqlite3.h>

namespace {
class sqlite_store final : public store {
public:
    explicit sqlite_store(sqlite3 *db) : db_(db) {}
    ~sqlite_store() override
    {
        sqlite3_finalize(insert_flow_);
        sqlite3_finalize(insert_period_);
        sqlite3_close(db_);
    }
    int prepare(std::string &error);
    int put(const period &p, const period_rows &rows, std::string &error) override;
    int query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
              std::string &error) override;
    int write(const std::vector<step> &steps, result_rows &rows, std::string &error) override;
    std::string placeholder(int number) const override { return "?" + std::to_string(number); }
    std::string address_number(const std::string &column) const override { return column; }
    std::string address_in(const std::string &column, std::uint32_t net, int length) const override
    {
        std::uint64_t last = std::uint64_t(net) + (length == 0 ? 0x100000000 : 1ull << (32 - length)) - 1;
        return "(" + column + " BETWEEN " + std::to_string(net) + " AND " + std::to_string(last) + ")";
    }

private:
    int exec(const char *sql, std::string &error);
    int fail(std::string &error);
    int insert_flows(std::int64_t id, const period_rows &rows, std::string &error);

    sqlite3 *db_;
    sqlite3_stmt *insert_period_ = nullptr;
    sqlite3_stmt *insert_flow_ = nullptr;
};

int
sqlite_store::fail(std::string &error)
{
    error = sqlite3_errmsg(db_);
    return -1;
}

int
sqlite_store::exec(const char *sql, std::string &error)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : fail(error);
}

int
sqlite_store::prepare(std::string &error)
{
    sqlite3_busy_timeout(db_, 10000);
    if (exec("PRAGMA journal_mode=WAL", error) == -1 || exec("PRAGMA synchronous=FULL", error) == -1 ||
        exec("PRAGMA cache_size=-65536", error) == -1 ||
        exec("PRAGMA foreign_keys=ON", error) == -1 || exec("BEGIN IMMEDIATE", error) == -1)
        return -1;
    for (const std::string &sql : schema_statements(engine::sqlite)) {
        if (exec(sql.c_str(), error) == -1) {
            exec("ROLLBACK", error);
            return -1;
        }
    }
    if (exec("COMMIT", error) == -1)
        return -1;
    const char *period_sql =
        "INSERT INTO periods (period_key, host, port, ended, source, whole, flows, packets, bytes,"
        " overflow_packets, overflow_bytes, bad_lines) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
        " ON CONFLICT (period_key) DO NOTHING";
    const char *flow_sql =
        "INSERT INTO flows (period_id, src, sport, dst, dport, proto, proto_name, packets, bytes,"
        " first_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    if (sqlite3_prepare_v2(db_, period_sql, -1, &insert_period_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, flow_sql, -1, &insert_flow_, nullptr) != SQLITE_OK)
        return fail(error);
    return 0;
}

int
sqlite_store::insert_flows(std::int64_t id, const period_rows &rows, std::string &error)
{
    sqlite3_stmt *s = insert_flow_;
    for (const flow_line &f : rows.flows) {
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, f.src);
        sqlite3_bind_int64(s, 4, f.dst);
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
sqlite_store::put(const period &p, const period_rows &rows, std::string &error)
{
    if (exec("BEGIN IMMEDIATE", error) == -1)
        return -1;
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
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    std::string ignored;
    if (rc != SQLITE_DONE) {
        fail(error);
        exec("ROLLBACK", ignored);
        return -1;
    }
    if (sqlite3_changes(db_) == 0) {
        exec("ROLLBACK", ignored);
        return 0;
    }
    if (insert_flows(sqlite3_last_insert_rowid(db_), rows, error) == -1) {
        exec("ROLLBACK", ignored);
        return -1;
    }
    test_point("in-transaction");
    if (exec("COMMIT", error) == -1) {
        // A failed COMMIT may leave the transaction open; it must not stay.
        if (!sqlite3_get_autocommit(db_))
            exec("ROLLBACK", ignored);
        return -1;
    }
    return 1;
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
int
sqlite_store::write(const std::vector<step> &steps, result_rows &rows, std::string &error)
{
    std::string ignored;
    if (exec("BEGIN IMMEDIATE", error) == -1)
        return -1;
    for (const step &s : steps) {
        if (query(s.sql, s.params, rows, error) == -1) {
            exec("ROLLBACK", ignored);
            return -1;
        }
    }
    if (exec("COMMIT", error) == -1) {
        if (!sqlite3_get_autocommit(db_))
            exec("ROLLBACK", ignored);
        return -1;
    }
    return 0;
}
}  // namespace

std::unique_ptr<store>
sqlite_open(const std::string &path, std::string &error)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    auto s = std::make_unique<sqlite_store>(db);
    if (s->prepare(error) == -1)
        return nullptr;
    return s;
}
