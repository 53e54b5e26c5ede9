// PostgreSQL through libpq: flows go in with COPY, the fast path, inside
// the period's transaction. Many collectors may feed one database, so the
// schema is made under an advisory lock (concurrent CREATE ... IF NOT
// EXISTS can still collide in the catalogue).
#include "store.h"

#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>

namespace {
class pg_result {
public:
    explicit pg_result(PGresult *r) : r_(r) {}
    ~pg_result() { PQclear(r_); }
    pg_result(const pg_result &) = delete;
    pg_result &operator=(const pg_result &) = delete;
    PGresult *get() const { return r_; }
    ExecStatusType status() const { return PQresultStatus(r_); }

private:
    PGresult *r_;
};

class postgresql_store final : public store {
public:
    explicit postgresql_store(PGconn *c) : c_(c) {}
    bool connection_lost() const { return PQstatus(c_) != CONNECTION_OK; }
    ~postgresql_store() override { PQfinish(c_); }
    int make_schema(std::string &error);
    // Every transaction of the connection read-only: the reports' store.
    int make_read_only(std::string &error);
    int query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
              std::string &error) override;
    std::string placeholder(int number) const override { return "$" + std::to_string(number); }
    // network() of an inet is a cidr: host bits cleared, sorted by family,
    // then address.
    std::string address_key(const std::string &column, int prefix4, int prefix6) const override
    {
        if (prefix4 == 32 && prefix6 == 128)
            return column;
        return "network(set_masklen(" + column + ", CASE family(" + column + ") WHEN 4 THEN " +
               std::to_string(prefix4) + " ELSE " + std::to_string(prefix6) + " END))";
    }
    std::string address_label(const std::string &key, int prefix4, int prefix6) const override
    {
        if (prefix4 == 32 && prefix6 == 128)
            return "host(" + key + ")";
        return "CASE WHEN masklen(" + key + ") = CASE family(" + key +
               ") WHEN 4 THEN 32 ELSE 128 END"
               " THEN host(" +
               key + ") ELSE text(" + key + ") END";
    }
    std::string address_in(const std::string &column, const ip_net &net) const override
    {
        return "(" + column + " <<= '" + address_text(net.address) + "/" + std::to_string(net.length) +
               "'::inet)";
    }
    int database_bytes(std::uint64_t &bytes, std::string &error) override
    {
        result_rows rows;
        if (query("SELECT pg_database_size(current_database())", {}, rows, error) == -1)
            return -1;
        bytes = unsigned_of(rows[0][0]);
        return 0;
    }
    // Autovacuum makes deleted rows' room reusable; nothing to do here.
    int reclaim(std::string &) override { return 0; }

protected:
    int begin(std::string &error) override;
    int insert_period(const period &p, const period_rows &rows, std::int64_t &id,
                      std::string &error) override;
    int insert_flows(std::int64_t id, const period_rows &rows, std::string &error) override;
    int insert_rollups(std::int64_t id, const period_sums &sums, std::string &error) override;
    int execute(const step &s, result_rows &rows, std::string &error) override
    {
        return run(s.sql, s.params, rows, false, error);
    }
    // PostgreSQL ends the transaction at COMMIT whatever its outcome.
    const char *row_lock(bool exclusive) const override { return exclusive ? " FOR UPDATE" : " FOR SHARE"; }
    int commit(std::string &error) override { return command("COMMIT", error); }
    void rollback() override
    {
        std::string ignored;
        command("ROLLBACK", ignored);
    }

private:
    int command(const char *sql, std::string &error);
    int run(const std::string &sql, const std::vector<std::string> &params, result_rows &rows, bool need_rows,
            std::string &error);
    int fail(std::string &error);
    int copy(const char *sql, const std::string &data, std::string &error);

    PGconn *c_;
};

int
postgresql_store::fail(std::string &error)
{
    error = PQerrorMessage(c_);
    while (!error.empty() && error.back() == '\n')
        error.pop_back();
    return -1;
}

int
postgresql_store::command(const char *sql, std::string &error)
{
    pg_result r(PQexec(c_, sql));
    return r.status() == PGRES_COMMAND_OK || r.status() == PGRES_TUPLES_OK ? 0 : fail(error);
}

int
postgresql_store::make_schema(std::string &error)
{
    std::string ignored;
    if (command("BEGIN", error) == -1)
        return -1;
    // Any constant will do; it only has to be the same for every collector.
    // The notices of tables that exist already are no news.
    if (command("SET LOCAL client_min_messages = warning", error) == -1 ||
        command("SELECT pg_advisory_xact_lock(7243061)", error) == -1) {
        command("ROLLBACK", ignored);
        return -1;
    }
    // A database of flows stored before the roll-ups has no rollup_pending;
    // one whose buckets were added into period by period no rollup_built.
    result_rows before;
    if (query("SELECT to_regclass('rollup_pending') IS NULL, to_regclass('rollup_built') IS NULL", {}, before,
              error) == -1) {
        command("ROLLBACK", ignored);
        return -1;
    }
    std::vector<std::string> statements = schema_statements(engine::postgresql);
    if (before[0][0] == "t")
        for (const std::string &sql : rollup_upgrade_statements())
            statements.push_back(sql);
    if (before[0][1] == "t") {
        for (const std::string &sql : built_upgrade_statements())
            statements.push_back(sql);
        // Built once, a bucket's rows are not rewritten: its pages may fill
        // (they were left half empty for the updates).
        for (const char *table : {"host_buckets", "service_buckets"})
            statements.push_back(std::string("ALTER TABLE ") + table + " SET (fillfactor = 100)");
    }
    for (const std::string &sql : statements) {
        if (command(sql.c_str(), error) == -1) {
            command("ROLLBACK", ignored);
            return -1;
        }
    }
    return command("COMMIT", error);
}

// COPY's text format: tab-separated, \N for NULL; nothing here needs
// escaping, since addresses and numbers are ours and protocol names are
// plain words.
static void
append_number(std::string &out, std::uint64_t n)
{
    char buf[24];
    char *end = buf + sizeof buf, *p = end;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, std::size_t(end - p));
}

static void
append_address(std::string &out, const ip_address &address)
{
    if (address.family == 6) {
        out += address_text(address);
        return;
    }
    std::uint32_t a = address.ipv4();
    append_number(out, a >> 24);
    for (int shift = 16; shift >= 0; shift -= 8) {
        out += '.';
        append_number(out, (a >> shift) & 0xff);
    }
}

int
postgresql_store::insert_flows(std::int64_t id, const period_rows &rows, std::string &error)
{
    {
        pg_result r(PQexec(c_, "COPY flows (period_id, src, sport, dst, dport, proto, proto_name,"
                               " packets, bytes, first_seen) FROM STDIN"));
        if (r.status() != PGRES_COPY_IN)
            return fail(error);
    }
    std::string buf;
    bool ok = true;
    for (std::size_t i = 0; i < rows.flows.size() && ok; i++) {
        const flow_line &f = rows.flows[i];
        append_number(buf, std::uint64_t(id));
        buf += '\t';
        append_address(buf, f.src);
        buf += '\t';
        if (f.verbose)
            append_number(buf, f.sport);
        else
            buf += "\\N";
        buf += '\t';
        append_address(buf, f.dst);
        buf += '\t';
        if (f.verbose) {
            append_number(buf, f.dport);
            buf += '\t';
            if (f.proto >= 0)
                append_number(buf, std::uint64_t(f.proto));
            else
                buf += "\\N";
            buf += '\t';
            buf += f.proto_name;
        } else {
            buf += "\\N\t\\N\t\\N";
        }
        buf += '\t';
        append_number(buf, f.packets);
        buf += '\t';
        append_number(buf, f.bytes);
        buf += '\t';
        if (f.timestamps)
            append_number(buf, std::uint64_t(f.first_seen));
        else
            buf += "\\N";
        buf += '\n';
        if (buf.size() >= 1 << 16 || i + 1 == rows.flows.size()) {
            ok = PQputCopyData(c_, buf.data(), int(buf.size())) == 1;
            buf.clear();
        }
    }
    if (PQputCopyEnd(c_, ok ? nullptr : "client failed") != 1)
        return fail(error);
    pg_result r(PQgetResult(c_));
    int rc = r.status() == PGRES_COMMAND_OK ? 0 : fail(error);
    while (PGresult *more = PQgetResult(c_))
        PQclear(more);
    return rc;
}

// COPY of text rows, the whole of data in one go.
int
postgresql_store::copy(const char *sql, const std::string &data, std::string &error)
{
    {
        pg_result r(PQexec(c_, sql));
        if (r.status() != PGRES_COPY_IN)
            return fail(error);
    }
    bool ok = data.empty() || PQputCopyData(c_, data.data(), int(data.size())) == 1;
    if (PQputCopyEnd(c_, ok ? nullptr : "client failed") != 1)
        return fail(error);
    pg_result r(PQgetResult(c_));
    int rc = r.status() == PGRES_COMMAND_OK ? 0 : fail(error);
    while (PGresult *more = PQgetResult(c_))
        PQclear(more);
    return rc;
}

int
postgresql_store::insert_rollups(std::int64_t id, const period_sums &sums, std::string &error)
{
    std::string buf;
    for (const host_sum &h : sums.hosts) {
        append_number(buf, std::uint64_t(id));
        buf += '\t';
        append_address(buf, h.address);
        for (std::uint64_t v : {h.sent_bytes, h.sent_packets, h.sent_flows, h.received_bytes,
                                h.received_packets, h.received_flows}) {
            buf += '\t';
            append_number(buf, v);
        }
        buf += '\n';
    }
    if (copy("COPY period_hosts (period_id, address, sent_bytes, sent_packets, sent_flows, received_bytes,"
             " received_packets, received_flows) FROM STDIN",
             buf, error) == -1)
        return -1;
    buf.clear();
    for (const service_sum &v : sums.services) {
        append_number(buf, std::uint64_t(id));
        buf += '\t';
        buf += v.protocol;
        buf += '\t';
        buf += std::to_string(v.port);
        buf += '\t';
        buf += std::to_string(v.code);
        for (std::uint64_t n : {v.bytes, v.packets, v.flows}) {
            buf += '\t';
            append_number(buf, n);
        }
        buf += '\n';
    }
    return copy("COPY period_services (period_id, protocol, service, code, bytes, packets, flows) FROM STDIN",
                buf, error);
}

// A connection lost since the last period is made again first.
int
postgresql_store::begin(std::string &error)
{
    if (PQstatus(c_) != CONNECTION_OK) {
        PQreset(c_);
        if (PQstatus(c_) != CONNECTION_OK)
            return fail(error);
    }
    return command("BEGIN", error);
}

int
postgresql_store::insert_period(const period &p, const period_rows &rows, std::int64_t &id,
                                std::string &error)
{
    std::string port = std::to_string(p.port), ended = std::to_string(p.ended),
                flows = std::to_string(rows.flows.size()), packets = std::to_string(rows.packets),
                bytes = std::to_string(rows.bytes), over_packets = std::to_string(rows.overflow_packets),
                over_bytes = std::to_string(rows.overflow_bytes), bad = std::to_string(rows.bad_lines),
                started = std::to_string(rows.started), lost_packets = std::to_string(rows.lost_packets),
                lost_bytes = std::to_string(rows.lost_bytes);
    const char *values[] = {p.key.c_str(),
                            p.host.c_str(),
                            port.c_str(),
                            ended.c_str(),
                            p.source.c_str(),
                            p.whole ? "t" : "f",
                            flows.c_str(),
                            packets.c_str(),
                            bytes.c_str(),
                            over_packets.c_str(),
                            over_bytes.c_str(),
                            bad.c_str(),
                            rows.start_known ? started.c_str() : nullptr,
                            rows.start_known ? rows.run.c_str() : nullptr,
                            rows.loss_known ? rows.lost_run.c_str() : nullptr,
                            rows.loss_known ? lost_packets.c_str() : nullptr,
                            rows.loss_known ? lost_bytes.c_str() : nullptr};
    pg_result r(PQexecParams(
        c_,
        "INSERT INTO periods (period_key, host, port, ended, source, whole, flows, packets, bytes,"
        " overflow_packets, overflow_bytes, bad_lines, started, run, lost_run, lost_packets, lost_bytes)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)"
        " ON CONFLICT (period_key) DO NOTHING RETURNING id",
        17, nullptr, values, nullptr, nullptr, 0));
    if (r.status() != PGRES_TUPLES_OK)
        return fail(error);
    if (PQntuples(r.get()) == 0)
        return 0;
    id = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    return 1;
}

int
postgresql_store::query(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
                        std::string &error)
{
    return run(sql, params, rows, true, error);
}

// A statement, with rows appended; one that returns none is fine only if
// rows are not needed.
int
postgresql_store::run(const std::string &sql, const std::vector<std::string> &params, result_rows &rows,
                      bool need_rows, std::string &error)
{
    std::vector<const char *> values;
    for (const std::string &p : params)
        values.push_back(p.c_str());
    pg_result r(
        PQexecParams(c_, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (r.status() != PGRES_TUPLES_OK && (r.status() != PGRES_COMMAND_OK || need_rows))
        return fail(error);
    for (int i = 0; i < PQntuples(r.get()); i++) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r.get()); j++)
            row.emplace_back(PQgetvalue(r.get(), i, j));
        rows.push_back(std::move(row));
    }
    return 0;
}
}  // namespace

// libpq's reading of a target, nullptr when it cannot read it. Its own
// message then is not passed on: it quotes the words it stumbled on, which
// may be the password.
static PQconninfoOption *
parse_conninfo(const std::string &conninfo)
{
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &message);
    PQfreemem(message);
    return options;
}

std::string
postgresql_label(const std::string &conninfo)
{
    PQconninfoOption *options = parse_conninfo(conninfo);
    if (options == nullptr)
        return "(a connection string libpq cannot read)";
    std::string label;
    for (const char *name : {"host", "hostaddr", "port", "dbname", "user"}) {
        for (PQconninfoOption *o = options; o->keyword != nullptr; o++) {
            if (std::strcmp(o->keyword, name) == 0 && o->val != nullptr && *o->val != '\0')
                label += (label.empty() ? "" : " ") + std::string(name) + "=" + o->val;
        }
    }
    PQconninfoFree(options);
    return label.empty() ? "(libpq's defaults)" : label;
}

bool
postgresql_has_password(const std::string &conninfo)
{
    PQconninfoOption *options = parse_conninfo(conninfo);
    bool has = false;
    for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; o++)
        has = has || (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0');
    PQconninfoFree(options);
    return has;
}

// The store over a new connection, or nullptr with libpq's message.
static std::unique_ptr<postgresql_store>
connect_store(const std::string &conninfo, std::string &error)
{
    if (PQconninfoOption *options = parse_conninfo(conninfo)) {
        PQconninfoFree(options);
    } else {
        error = "its text is not shown, since it may hold a password";
        return nullptr;
    }
    PGconn *c = PQconnectdb(conninfo.c_str());
    auto s = std::make_unique<postgresql_store>(c);
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
        error = c ? PQerrorMessage(c) : "out of memory";
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return nullptr;
    }
    return s;
}

// A server that answers a ping turned this connection away for what it
// asked (the credentials, the database's name) or for what the schema
// needs: set up wrong. One that does not answer, or answers that it takes
// no connections now (starting, stopping, recovering), is away. libpq
// tells a connection string it cannot read by not trying at all.
static open_failure
failure_of(const std::string &conninfo, const postgresql_store *s)
{
    if (s != nullptr)
        return s->connection_lost() ? open_failure::unreachable : open_failure::misconfigured;
    PGPing ping = PQping(conninfo.c_str());
    return ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT ? open_failure::unreachable
                                                               : open_failure::misconfigured;
}

std::unique_ptr<store>
postgresql_open(const std::string &conninfo, std::string &error, open_failure *why)
{
    auto s = connect_store(conninfo, error);
    if (s == nullptr || s->make_schema(error) == -1) {
        if (why)
            *why = failure_of(conninfo, s.get());
        return nullptr;
    }
    return s;
}

int
postgresql_store::make_read_only(std::string &error)
{
    // A report's queries are over in a fraction of a second: compiling
    // them (JIT) costs more than it saves, and the roll-ups' sums per
    // address fit in memory with a little more than the default 4 MB
    // (bench/README.md has the figures).
    PGresult *r = PQexec(c_, "SET default_transaction_read_only = on; SET jit = off; SET work_mem = '32MB'");
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) {
        error = PQerrorMessage(c_);
        return -1;
    }
    return 0;
}

std::unique_ptr<store>
postgresql_open_read_only(const std::string &conninfo, std::string &error)
{
    auto s = connect_store(conninfo, error);
    if (s == nullptr || s->make_read_only(error) == -1)
        return nullptr;
    return s;
}
