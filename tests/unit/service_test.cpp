// The service rule where it runs: in C++ as the roll-ups sum a period, and
// in SQL as a report reads flow rows (through an in-memory SQLite
// database). Both are held to one table of cases, ICMP included, so that a
// change to one alone fails here. Also the names ports and ICMP types go
// by.
#include "service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

namespace {
struct service_case {
    int sport, dport;
    const char *protocol;
    int port, code;    // -1: none (NULL in SQL)
    const char *name;  // the port's, for TCP and UDP
};

constexpr service_case service_cases[] = {
    {51234, 443, "tcp", 443, -1, "https"},  // a client of a web server
    {443, 51234, "tcp", 443, -1, "https"},  // the answer
    {5353, 53, "udp", 53, -1, "domain"},    // both well known: the lower
    {53, 33000, "udp", 53, -1, "domain"},
    {40000, 5432, "tcp", 5432, -1, "postgresql"},  // named in /etc/services above 1024
    {40001, 40000, "tcp", 40000, -1, ""},          // neither: the lower
    {22, 80, "tcp", 22, -1, "ssh"},
    {1023, 1024, "tcp", 1023, -1, ""},  // the edge of the low ports
    // Each protocol's own names: 1080 is TCP's (socks), 4500 UDP's.
    {1080, 4500, "tcp", 1080, -1, "socks"},
    {1080, 4500, "udp", 4500, -1, "ipsec-nat-t"},
    // ICMP: the type where the source port is, the code where the
    // destination port is, neither of them a port.
    {8, 0, "icmp", 8, 0, nullptr},
    {3, 4, "icmp", 3, 4, nullptr},
    {128, 0, "ipv6-icmp", 128, 0, nullptr},
    {1, 4, "ipv6-icmp", 1, 4, nullptr},
    // Other protocols, and ICMP's other spellings, which dump lines do
    // not use: no service.
    {0, 0, "gre", -1, -1, nullptr},
    {5000, 80, "sctp", -1, -1, nullptr},
    {8, 0, "icmpv6", -1, -1, nullptr},
    {8, 0, "1", -1, -1, nullptr},  // a protocol written as its number
};

std::string
case_name(const service_case &c)
{
    return std::string(c.protocol) + " " + std::to_string(c.sport) + " " + std::to_string(c.dport);
}

TEST(service, the_roll_ups_rule)
{
    for (const auto &c : service_cases) {
        SCOPED_TRACE(case_name(c));
        flow_service s = service_of(c.protocol, c.sport, c.dport);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.code, c.code);
        if (c.name != nullptr) {
            EXPECT_EQ(service_port(c.sport, c.dport, c.protocol), c.port);
            EXPECT_EQ(service_name(c.port, c.protocol), c.name);
        }
    }
}

// The reports' SQL over the same cases as flow rows: what it chooses must
// be what the roll-ups chose, or a top report read from flows would group
// a service under another port than one read from the roll-ups.
TEST(service, the_reports_sql_agrees)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE flows (proto_name TEXT, sport INTEGER, dport INTEGER)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO flows VALUES (?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (const auto &c : service_cases) {
        sqlite3_bind_text(insert, 1, c.protocol, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 2, c.sport);
        sqlite3_bind_int(insert, 3, c.dport);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    std::string sql = "SELECT " + service_sql() + ", " + service_code_sql() + " FROM flows f ORDER BY rowid";
    sqlite3_stmt *select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    auto value = [&](int column) {
        return sqlite3_column_type(select, column) == SQLITE_NULL ? -1 : sqlite3_column_int(select, column);
    };
    std::size_t rows = 0;
    for (const auto &c : service_cases) {
        SCOPED_TRACE(case_name(c));
        ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
        rows++;
        EXPECT_EQ(value(0), c.port);
        EXPECT_EQ(value(1), c.code);
    }
    EXPECT_EQ(sqlite3_step(select), SQLITE_DONE);
    EXPECT_EQ(rows, std::size(service_cases));
    sqlite3_finalize(select);
    sqlite3_close(db);
}

TEST(service, icmp_names)
{
    EXPECT_EQ(icmp_name(8, 0, false), "echo-request");
    EXPECT_EQ(icmp_name(3, 3, false), "port-unreachable");
    EXPECT_EQ(icmp_name(3, 4, false), "fragmentation-needed");
    EXPECT_EQ(icmp_name(11, 1, false), "time-exceeded code 1");
    EXPECT_EQ(icmp_name(42, 7, false), "type 42 code 7");
    EXPECT_EQ(icmp_name(128, 0, true), "echo-request");
    EXPECT_EQ(icmp_name(1, 4, true), "port-unreachable");
    EXPECT_EQ(icmp_name(135, 0, true), "neighbour-solicitation");
    EXPECT_TRUE(is_icmp("icmp") && is_icmp("ipv6-icmp") && !is_icmp("tcp"));
}
}  // namespace
